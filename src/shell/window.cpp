#include "shell/window.h"

#include "content/install.h"
#include "page/page.h"
#include "platform/files.h"

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/filesys.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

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

// Runs script in the page through WebKit itself: wx's RunScriptAsync wraps the code in
// eval(), which the page's content-security policy forbids.
void run_native_script(wxWebView* view, const std::string& script) {
    using Evaluate = void (*)(void*, const char*, long, const char*, const char*, void*, void*, void*);
    using RunJavascript = void (*)(void*, const char*, void*, void*, void*);
    static const auto evaluate = reinterpret_cast<Evaluate>(dlsym(RTLD_DEFAULT, "webkit_web_view_evaluate_javascript"));
    static const auto run_javascript = reinterpret_cast<RunJavascript>(dlsym(RTLD_DEFAULT, "webkit_web_view_run_javascript"));
    void* native = view->GetNativeBackend();
    if (native && evaluate) evaluate(native, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    else if (native && run_javascript) run_javascript(native, script.c_str(), nullptr, nullptr, nullptr);
    else view->RunScriptAsync(wxString::FromUTF8(script));
}

// Paints the web view in the page's own background colour until the page's first frame,
// so the window never flashes light grey at start.
void paint_page_background(wxWebView* view) {
    struct Rgba { double red, green, blue, alpha; };
    using SetBackground = void (*)(void*, const Rgba*);
    static const auto set_background =
        reinterpret_cast<SetBackground>(dlsym(RTLD_DEFAULT, "webkit_web_view_set_background_color"));
    const Rgba page{0x0a / 255.0, 0x0a / 255.0, 0x0b / 255.0, 1.0};
    if (void* native = view->GetNativeBackend(); native && set_background) set_background(native, &page);
}

}  // namespace

Context::Context(Endpoints endpoints)
    : runtime(4),
      app(std::move(endpoints), runtime),
      dispatcher(app),
      updater(updater_settings(app.endpoints, updater::current_install_unit())) {
    // Before the first command: put back in order what a killed install or update left.
    recover_interrupted_installs(app);
    updater::recover_interrupted_update(updater::current_install_unit());
    register_commands(dispatcher);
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
    run_native_script(view_, script);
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

void PageLink::on_message(const std::string& text, wxWindow* dialog_parent) {
    auto message = parse_message(text);
    if (auto* bad = std::get_if<BadMessage>(&message)) {
        if (bad->id) reply(*bad->id, "", std::unexpected(bad->reason));
        return;
    }
    if (auto* shell = std::get_if<ShellMessage>(&message)) {
        shell_operation(*shell, dialog_parent);
        return;
    }
    auto& call = std::get<InvokeMessage>(message);
    auto self = shared_from_this();
    bool found = false;
    try {
        found = context_.dispatcher.dispatch(call.cmd, call.args, [self, id = call.id, cmd = call.cmd](CommandResult r) {
            self->reply(id, cmd, std::move(r));
        });
    } catch (const std::exception& e) {
        reply(call.id, call.cmd, std::unexpected(std::string("internal error: ") + e.what()));
        return;
    }
    if (!found) reply(call.id, call.cmd, std::unexpected(Dispatcher::not_found_error(call.cmd)));
}

void PageLink::shell_operation(const ShellMessage& message, wxWindow* dialog_parent) {
    const std::string& op = message.op;
    const Json id = message.id;
    if (!is_permitted(op)) {
        reply(id, "", std::unexpected(not_permitted(op)));
        return;
    }
    auto self = shared_from_this();
    if (op == kPickFolder) {
        std::string title;
        if (message.args.is_object() && message.args.contains("title") && message.args["title"].is_string())
            title = message.args["title"].get<std::string>();
        // Shown after the message handler returns: a modal loop inside WebKit's callback
        // would hold up the web view.
        wxTheApp->CallAfter([self, id, title, dialog_parent] {
            if (self->closing_) return;
            wxDirDialog dialog(dialog_parent, wxString::FromUTF8(title), wxEmptyString,
                               wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
            Json chosen = nullptr;
            if (dialog.ShowModal() == wxID_OK) chosen = platform::path_text(std::filesystem::path(utf8(dialog.GetPath())));
            self->reply(id, "", chosen);
        });
        return;
    }
    if (op == kUpdaterCheck) {
        std::thread([self, id] { self->reply(id, "", self->context_.updater.check()); }).detach();
        return;
    }
    if (op == kUpdaterInstall) {
        std::thread([self, id] {
            auto result = self->context_.updater.install([&](const Json& e) { self->event("updater", e); });
            self->reply(id, "", std::move(result));
        }).detach();
        return;
    }
    // kRestart: replace this process with a new start of the (updated) launcher.
    std::thread([self, id] {
        auto command = self->context_.updater.restart_command();
        if (command.empty()) {
            self->reply(id, "", std::unexpected(std::string("could not restart the launcher: no launcher to start")));
            return;
        }
        std::vector<char*> argv;
        for (auto& a : command) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Descriptors other than the standard three belong to this process only.
        for (int fd = 3; fd < 1024; ++fd) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
        std::fflush(nullptr);
        execv(argv[0], argv.data());
        self->reply(id, "", std::unexpected("could not restart the launcher: " + platform::os_error(errno)));
    }).detach();
}

// ---- MainFrame ----

MainFrame::MainFrame(Context& context, const WindowOptions& options)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(kProductName), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE, "main"),
      link_(std::make_shared<PageLink>(context, options.reply_log)) {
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
    paint_page_background(view_);
    view_->EnableContextMenu(options.developer_tools);
    view_->EnableAccessToDevTools(options.developer_tools);
    if (!view_->AddScriptMessageHandler("veltaris"))
        throw std::runtime_error("the page bridge could not be installed");
    view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [this](wxWebViewEvent& e) {
        // wx 3.2 on GTK leaves the handler name empty; "veltaris" is the only one added.
        if (!e.GetMessageHandler().empty() && utf8(e.GetMessageHandler()) != "veltaris") return;
        try {
            link_->on_message(utf8(e.GetString()), this);
        } catch (...) {
            // Nothing may escape into the event loop; a call that cannot be read is dropped.
        }
    });
    view_->Bind(wxEVT_WEBVIEW_NAVIGATING, &MainFrame::on_navigating, this);
    view_->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& e) { e.Veto(); });
    link_->attach(view_);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view_, 1, wxEXPAND);
    SetSizer(sizer);

    context.app.event_sink = [link = link_](const std::string& name, const Json& payload) { link->event(name, payload); };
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

void MainFrame::on_close(wxCloseEvent& event) {
    link_->close();
    event.Skip();
}

}  // namespace veltaris::shell
