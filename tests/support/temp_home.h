// A throw-away home for one test: settings and data folders in a fresh temporary
// directory, a controllable clock, and an App whose events are recorded.
#pragma once

#include "app/app.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veltaris {

class TempHome {
public:
    explicit TempHome(Endpoints endpoints = {});
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    App& app() { return *app_; }
    Runtime& runtime() { return *runtime_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config_dir() const { return root_ / "config" / "com.veltaris.launcher"; }
    std::filesystem::path data_dir() const { return root_ / "data" / "com.veltaris.launcher"; }
    std::filesystem::path config_file() const { return config_dir() / "config.json"; }

    // The clock the App sees; starts at the real time.
    std::atomic<std::uint64_t> now;

    // Events sent through app().emit, in order.
    std::vector<std::pair<std::string, Json>> events();

private:
    std::filesystem::path root_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<App> app_;
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace veltaris
