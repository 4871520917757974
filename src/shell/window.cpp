#include "shell/window.h"

#include "content/install.h"
#include "settings/config.h"
#include "page/page.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/webview_native.h"

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/filesys.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/notifmsg.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/webview.h>

#include <chrono>

namespace veltaris::shell {

namespace {

constexpr int kWidth = 920;
constexpr int kHeight = 640;
constexpr int kMinWidth = 820;
constexpr int kMinHeight = 560;

std::string utf8(const wxString& s) {
    auto buffer = s.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

// A memory stream that owns its bytes (wxMemoryInputStream only borrows them).
struct OwnedBytes {
    std::string bytes;
};
class OwnedStream : private OwnedBytes, public wxMemoryInputStream {
public:
    explicit OwnedStream(std::string data)
        : OwnedBytes{std::move(data)}, wxMemoryInputStream(bytes.data(), bytes.size()) {}
};

// Serves the built-in page under veltaris://app/<path>.
class PageHandler : public wxWebViewHandler {
public:
    PageHandler() : wxWebViewHandler(kScheme) {}

    wxFSFile* GetFile(const wxString& uri) override {
        std::string text = utf8(uri);
        std::string origin = kPageOrigin;
        if (text.compare(0, origin.size(), origin) != 0) return nullptr;
        auto file = page::find(std::string_view(text).substr(origin.size()));
        if (!file) return nullptr;
        std::string mime = file->mime.substr(0, file->mime.find(';'));
        return new wxFSFile(new OwnedStream(std::move(file->body)), uri, wxString::FromUTF8(mime), wxEmptyString,
                            wxDateTime::Now());
    }
};

}  // namespace

Context::Context(Endpoints endpoints)
    : runtime(4),
      app(std::move(endpoints), runtime),
      dispatcher(app),
      services(app, dispatcher, host, updater_settings(app.endpoints, updater::current_install_unit())) {
    // Before the first command: put back in order what a killed install or update left.
    recover_settings(app);
    recover_interrupted_installs(app);
    updater::recover_interrupted_update(updater::current_install_unit());
    register_commands(dispatcher);
}

// ---- WindowHost ----

void WindowHost::attach(std::shared_ptr<PageLink> link, wxWindow* dialog_parent) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
    dialog_parent_ = dialog_parent;
}

std::shared_ptr<PageLink> WindowHost::link() {
    std::lock_guard lock(mutex_);
    return link_;
}

void WindowHost::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> done) {
    // Shown from the event loop, never inside WebKit's message callback: a modal loop
    // there would hold up the web view.
    wxTheApp->CallAfter([this, title, done = std::move(done)] {
        auto page = link();
        if (!page || page->closed()) return done(std::nullopt);
        // Opens on the pilot's home folder: with no start folder GTK shows an empty "Recent".
        wxDirDialog dialog(dialog_parent_, wxString::FromUTF8(title), wxGetHomeDir(),
                           wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        if (dialog.ShowModal() != wxID_OK) return done(std::nullopt);
        done(platform::path_text(std::filesystem::path(utf8(dialog.GetPath()))));
    });
}

std::expected<void, std::string> WindowHost::restart(const std::vector<std::string>& command) {
    return std::unexpected(platform::replace_process(command));
}

std::expected<void, std::string> WindowHost::open_path(const std::filesystem::path& path) {
    return platform::open_path(path);
}

void WindowHost::deliver_event(const std::string& name, const Json& payload) {
    if (auto page = link()) page->event(name, payload);
}

void WindowHost::notify(const std::string& title, const std::string& body) {
    wxTheApp->CallAfter([this, title, body] {
        auto page = link();
        if (!page || page->closed()) return;
        // Without a notification service on the desktop the message is simply not shown:
        // no error dialog of wx's own.
        wxLogNull quiet;
        wxNotificationMessage message(wxString::FromUTF8(title), wxString::FromUTF8(body), dialog_parent_);
        message.Show(wxNotificationMessage::Timeout_Auto);
    });
}

void WindowHost::quit() {
    wxTheApp->CallAfter([this] {
        // Forced: the close question has been answered.
        if (dialog_parent_) dialog_parent_->Close(true);
    });
}

// ---- PageLink ----

void PageLink::post(std::string script, std::function<void()> after) {
    if (closing_ || !wxTheApp) return;
    wxTheApp->CallAfter([self = shared_from_this(), script = std::move(script), after = std::move(after)] {
        self->run_script(script);
        if (after) after();
    });
}

void PageLink::run_script(const std::string& script) {
    if (closing_ || !view_) return;
    webview::run_script(view_, script);
}

void PageLink::reply(const Json& id, const std::string& command, CommandResult result) {
    std::string script = reply_script(id, result);
    if (wxThread::IsMain()) {
        run_script(script);
        note_reply(command, result);
    } else {
        post(std::move(script), [self = shared_from_this(), command, result = std::move(result)] {
            self->note_reply(command, result);
        });
    }
}

void PageLink::event(const std::string& name, const Json& payload) { post(event_script(name, payload)); }

// Test hook: the first answer to auth_state, with the moment it was sent, so the window
// test and the start-up benchmark can tell the page is up and talking.
void PageLink::note_reply(const std::string& command, const CommandResult& result) {
    if (reply_log_.empty() || command != "auth_state" || closing_ || reply_logged_.exchange(true)) return;
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    Json line = Json::object();
    line["command"] = command;
    line["reply"] = reply_object(result);
    line["realtime_ns"] = now;
    (void)platform::write_file_atomic(reply_log_, compact(line) + "\n", 0600);
}

void PageLink::on_message(const std::string& text) {
    auto message = parse_message(text);
    auto self = shared_from_this();
    if (auto* bad = std::get_if<BadMessage>(&message)) {
        if (bad->id) reply(*bad->id, "", std::unexpected(bad->reason));
    } else if (auto* shell = std::get_if<ShellMessage>(&message)) {
        services_.shell(shell->op, shell->args, [self, id = shell->id](CommandResult r) { self->reply(id, "", std::move(r)); });
    } else {
        auto& call = std::get<InvokeMessage>(message);
        services_.invoke(call.cmd, std::move(call.args), [self, id = call.id, cmd = call.cmd](CommandResult r) {
            self->reply(id, cmd, std::move(r));
        });
    }
}

// ---- MainFrame ----

MainFrame::MainFrame(Context& context, const WindowOptions& options)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(kProductName), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, "main"),
      services_(context.services),
      link_(std::make_shared<PageLink>(context.services, options.reply_log)) {
    SetClientSize(kWidth, kHeight);
    SetMinClientSize(wxSize(kMinWidth, kMinHeight));
    Bind(wxEVT_SIZE, &MainFrame::on_first_size, this);
    Bind(wxEVT_CLOSE_WINDOW, &MainFrame::on_close, this);

    if (options.start_url.rfind(kPageOrigin, 0) != 0) {
        // Development server: the page may navigate within its own origin.
        auto scheme_end = options.start_url.find("://");
        auto path_start = scheme_end == std::string::npos ? std::string::npos : options.start_url.find('/', scheme_end + 3);
        dev_origin_ = options.start_url.substr(0, path_start) + "/";
    }

    // Two-step creation: the page's scheme must be known before the web view exists, the
    // message handler can only be added after.
    view_ = wxWebView::New(wxWebViewBackendDefault);
    if (!view_) throw std::runtime_error("the web view is not available");
    view_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new PageHandler()));
    if (!view_->Create(this, wxID_ANY, "about:blank", wxDefaultPosition, GetClientSize()))
        throw std::runtime_error("the web view could not be created");
    SetBackgroundColour(wxColour(0x0a, 0x0a, 0x0b));
    webview::paint_background(view_, 0x0a, 0x0a, 0x0b);
    view_->EnableContextMenu(options.developer_tools);
    view_->EnableAccessToDevTools(options.developer_tools);
    if (!webview::add_message_handler(view_, "veltaris", [link = link_](const std::string& text) {
            try {
                link->on_message(text);
            } catch (...) {
                // Nothing may escape into the event loop; a call that cannot be read is dropped.
            }
        }))
        throw std::runtime_error("the page bridge could not be installed");
    view_->Bind(wxEVT_WEBVIEW_NAVIGATING, &MainFrame::on_navigating, this);
    view_->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& e) { e.Veto(); });
    link_->attach(view_);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view_, 1, wxEXPAND);
    SetSizer(sizer);

    context.host.attach(link_, this);
    view_->LoadURL(wxString::FromUTF8(options.start_url));
}

