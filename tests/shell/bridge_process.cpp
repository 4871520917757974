/*
 * Starts the bridge executable with its own home directory and turns its standard output into a
 * list of lines that tests can wait on. The constructor forks, a reader thread fills lines_ under
 * mutex_ and signals changed_, and wait_line blocks until its line arrives, the output ends or the
 * limit passes. The destructor stops the child first, which ends the output and lets the thread be
 * joined.
 */
#include "bridge_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace veltaris::testing {

Bridge::Bridge(std::vector<std::string> extra, fs::path home) {
    if (home.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "veltaris-bridge-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        home = tmpl;
    }
    home_ = home;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {VELTARIS_BRIDGE_PATH, "--port", "0", "--auth-url", "http://127.0.0.1:9"};
    if (std::find(extra.begin(), extra.end(), "--update-url") == extra.end())
        extra.insert(extra.end(), {"--update-url", "http://127.0.0.1:9"});
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 leaves close-on-exec off on descriptor 1, so standard output survives execv while
        // both original pipe ends close.
        dup2(out[1], 1);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never report the end of output and the
    // join in the destructor would hang.
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
        std::string partial;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mutex_);
            partial.append(buf, n);
            // One read may hold several lines or half of one: "ab\ncd" stores "ab" and keeps "cd"
            // for the next read.
            for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
                lines_.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    });
    first_line_ = wait_line(0);
    std::smatch m;
    std::regex format(R"(^BRIDGE http://127\.0\.0\.1:(\d+) ([0-9a-f]{32,})$)");
    // Without a match port_ stays 0, which the tests check before they go on.
    if (std::regex_match(first_line_, m, format)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
    }
}

Bridge::~Bridge() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    // A home passed in by the caller is deleted here as well.
    fs::remove_all(home_, ec);
}

std::string Bridge::wait_line(std::size_t index, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() > index || ended_; });
    return lines_.size() > index ? lines_[index] : "";
}

std::vector<std::string> Bridge::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

httplib::Client Bridge::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
}

}  // namespace veltaris::testing
