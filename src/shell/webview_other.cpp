// Engines without a hook of our own: wx's script call and message handler, and the window's
// background alone.
#include "shell/webview_native.h"

#include <utility>

namespace veltaris::shell::webview {

void prepare_engine() {}

bool add_message_handler(wxWebView* view, const std::string& name, std::function<void(const std::string&)> receive) {
    return add_message_handler_through_wx(view, name, std::move(receive));
}

void run_script(wxWebView* view, const std::string& script) { view->RunScriptAsync(wxString::FromUTF8(script)); }

void paint_background(wxWebView* view, unsigned char red, unsigned char green, unsigned char blue) {
    view->SetBackgroundColour(wxColour(red, green, blue));
}

}  // namespace veltaris::shell::webview
