// wx's portable calls, for every engine: where the engine has no faster hook of its own,
// and as the fallback where its own calls are not found.
#include "shell/webview_native.h"

#include <utility>

namespace veltaris::shell::webview {

bool add_message_handler_through_wx(wxWebView* view, const std::string& name,
                                    std::function<void(const std::string&)> receive) {
    if (!view->AddScriptMessageHandler(wxString::FromUTF8(name))) return false;
    view->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [name, receive = std::move(receive)](wxWebViewEvent& e) {
        // Some ports of wx (3.2 on GTK) leave the handler name empty.
        auto handler = e.GetMessageHandler().utf8_str();
        if (handler.length() != 0 && std::string(handler.data(), handler.length()) != name) return;
        auto text = e.GetString().utf8_str();
        receive(std::string(text.data(), text.length()));
    });
    return true;
}

}  // namespace veltaris::shell::webview
