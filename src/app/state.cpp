/*
 * Hands out the account permit, claims the installation flag and deletes set-aside trees on
 * background threads. A busy permit suspends the caller in a queue, while a busy flag refuses at
 * once.
 */
#include "app/state.h"

#include "platform/files.h"

namespace veltaris {

awaitable<AuthActivity::Permit> AuthActivity::acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            // std::function needs a copyable target and the handler can only be moved, so a
            // shared_ptr carries it.
            auto resume = [handler = std::make_shared<decltype(handler)>(std::move(handler)), ex]() mutable {
                // Posted, so the waiter does not resume inside the releasing caller's stack.
                asio::post(ex, [handler]() mutable { std::move(*handler)(); });
            };
            std::unique_lock lock(mutex_);
            if (!held_) {
                held_ = true;
                lock.unlock();
                resume();
            } else {
                waiters_.emplace_back(std::move(resume));
            }
        },
        asio::use_awaitable);
    co_return Permit(this);
}

// With B and C queued behind A, A's release resumes B while held_ stays true; C waits for B's
// release.
void AuthActivity::release() {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // The permit passes straight to the first waiter; it is never free in between.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

std::expected<InstallActivity::Hold, std::string> InstallActivity::begin() {
    bool expected = false;
    if (!flag_.compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_acquire))
        return std::unexpected(std::string(kInstallBusy));
    return Hold(&flag_);
}

void PendingRemovals::add(std::filesystem::path tree) {
    if (tree.empty()) return;
    std::lock_guard lock(mutex_);
    try {
        // Captures a copy, because the fallback below still needs the path.
        threads_.emplace_back([tree] { platform::remove_quietly(tree); });
    } catch (const std::system_error&) {
        // No thread to spare: deleted here instead.
        platform::remove_quietly(tree);
    }
}

void PendingRemovals::wait() {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        // Joining after the swap leaves add() unblocked; trees added later wait for the next call.
        running.swap(threads_);
    }
    for (std::thread& t : running) t.join();
}

}  // namespace veltaris
