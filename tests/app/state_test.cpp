#include "app/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltaris {
namespace {

using namespace std::chrono_literals;

// Waits (politely) until `pred` holds; false after a generous deadline so that a broken
// lock fails the test instead of hanging it.
template <class Pred>
bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Starts `task` on the runtime and gives a future of its end (an exception included).
std::future<void> start(Runtime& rt, awaitable<void> task) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    asio::co_spawn(rt.executor(), std::move(task), [promise](std::exception_ptr ep) {
        if (ep) promise->set_exception(ep);
        else promise->set_value();
    });
    return future;
}

awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// ---------------------------------------------------------------------------------------
// AuthActivity

class AuthActivityTest : public ::testing::Test {
protected:
    Runtime rt{2};
    AuthActivity activity;

    ~AuthActivityTest() override { rt.stop(); }
};

// 50 callers queue while the permit is held; each is granted in the order it asked.
TEST_F(AuthActivityTest, GrantsInRequestOrder) {
    constexpr int kWaiters = 50;
    AuthActivity::Permit held = block_on(rt, activity.acquire());

    std::mutex mutex;
    std::vector<int> granted;
    std::vector<std::future<void>> done;
    for (int ticket = 0; ticket < kWaiters; ++ticket) {
        done.push_back(start(rt, [](AuthActivity& a, std::mutex& m, std::vector<int>& g, int t) -> awaitable<void> {
            auto permit = co_await a.acquire();
            {
                std::lock_guard lock(m);
                g.push_back(t);
            }
            // Hold the permit across a suspension so the next one really has to wait.
            co_await yield_once();
        }(activity, mutex, granted, ticket)));
        // The next caller asks only after this one is queued: ticket order is request order.
        ASSERT_TRUE(eventually([&] { return activity.waiting() == static_cast<std::size_t>(ticket + 1); }));
    }

    held.release();
    for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(granted, expected);
    EXPECT_EQ(activity.waiting(), 0u);
}

// Waiting suspends the caller: with the permit held and far more waiters than threads,
// unrelated work on the same two threads still runs.
TEST_F(AuthActivityTest, WaitingNeverBlocksARuntimeThread) {
    AuthActivity::Permit held = block_on(rt, activity.acquire());
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 20; ++i)
        waiters.push_back(start(rt, [](AuthActivity& a) -> awaitable<void> { auto p = co_await a.acquire(); }(activity)));
    ASSERT_TRUE(eventually([&] { return activity.waiting() == 20; }));

    auto other = start(rt, []() -> awaitable<void> {
        co_await yield_once();
        co_return;
    }());
    EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
    for (auto& w : waiters) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);

    held.release();
    for (auto& w : waiters) EXPECT_EQ(w.wait_for(10s), std::future_status::ready);
}

// One holder at a time, however many callers on however many threads.
TEST(AuthActivity, OneHolderAtATime) {
    Runtime rt{4};
    AuthActivity activity;
    std::atomic<int> inside{0}, most{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 200; ++i) {
        done.push_back(start(rt, [](AuthActivity& a, std::atomic<int>& in, std::atomic<int>& top) -> awaitable<void> {
            auto permit = co_await a.acquire();
            int now = ++in;
            int seen = top.load();
            while (now > seen && !top.compare_exchange_weak(seen, now)) {
            }
            co_await yield_once();
            --in;
        }(activity, inside, most)));
    }
    for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(most, 1);
}

