// veltaris-bridge as a real process for the tests: started in a temporary home (or a given
// one, which two bridges may share) with unreachable loopback endpoints unless told
// otherwise, its first line read, its standard output and error collected, and stopped
// (SIGTERM, then reaped) with the object. A home it made itself goes with it. It may run
// as another user (the test runs as root): a pilot's launcher meets file permissions.
#pragma once

#include "platform/json.h"

#include <httplib.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltaris::testing {

class Bridge {
public:
    // `uid` other than 0: the process gives up root for that user (and its group) before it
    // starts; when it cannot, it ends with status 126 and started() is false.
    explicit Bridge(std::vector<std::string> extra = {}, std::filesystem::path home = {}, uid_t uid = 0);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The line with this index on standard output ("" when the bridge ends first).
    std::string wait_line(std::size_t index, std::chrono::seconds limit = std::chrono::seconds(30));
    std::vector<std::string> lines();
    // Everything written to standard output and standard error so far.
    std::string output();

    httplib::Client client() const;
    httplib::Headers auth() const { return {{"X-Bridge-Token", token_}}; }
    // {"ok":...} or {"error":...} of POST /invoke; null when no answer came (the process
    // died, say).
    Json invoke(const std::string& cmd, const Json& args = Json::object(), int timeout_seconds = 60);

    // True while the process has not ended.
    bool running();
    // Ends the process (SIGTERM) and reaps it; wait_status() then gives its status.
    void stop();
    int wait_status() const { return status_; }

    bool started() const { return port_ != 0; }
    const std::string& first_line() const { return first_line_; }
    const std::string& token() const { return token_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& home() const { return home_; }

private:
    void collect(int fd, bool standard_output);

    std::filesystem::path home_;
    bool own_home_ = false;
    pid_t pid_ = -1;
    int status_ = 0;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_, output_;
    int ended_ = 0;  // readers that saw the end of their pipe
    std::string first_line_, token_;
    int port_ = 0;
};

}  // namespace veltaris::testing
