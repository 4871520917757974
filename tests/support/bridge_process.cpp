/*
 * Forks and execs the bridge with its two output streams on pipes, while two reader threads gather
 * what it writes into buffers guarded by one mutex. The constructor blocks until the first
 * standard output line arrives and takes from it the port and token that the HTTP helpers use.
 * Teardown depends on its order: the child is ended and reaped, the readers meet the end of their
 * pipes and are joined, and then a home made here is deleted.
 */
#include "support/bridge_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace veltaris::testing {

Bridge::Bridge(std::vector<std::string> extra, fs::path home, uid_t uid) {
    if (home.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "veltaris-bridge-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        home = tmpl;
        own_home_ = true;
    }
    home_ = home;
    int out[2], err[2];
    // Close-on-exec drops the original descriptors in the new process; the dup2 copies on 1 and 2
    // survive because dup2 does not carry the flag over.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {VELTARIS_BRIDGE_PATH, "--port", "0"};
    for (const char* option : {"--auth-url", "--update-url"})
        if (std::find(extra.begin(), extra.end(), option) == extra.end()) args.insert(args.end(), {option, "http://127.0.0.1:9"});
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        // Groups go first and the user last, because after setuid the process would no longer have
        // the right to change its groups.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must give up its write ends, or the readers would never see end of file and the
    // joins in the destructor would hang.
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { collect(fd, true); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, false); });
    first_line_ = wait_line(0);
    std::smatch m;
    std::regex format(R"(^BRIDGE http://127\.0\.0\.1:(\d+) ([0-9a-f]{32,})$)");
    // A line with port 40123 and a token of 32 hex digits sets port_ to 40123; without a match
    // port_ stays 0 and started() is false.
    if (std::regex_match(first_line_, m, format)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
    }
}

Bridge::~Bridge() {
    stop();
    for (auto& t : readers_)
        if (t.joinable()) t.join();
    if (own_home_) {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
}

void Bridge::collect(int fd, bool standard_output) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
        if (standard_output) {
            partial_.append(buf, static_cast<std::size_t>(n));
            // A read may stop in mid-line: "ab\ncd" stores "ab" and keeps "cd" in partial_ until
            // its newline comes.
            for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ++ended_;
    changed_.notify_all();
}

std::string Bridge::wait_line(std::size_t index, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // Both readers having ended stops the wait early, since no further line can come; running out
    // of time also gives "".
    changed_.wait_for(lock, limit, [&] { return lines_.size() > index || ended_ == 2; });
    return lines_.size() > index ? lines_[index] : "";
}

std::vector<std::string> Bridge::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string Bridge::output() {
    std::lock_guard lock(mutex_);
    return output_;
}

httplib::Client Bridge::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
}

Json Bridge::invoke(const std::string& cmd, const Json& args, int timeout_seconds) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(timeout_seconds, 0);
    auto res = c.Post("/invoke", auth(), Json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!res || res->status != 200) return nullptr;
    return Json::parse(res->body, nullptr, false);
}

bool Bridge::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    // The child is reaped at this point, so the pid is forgotten to keep stop() from signalling an
    // unrelated process that got the same number.
    pid_ = -1;
    status_ = status;
    return false;
}

void Bridge::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: exit code 126 is
    // stored as 32256.
    status_ = status;
    pid_ = -1;
}

}  // namespace veltaris::testing
