// veltaris-bridge as a real process for the tests: started in a temporary home (or a given
// one) with unreachable loopback endpoints unless told otherwise, its first line read, and
// stopped (SIGTERM, then reaped) with the fixture.
#pragma once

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
    explicit Bridge(std::vector<std::string> extra = {}, std::filesystem::path home = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The line with this index on standard output ("" when the bridge ends first).
    std::string wait_line(std::size_t index, std::chrono::seconds limit = std::chrono::seconds(30));
    std::vector<std::string> lines();

    httplib::Client client() const;
    httplib::Headers auth() const { return {{"X-Bridge-Token", token_}}; }

    const std::string& first_line() const { return first_line_; }
    const std::string& token() const { return token_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& home() const { return home_; }

private:
    std::filesystem::path home_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::string first_line_, token_;
    int port_ = 0;
};

}  // namespace veltaris::testing
