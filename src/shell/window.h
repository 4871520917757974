// The one window "main": a frame hosting the web view that shows the built-in page, and
// the page bridge (script messages in, replies and events out through the web view).
#pragma once

#include "shell/services.h"

#include <wx/frame.h>
#include <wx/webview.h>

#include <atomic>
#include <memory>
#include <string>

namespace veltaris::shell {

// What the window needs from the assembled application.
struct Context {
    explicit Context(Endpoints endpoints);
    Runtime runtime;
    App app;
    Dispatcher dispatcher;
    UpdaterService updater;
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
    PageLink(Context& context, std::string reply_log) : context_(context), reply_log_(std::move(reply_log)) {}

    void attach(wxWebView* view) { view_ = view; }
    void close() {
        closing_ = true;
        view_ = nullptr;
    }

    // From any thread.
    void reply(const Json& id, const std::string& command, CommandResult result);
    void event(const std::string& name, const Json& payload);

    // One script message from the page (UI thread).
    void on_message(const std::string& text, wxWindow* dialog_parent);

private:
    void post(std::string script, std::function<void()> after = {});
    void run_script(const std::string& script);  // UI thread
    void shell_operation(const ShellMessage& message, wxWindow* dialog_parent);
    void note_reply(const std::string& command, const CommandResult& result);

    Context& context_;
    std::string reply_log_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> reply_logged_{false};
    wxWebView* view_ = nullptr;  // UI thread only
};

class MainFrame : public wxFrame {
public:
    MainFrame(Context& context, const WindowOptions& options);

private:
    void on_close(wxCloseEvent& event);
    void on_first_size(wxSizeEvent& event);
    void on_navigating(wxWebViewEvent& event);

    std::shared_ptr<PageLink> link_;
    wxWebView* view_ = nullptr;
    std::string dev_origin_;
    bool sized_ = false;
};

}  // namespace veltaris::shell
