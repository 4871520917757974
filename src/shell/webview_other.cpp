// Engines without a hook of our own: wx's script call and message handler, and the window's
// background alone.
#include "shell/webview_native.h"

#include <utility>

namespace veltaris::shell::webview {

void prepare_engine() {}

bool add_message_handler(wxWebView* view, const std::string& name, std::function<void(const std::string&)> receive) {
    if (!view->AddScriptMessageHandler(wxString::FromUTF8(name))) return false;
    view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [name, receive = std::move(receive)](wxWebViewEvent& e) {
        // Some ports of wx leave the handler name empty.
        auto handler = e.GetMessageHandler().utf8_str();
        if (handler.length() != 0 && std::string(handler.data(), handler.length()) != name) return;
        auto text = e.GetString().utf8_str();
        receive(std::string(text.data(), text.length()));
    });
    return true;
}

void run_script(wxWebView* view, const std::string& script) { view->RunScriptAsync(wxString::FromUTF8(script)); }

void paint_background(wxWebView* view, unsigned char red, unsigned char green, unsigned char blue) {
    view->SetBackgroundColour(wxColour(red, green, blue));
}

}  // namespace veltaris::shell::webview