void MainFrame::on_first_size(wxSizeEvent& event) {
    // The first size event comes once the window manager has framed the window; only now
    // does the minimum apply to the client area rather than the frame less decorations.
    if (!sized_) {
        sized_ = true;
        SetMinClientSize(wxSize(kMinWidth, kMinHeight));
    }
    event.Skip();
}

void MainFrame::on_navigating(wxWebViewEvent& event) {
    // The page stays the page: no navigation to other sites inside the launcher window.
    std::string url = utf8(event.GetURL());
    bool own = url.rfind(kPageOrigin, 0) == 0 || url == "about:blank" ||
               (!dev_origin_.empty() && url.rfind(dev_origin_, 0) == 0);
    if (!own) event.Veto();
}

void MainFrame::bring_forward() {
    if (IsIconized()) Iconize(false);
    Show();
    Raise();
}

void MainFrame::on_close(wxCloseEvent& event) {
    // While an installation runs the page asks first ("Pause and quit" / "Keep installing");
    // its answer closes the window by force, which asks nothing.
    if (event.CanVeto() && !closing_ && !link_->closed() && services_.request_close() == CloseDecision::asked) {
        event.Veto();
        bring_forward();
        return;
    }
    closing_ = true;
    link_->close();
    event.Skip();
}

}  // namespace veltaris::shell
