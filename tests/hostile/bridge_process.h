// veltaris-bridge as a real process in a home of the test's choosing: its standard output
// and error are collected, commands are sent through POST /invoke, and the process is
// stopped (SIGTERM, then waited for) when the object goes.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltaris::hostile {

// The constructor starts the process and waits for its first line; two threads gather its output
// under mutex_ until the streams end. pid_ and status_ are outside that lock, so running() and
// stop() belong on one thread.
class BridgeProcess {
public:
    using Json = nlohmann::ordered_json;

    // A process that fails to start does not throw: port_ stays 0, so ask started() before
    // invoke().
    BridgeProcess(const std::filesystem::path& home, std::vector<std::string> options) : home_(home) {
        int out[2], err[2];
        // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 1 and
        // 2 lack the flag and survive.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> args = {VELTARIS_BRIDGE_PATH, "--port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Set after the fork, so the test's own environment is unchanged.
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            // These pointers lead into args, which must stay untouched until execv.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails; _exit skips the exit handlers and buffered output
            // inherited from the test.
            _exit(127);
        }
        // While the parent held a write end, the readers would never see end of file and the joins
        // would hang.
        close(out[1]);
        close(err[1]);
        readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
        readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
        std::unique_lock lock(mutex_);
        // Waiting releases the lock so that collect can append. Both streams ending stops the wait
        // early when the process dies at once.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return out_.find('\n') != std::string::npos || ended_ == 2; });
        std::smatch m;
        std::string first = out_.substr(0, out_.find('\n'));
        if (std::regex_match(first, m, std::regex(R"(^BRIDGE http://127\.0\.0\.1:(\d+) ([0-9a-f]{32,})$)"))) {
            port_ = std::stoi(m[1]);
            token_ = m[2];
        }
    }

    // Stopping comes first: the readers finish when the process's pipe ends close, and they use
    // members that must outlive them.
    ~BridgeProcess() {
        stop();
        for (auto& t : readers_)
            if (t.joinable()) t.join();
    }

    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    bool started() const { return port_ != 0; }
    int port() const { return port_; }
    const std::string& token() const { return token_; }

    // {"ok":...} or {"error":...}; null when no answer came (the process died, say).
    Json invoke(const std::string& cmd, const Json& args = Json::object(), int timeout_seconds = 60) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(timeout_seconds, 0);
        auto res = c.Post("/invoke", {{"X-Bridge-Token", token_}}, Json{{"cmd", cmd}, {"args", args}}.dump(),
                          "application/json");
        // Any status but 200 also gives null. A 200 whose body is not JSON gives a discarded value
        // instead, as parsing is told not to throw.
        if (!res || res->status != 200) return nullptr;
        return Json::parse(res->body, nullptr, false);
    }

    // True while the process has not ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == 0) return true;
        // Once waited for, the number may go to another process, so it is forgotten before stop()
        // could signal it.
        pid_ = -1;
        status_ = status;
        return false;
    }
    // The raw value from waitpid, to be read with WIFEXITED and its kin; 0 until the process has
    // been waited for.
    int wait_status() const { return status_; }

    // Does nothing once the process has been waited for, so the destructor may follow an explicit
    // call.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = status;
            pid_ = -1;
        }
    }

    // Everything written to standard output and standard error so far.
    std::string output() {
        // All of standard output comes before standard error, whatever order they were written in.
        std::lock_guard lock(mutex_);
        return out_ + err_;
    }

private:
    void collect(int fd, std::string& into) {
        char buf[4096];
        ssize_t n;
        // Reading blocks without the lock, so a quiet stream does not hold up the other or
        // output().
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mutex_);
            into.append(buf, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        // Counts finished streams; 2 tells the constructor that no first line can come.
        ++ended_;
        changed_.notify_all();
    }

    std::filesystem::path home_;
    pid_t pid_ = -1;
    int status_ = 0;
    int port_ = 0;
    std::string token_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    int ended_ = 0;
    std::vector<std::thread> readers_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "veltaris-hostile-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // With an error code the removal reports failure without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace veltaris::hostile
