// One running launcher window per user. The first start holds an advisory lock on
// "<name>.lock" in a private folder and listens on the local socket "<name>.sock" beside
// it; a later start finds the lock taken and knocks on the socket instead, so the first
// one can come to the front. The lock goes with the process however it ends, so a crashed
// launcher never blocks the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace veltaris::platform {

class InstanceListener {
public:
    InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Blocks until another start knocks and `willing` agrees (true; the knock has been
    // answered), or the listener fails (false). A knock that `willing` turns down gets no
    // answer, so that start keeps trying (this process is on its way out).
    bool wait_for_knock(const std::function<bool()>& willing);

private:
    int lock_fd_;
    int listen_fd_;
    std::filesystem::path socket_path_;
};

struct InstanceClaim {
    // Set when this process is the one instance; keep it for the life of the process.
    std::unique_ptr<InstanceListener> listener;
    // Another instance runs and took the knock: this start should end.
    bool other_answered = false;
    // Neither: single-instance is not available here (the reason); run anyway.
    std::string problem;
};

// `folder` is created (0700) when missing and must belong to this user and be closed to
// others. A running instance that does not take the knock within `patience` counts as a
// problem.
InstanceClaim claim_instance(const std::filesystem::path& folder, const std::string& name,
                             std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace veltaris::platform
