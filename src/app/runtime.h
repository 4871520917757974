// The asynchronous runtime that async commands run on: Asio coroutines on a small
// thread pool, plus `blocking` for work (curl transfers, file and tool work) that must
// not stall the pool's threads.
#pragma once

#include <asio.hpp>

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

namespace veltaris {

template <class T>
using awaitable = asio::awaitable<T>;

class Runtime {
public:
    explicit Runtime(unsigned threads = 4) : pool_(threads) {}
    ~Runtime() { pool_.join(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return pool_.get_executor(); }

    // Starts a task that nobody waits for. Exceptions end the task silently; callers that
    // owe someone an answer catch them inside the task.
    void spawn(awaitable<void> task) { asio::co_spawn(pool_, std::move(task), asio::detached); }

    // Stops accepting work; running blocking threads are abandoned with the process.
    void stop() { pool_.stop(); }

private:
    asio::thread_pool pool_;
};

// Runs `f` on a thread of its own and resumes the awaiting coroutine with its result
// (or rethrows its exception there).
template <class F>
auto blocking(F f) -> awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [f = std::move(f), ex](auto handler) mutable {
                auto work = asio::make_work_guard(ex);
                std::thread([f = std::move(f), h = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr ep;
                    try { f(); } catch (...) { ep = std::current_exception(); }
                    auto hex = asio::get_associated_executor(h, work.get_executor());
                    asio::post(hex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
                }).detach();
            },
            asio::use_awaitable);
    } else {
        auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                    void(std::exception_ptr, std::optional<R>)>(
            [f = std::move(f), ex](auto handler) mutable {
                auto work = asio::make_work_guard(ex);
                std::thread([f = std::move(f), h = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr ep;
                    std::optional<R> r;
                    try { r.emplace(f()); } catch (...) { ep = std::current_exception(); }
                    auto hex = asio::get_associated_executor(h, work.get_executor());
                    asio::post(hex, [h = std::move(h), ep, r = std::move(r)]() mutable {
                        std::move(h)(ep, std::move(r));
                    });
                }).detach();
            },
            asio::use_awaitable);
        co_return std::move(*result);
    }
}

// Runs a coroutine to completion from ordinary code (tests, tools). Never call it from a
// runtime thread.
template <class T>
T block_on(Runtime& rt, awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(rt.executor(), std::move(task), [&promise](std::exception_ptr ep, auto... value) {
        if (ep) promise.set_exception(ep);
        else if constexpr (sizeof...(value) == 0) promise.set_value();
        else promise.set_value(std::move(value)...);
    });
    return future.get();
}

}  // namespace veltaris
