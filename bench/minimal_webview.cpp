// The yardstick for the launcher's start-up benchmark (bench/startup.sh): the least a
// wxWebView program does to show a page from memory and answer its first message. It
// records the moment of that answer in $BENCH_REPLY_LOG, as the launcher does for its first
// auth_state.
#include <wx/app.h>
#include <wx/filesys.h>
#include <wx/frame.h>
#include <wx/mstream.h>
#include <wx/webview.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The script path resolves against the page's own address, so it comes back to the handler as a
// second request. `defer` runs it after parsing, when the `root` element exists.
const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title>"
    "<script src=\"/main.js\" defer></script></head><body><div id=\"root\">...</div></body></html>";
// Defines `answer` before posting, so the reply always finds a function to call.
const char* kScript =
    "window.answer = function (text) { document.getElementById('root').textContent = text; };"
    "window.webkit.messageHandlers.bench.postMessage(JSON.stringify({id: 1, cmd: 'hello'}));";

class Handler : public wxWebViewHandler {
public:
    Handler() : wxWebViewHandler("bench") {}
    wxFSFile* GetFile(const wxString& uri) override {
        bool script = uri.EndsWith("/main.js");
        const char* body = script ? kScript : kPage;
        // The stream reads the constant in place without copying, which holds because the text
        // lives as long as the program. The wxFSFile takes ownership of the stream.
        auto* stream = new wxMemoryInputStream(body, std::char_traits<char>::length(body));
        return new wxFSFile(stream, uri, script ? "text/javascript" : "text/html", wxEmptyString, wxDateTime::Now());
    }
};

class Frame : public wxFrame {
public:
    Frame() : wxFrame(nullptr, wxID_ANY, "minimal") {
        SetClientSize(920, 640);
        // New only makes the object; Create builds the native control. The scheme handler is
        // registered in between, so it is known before anything loads.
        view_ = wxWebView::New(wxWebViewBackendDefault);
        view_->RegisterHandler(wxSharedPtr<wxWebViewHandler>(new Handler()));
        view_->Create(this, wxID_ANY, "about:blank");
        view_->AddScriptMessageHandler("bench");
        view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [this](wxWebViewEvent&) {
            // Does not wait for the script, so the time below marks the sending of the answer, not
            // the changed text on screen.
            view_->RunScriptAsync("window.answer('hello')");
            if (const char* log = std::getenv("BENCH_REPLY_LOG")) {
                // Wall-clock time, since a steady clock's readings have no fixed epoch to compare
                // with times taken elsewhere.
                auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
                if (FILE* f = std::fopen(log, "w")) {
                    std::fprintf(f, "{\"realtime_ns\":%lld}\n", static_cast<long long>(now));
                    std::fclose(f);
                }
            }
        });
        // Loaded last, once the message channel and its event binding are ready for the page's
        // first message.
        view_->LoadURL("bench://app/index.html");
    }

private:
    wxWebView* view_ = nullptr;
};

class App : public wxApp {
public:
    bool OnInit() override {
        (new Frame())->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(App);
