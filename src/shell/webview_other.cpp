// Engines without a hook of our own: wx's script call, and the window's background alone.
#include "shell/webview_native.h"

namespace veltaris::shell::webview {

void prepare_engine() {}

void run_script(wxWebView* view, const std::string& script) { view->RunScriptAsync(wxString::FromUTF8(script)); }

void paint_background(wxWebView* view, unsigned char red, unsigned char green, unsigned char blue) {
    view->SetBackgroundColour(wxColour(red, green, blue));
}

}  // namespace veltaris::shell::webview
