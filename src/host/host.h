// What the core asks of the front end it runs in (the window, veltaris-bridge, a test):
// the few things only a front end can do. Each front end implements them in a few lines;
// everything else about the shell services lives in host/services.h, once.
#pragma once

#include "app/app.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltaris {

class Host {
public:
    virtual ~Host() = default;

    // Asks the pilot for one existing folder. `done` is called exactly once, on any
    // thread, with the chosen folder or nothing when the pilot cancelled.
    virtual void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) = 0;

    // Replaces this process with `command` (the launcher's executable, then its
    // arguments). Gives the reason when it could not; the window does not return
    // otherwise.
    virtual std::expected<void, std::string> restart(const std::vector<std::string>& command) = 0;

    // Shows a file or folder (an absolute path) in the system's default application.
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;

    // Sends an event to the page. From any thread; dropped once the page is gone.
    virtual void deliver_event(const std::string& name, const Json& payload) = 0;

    // Shows a desktop notification (plain text). From any thread; one that cannot be shown
    // is dropped without a word.
    virtual void notify(const std::string& title, const std::string& body) = 0;

    // Ends the application the way closing its window without a question does. From any thread.
    virtual void quit() = 0;
};

}  // namespace veltaris
