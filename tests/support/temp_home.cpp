#include "support/temp_home.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace veltaris {

TempHome::TempHome(Endpoints endpoints) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltaris-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    runtime_ = std::make_unique<Runtime>(4);
    app_ = std::make_unique<App>(std::move(endpoints), *runtime_);
    app_->config_dir = [this]() -> PathResult { return config_dir(); };
    app_->data_dir = [this]() -> PathResult { return data_dir(); };
    app_->clock = [this] { return now.load(); };
    app_->event_sink = [this](const std::string& name, const Json& payload) {
        std::lock_guard lock(events_mutex_);
        events_.emplace_back(name, payload);
    };
}

TempHome::~TempHome() {
    // Waits for every task the test started; a test must not leave one running forever.
    // Finish the runtime's tasks while the App they use still exists.
    runtime_.reset();
    app_.reset();
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
}

std::vector<std::pair<std::string, Json>> TempHome::events() {
    std::lock_guard lock(events_mutex_);
    return events_;
}

}  // namespace veltaris
