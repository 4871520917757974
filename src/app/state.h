// The three pieces of managed state that live for the whole process: the live session,
// the permit that serialises account work, and the installation-activity flag.
#pragma once

#include "app/runtime.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltaris {

// One signed-in session, held in memory only.
struct LiveSession {
    std::string email;
    std::string access_token;
    std::string refresh_token;  // may be empty
    std::uint64_t expiry = 0;   // seconds since the Unix epoch
};

// At most one live session, behind a short-held lock. Never hold `mutex` while waiting
// for the network or for AuthActivity.
struct Sessions {
    std::mutex mutex;
    std::optional<LiveSession> slot;

    std::optional<LiveSession> copy() {
        std::lock_guard lock(mutex);
        return slot;
    }
};

// Asynchronous lock with one holder, granted in request order. Waiting suspends the
// coroutine; it never blocks a thread.
class AuthActivity {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(AuthActivity* owner) : owner_(owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->release();
        }

    private:
        AuthActivity* owner_ = nullptr;
    };

    // Waits (without blocking a thread) until the permit is free and this caller is first
    // in line.
    awaitable<Permit> acquire();

    // How many callers are queued behind the holder (for tests and diagnostics).
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

private:
    void release();

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::function<void()>> waiters_;
};

inline constexpr const char* kInstallBusy = "An installation is already in progress. Please wait.";

// At most one installation, location change or launch preparation at a time.
class InstallActivity {
public:
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::atomic<bool>* flag) : flag_(flag) {}
        Hold(Hold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                flag_ = std::exchange(other.flag_, nullptr);
            }
            return *this;
        }
        ~Hold() { release(); }
        void release() {
            if (flag_) std::exchange(flag_, nullptr)->store(false, std::memory_order_release);
        }

    private:
        std::atomic<bool>* flag_ = nullptr;
    };

    std::expected<Hold, std::string> begin();
    bool held() const { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

// How many installations, repairs and moves are running. Closing the window asks first
// while one is (a launch preparation or a location change is over in a moment and does not
// count).
class RunningInstalls {
public:
    class Scope {
    public:
        explicit Scope(std::atomic<int>* count) : count_(count) { count_->fetch_add(1, std::memory_order_acq_rel); }
        Scope(Scope&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        Scope& operator=(Scope&&) = delete;
        ~Scope() {
            if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
        }

    private:
        std::atomic<int>* count_;
    };

    // Counts the caller as running until the scope ends.
    Scope enter() { return Scope(&count_); }
    bool any() const { return count_.load(std::memory_order_acquire) > 0; }

private:
    std::atomic<int> count_{0};
};

inline constexpr const char* kInstallCancelled = "Installation cancelled.";

// The pilot's request to stop the running installation. It is heard while the package or a
// content file downloads and while the package unpacks; once the new game starts to replace
// the old one the window closes and a request is ignored, so a cancel never leaves a game
// half swapped. With no installation running there is nothing to stop.
class InstallCancel {
public:
    // An installation starts: a request made before it counts for nothing.
    void open() { state_.store(kOpen, std::memory_order_release); }
    // Asks the running installation to stop; gives whether one was there to hear it.
    bool request() {
        int expected = kOpen;
        return state_.compare_exchange_strong(expected, kRequested, std::memory_order_acq_rel) ||
               expected == kRequested;
    }
    bool requested() const { return state_.load(std::memory_order_acquire) == kRequested; }
    // The point of no return: gives false when a request came first (the installation then
    // stops), true when from now on requests are ignored.
    bool close() {
        int expected = kOpen;
        if (state_.compare_exchange_strong(expected, kClosed, std::memory_order_acq_rel)) return true;
        return expected == kClosed;
    }
    // The installation ended, whichever way.
    void end() { state_.store(kClosed, std::memory_order_release); }

private:
    static constexpr int kOpen = 0;
    static constexpr int kRequested = 1;
    static constexpr int kClosed = 2;
    std::atomic<int> state_{kClosed};
};

// Old game trees that an installation set aside, each deleted on a thread of its own after
// the installation has answered (thousands of files take a second or more). Whatever moves
// or deletes a payload root waits for them first, and so does the App as it goes; a tree
// left by a process that quit meanwhile is swept by the recovery at the next start.
class PendingRemovals {
public:
    PendingRemovals() = default;
    PendingRemovals(const PendingRemovals&) = delete;
    PendingRemovals& operator=(const PendingRemovals&) = delete;
    ~PendingRemovals() { wait(); }

    void add(std::filesystem::path tree);
    // Returns once every tree added so far is deleted.
    void wait();

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace veltaris
