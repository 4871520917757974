#include "shell/run.h"

#include "platform/instance.h"
#include "platform/paths.h"
#include "shell/webview_native.h"
#include "shell/window.h"

#include <wx/app.h>
#include <wx/init.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace veltaris::shell {

namespace {

[[noreturn]] void fail_start(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

WindowOptions window_options(int argc, char** argv) {
    WindowOptions options;
    options.start_url = std::string(kPageOrigin) + "index.html";
#if VELTARIS_DEVELOPMENT
    bool dev = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--dev") == 0) dev = true;
    std::string dev_url;
    if (const char* env = std::getenv("VELTARIS_DEV_URL"); env && *env) {
        dev = true;
        std::string value = env;
        if (value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0) dev_url = value;
    }
    if (dev) {
        options.start_url = dev_url.empty() ? kDevServerUrl : dev_url;
        options.developer_tools = true;
    }
    if (const char* log = std::getenv("VELTARIS_TEST_REPLY_LOG"); log && *log) options.reply_log = log;
#else
    (void)argc;
    (void)argv;
#endif
    return options;
}

class LauncherApp : public wxApp {
public:
    LauncherApp(Context& context, WindowOptions options) : context_(context), options_(std::move(options)) {}

    // The base class would parse the command line and refuse our own options.
    bool OnInit() override {
        try {
            frame_ = new MainFrame(context_, options_);
            frame_->Show();
            frame_->Raise();
            return true;
        } catch (const std::exception& e) {
            error_ = e.what();
        } catch (...) {
            error_ = "unknown error";
        }
        return false;
    }

    // Nothing may escape into the event loop; a fault in one handler does not end the app.
    bool OnExceptionInMainLoop() override { return true; }

    const std::string& error() const { return error_; }

    // Another start of the launcher knocked: the window comes to the front (GUI thread).
    void bring_forward() {
        if (frame_ && !frame_->closing()) frame_->bring_forward();
    }
    bool closing() const { return frame_ && frame_->closing(); }

private:
    MainFrame* frame_ = nullptr;  // owned by wx
    Context& context_;
    WindowOptions options_;
    std::string error_;
};

// The context is large and built in one deep call, so it gets a thread with a generous stack.
struct ContextJob {
    std::unique_ptr<Context> context;
    std::string error;
};

void* build_context(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    try {
        job->context = std::make_unique<Context>(Endpoints::from_build());
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

// One window per user. Gives this start's listener for later starts; ends the process
// with status 0 when a launcher already runs (it has been asked to come to the front).
std::unique_ptr<platform::InstanceListener> claim_the_window() {
    auto folder = platform::runtime_dir(kIdentifier);
    if (!folder) return nullptr;  // no per-user folder: run without the check
    auto claim = platform::claim_instance(*folder, kPackageName);
    if (claim.other_answered) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return std::move(claim.listener);
}

void listen_for_later_starts(platform::InstanceListener* listener, LauncherApp* app) {
    if (!listener) return;
    std::thread([listener, app] {
        // `closing` is read off the GUI thread: a knock during the close may be turned down
        // a moment late or early; the later start then simply opens its own window.
        while (listener->wait_for_knock([app] { return !app->closing(); }))
            app->CallAfter([app] { app->bring_forward(); });
    }).detach();
}

}  // namespace

void run(int argc, char** argv) {
    webview::prepare_engine();
    WindowOptions options = window_options(argc, argv);
    auto instance = claim_the_window();

    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8 * 1024 * 1024) != 0 ||
        pthread_create(&thread, &attr, build_context, &job) != 0)
        fail_start("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.context)
        fail_start("error: the generated application context panicked during creation: " + job.error);
    // The page asks for a newer launcher as soon as it runs; the feed request starts now, so
    // that it overlaps the window's and the page's start instead of following them.
    job.context->services.begin_check();

    // Ownership passes to wx, which keeps the app object until the process ends.
    auto* app = new LauncherApp(*job.context, options);
    wxApp::SetInstance(app);
    if (!wxEntryStart(argc, argv)) fail_start("error while running application: could not open the display");
    if (!wxTheApp->CallOnInit())
        fail_start("error while running application: " +
                   (app->error().empty() ? std::string("the window could not be created") : app->error()));
    listen_for_later_starts(instance.get(), app);
    wxTheApp->OnRun();

    // The window has closed. Commands still running are abandoned with the process; no
    // destructor runs that could meet them half-way.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace veltaris::shell
