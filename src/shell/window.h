// The one window "main": a frame hosting the web view that shows the built-in page, and
// the page bridge (script messages in, replies and events out through the web view).
#pragma once

#include "bridge/dispatcher.h"
#include "host/host.h"
#include "host/messages.h"
#include "host/services.h"

#include <wx/frame.h>
#include <wx/webview.h>

#include <atomic>
#include <mutex>
#include <memory>
#include <string>

namespace veltaris::shell {

class PageLink;

// The window's side of the host interface: the folder dialog, exec for a restart, the
// desktop's opener, desktop notifications, closing the window, and events into the web view.
class WindowHost : public Host {
public:
    // Called on the GUI thread when the window exists; before that events are dropped and
    // dialogs have no parent.
    void attach(std::shared_ptr<PageLink> link, wxWindow* dialog_parent);

    void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) override;
    std::expected<void, std::string> restart(const std::vector<std::string>& command) override;
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
    void deliver_event(const std::string& name, const Json& payload) override;
    void notify(const std::string& title, const std::string& body) override;
    void quit() override;

private:
    std::shared_ptr<PageLink> link();

    std::mutex mutex_;
    std::shared_ptr<PageLink> link_;
    wxWindow* dialog_parent_ = nullptr;  // GUI thread only
};

// What the window needs from the assembled application.
struct Context {
    explicit Context(Endpoints endpoints);
    Runtime runtime;
    App app;
    Dispatcher dispatcher;
    WindowHost host;
    Services services;
};

inline constexpr const char* kScheme = "veltaris";
inline constexpr const char* kPageOrigin = "veltaris://app/";
inline constexpr const char* kDevServerUrl = "http://localhost:1420/";

struct WindowOptions {
    std::string start_url;        // kPageOrigin + "index.html", or the development server
    bool developer_tools = false; // context menu and inspector (development only)
    std::string reply_log;        // test hook: file that receives the first auth_state reply
};

// Everything that answers the page. Shared with callbacks queued from worker threads, so
// it outlives the window; once closing starts nothing more reaches the web view.
class PageLink : public std::enable_shared_from_this<PageLink> {
public:
    PageLink(Services& services, std::string reply_log) : services_(services), reply_log_(std::move(reply_log)) {}

    void attach(wxWebView* view) { view_ = view; }
    void close() {
        closing_ = true;
        view_ = nullptr;
    }
    bool closed() const { return closing_; }

    // From any thread.
    void reply(const Json& id, const std::string& command, CommandResult result);
    void event(const std::string& name, const Json& payload);

    // One script message from the page (UI thread); answered from workers.
    void on_message(const std::string& text);

private:
    void post(std::string script, std::function<void()> after = {});
    void run_script(const std::string& script);  // UI thread
    void note_reply(const std::string& command, const CommandResult& result);

    Services& services_;
    std::string reply_log_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> reply_logged_{false};
    wxWebView* view_ = nullptr;  // UI thread only
};

class MainFrame : public wxFrame {
public:
    MainFrame(Context& context, const WindowOptions& options);

    // Shows the window in front of the others, also when it was minimised (GUI thread).
    void bring_forward();
    // From any thread: the window has started closing.
    bool closing() const { return closing_; }

private:
    void on_close(wxCloseEvent& event);
    void on_first_size(wxSizeEvent& event);
    void on_navigating(wxWebViewEvent& event);

    Services& services_;
    std::shared_ptr<PageLink> link_;
    wxWebView* view_ = nullptr;
    std::string dev_origin_;
    bool sized_ = false;
    std::atomic<bool> closing_{false};
};

}  // namespace veltaris::shell
