// The asynchronous runtime that async commands run on: Asio coroutines on a small
// thread pool, plus `blocking` for work (curl transfers, file and tool work) that must
// not stall the pool's threads.
#pragma once

// A standard header first: Asio's configuration reads the standard library's feature
// macros (aligned_alloc among them) and would otherwise choose differently here than in
// files that include a standard header before this one, pairing one file's aligned_alloc
// with another's operator delete.
#include <cstddef>

#include <asio.hpp>

#include <exception>
#include <functional>
#include <memory>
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

namespace detail {

// The coroutine behind `blocking`; it owns the closure through a raw pointer so that no
// class-type object is ever a coroutine parameter (see below).
template <class F>
auto run_blocking(F* raw) -> awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    std::unique_ptr<F> fn(raw);
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [&fn](auto handler) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                std::thread([fn = std::move(fn), h = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr ep;
                    try { (*fn)(); } catch (...) { ep = std::current_exception(); }
                    fn.reset();
                    auto ex = work.get_executor();
                    asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
                }).detach();
            },
            asio::use_awaitable);
    } else {
        auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                    void(std::exception_ptr, std::shared_ptr<std::optional<R>>)>(
            [&fn](auto handler) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                std::thread([fn = std::move(fn), h = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr ep;
                    auto r = std::make_shared<std::optional<R>>();
                    try { r->emplace((*fn)()); } catch (...) { ep = std::current_exception(); }
                    fn.reset();
                    auto ex = work.get_executor();
                    asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable { std::move(h)(ep, std::move(r)); });
                }).detach();
            },
            asio::use_awaitable);
        co_return std::move(**result);
    }
}

}  // namespace detail

// Runs `f` on a thread of its own and resumes the awaiting coroutine with its result
// (or rethrows its exception there).
//
// Inside a coroutine, hand it a closure that captures by reference, or a named local:
// g++ 12 relocates a temporary closure of a co_await expression bitwise, which breaks
// captured objects that point into themselves (a short std::string by value).
//
// Takes the closure by forwarding reference and moves it to the heap at once: g++ 12
// relocates by-value class-type arguments of a co_await expression bitwise, which breaks
// closures holding short strings (their buffer pointer would still name the old place).
template <class F>
auto blocking(F&& f) -> awaitable<std::invoke_result_t<std::decay_t<F>>> {
    using Fn = std::decay_t<F>;
    return detail::run_blocking<Fn>(new Fn(std::forward<F>(f)));
}

// Runs a coroutine to completion from ordinary code (tests, tools). Never call it from a
// runtime thread.
//
// The void and value forms have separate completion handlers: a handler that names both
// `set_value()` and `set_value(value)` does not compile under clang, which checks the
// branch that does not apply as well.
template <class T>
T block_on(Runtime& rt, awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(rt.executor(), std::move(task), [&promise](std::exception_ptr ep) {
            if (ep) promise.set_exception(ep);
            else promise.set_value();
        });
    } else {
        asio::co_spawn(rt.executor(), std::move(task), [&promise](std::exception_ptr ep, T value) {
            if (ep) promise.set_exception(ep);
            else promise.set_value(std::move(value));
        });
    }
    return future.get();
}

}  // namespace veltaris