// The permit comes back on every exit: a normal end, an exception, and a permit moved
// on before it ends (which must not give it back twice).
TEST_F(AuthActivityTest, PermitIsReleasedOnEveryExitAndOnlyOnce) {
    auto thrower = start(rt, [](AuthActivity& a) -> awaitable<void> {
        auto permit = co_await a.acquire();
        co_await yield_once();
        throw std::runtime_error("network gone");
    }(activity));
    EXPECT_THROW(thrower.get(), std::runtime_error);

    // Free again: taken at once.
    auto again = start(rt, [](AuthActivity& a) -> awaitable<void> { auto p = co_await a.acquire(); }(activity));
    ASSERT_EQ(again.wait_for(10s), std::future_status::ready);

    AuthActivity::Permit first = block_on(rt, activity.acquire());
    std::atomic<int> granted{0};
    std::vector<std::future<void>> waiters;
    std::promise<void> finish_first_waiter;
    auto finish = finish_first_waiter.get_future().share();
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(start(rt, [](AuthActivity& a, std::atomic<int>& g,
                                       std::shared_future<void> f) -> awaitable<void> {
            auto p = co_await a.acquire();
            ++g;
            auto wait = [&f] { f.wait(); };  // a named closure: see `blocking`
            co_await blocking(wait);
        }(activity, granted, finish)));
        ASSERT_TRUE(eventually([&] { return activity.waiting() == static_cast<std::size_t>(i + 1); }));
    }

    {
        AuthActivity::Permit moved = std::move(first);
        first.release();  // moved-from: gives nothing back
        EXPECT_EQ(activity.waiting(), 2u);
        moved.release();
        moved.release();  // second release of the same permit: nothing
    }
    ASSERT_TRUE(eventually([&] { return granted == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(granted, 1) << "a permit released twice let two callers in";
    EXPECT_EQ(activity.waiting(), 1u);

    finish_first_waiter.set_value();
    for (auto& w : waiters) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(granted, 2);
}

// ---------------------------------------------------------------------------------------
// InstallActivity

TEST(InstallActivity, OneHoldAtATimeWithTheBusySentence) {
    InstallActivity activity;
    EXPECT_FALSE(activity.held());
    {
        auto hold = activity.begin();
        ASSERT_TRUE(hold);
        EXPECT_TRUE(activity.held());
        auto second = activity.begin();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "An installation is already in progress. Please wait.");
        EXPECT_TRUE(activity.held()) << "a refused begin must not free the flag";
    }
    EXPECT_FALSE(activity.held());
    EXPECT_TRUE(activity.begin());
}

TEST(InstallActivity, HoldIsGivenBackOnEveryExitAndOnlyOnce) {
    InstallActivity activity;
    auto failing_install = [&] {
        auto hold = activity.begin();
        if (!hold) return;
        throw std::runtime_error("disk full");
    };
    EXPECT_THROW(failing_install(), std::runtime_error);
    EXPECT_FALSE(activity.held());

    auto hold = activity.begin();
    ASSERT_TRUE(hold);
    InstallActivity::Hold moved = std::move(*hold);
    hold->release();  // moved-from
    EXPECT_TRUE(activity.held());
    moved.release();
    EXPECT_FALSE(activity.held());

    // A release of an old hold must not free a flag that someone else took since.
    auto other = activity.begin();
    ASSERT_TRUE(other);
    moved.release();
    EXPECT_TRUE(activity.held());
}

TEST(InstallActivity, ConcurrentBeginsAdmitExactlyOne) {
    InstallActivity activity;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, admitted{0};
    std::atomic<bool> go{false};
    std::vector<std::expected<InstallActivity::Hold, std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go) {
            }
            results[i] = activity.begin();
            if (results[i]) ++admitted;
        });
    }
    while (ready < kThreads) {
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted, 1);
    for (auto& r : results)
        if (!r) EXPECT_EQ(r.error(), kInstallBusy);
}

// A task abandoned while it holds the flag (its runtime shut down under it) gives the
// flag back when its frame is destroyed.
TEST(InstallActivity, AbandonedTaskGivesTheFlagBack) {
    InstallActivity activity;
    {
        Runtime rt{1};
        std::promise<void> holding;
        auto holding_future = holding.get_future();
        rt.spawn([](InstallActivity& a, std::promise<void>& p) -> awaitable<void> {
            auto hold = a.begin();
            p.set_value();
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await forever.async_wait(asio::use_awaitable);
        }(activity, holding));
        ASSERT_EQ(holding_future.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(activity.held());
        rt.stop();
    }
    EXPECT_FALSE(activity.held());
}

}  // namespace
}  // namespace veltaris
