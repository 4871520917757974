// What the window asks of the web view's own engine, beside what wxWebView offers: one
// file per engine (webview_linux.cpp for WebKitGTK, webview_macos.mm for WKWebView,
// webview_other.cpp elsewhere), chosen in CMake. What the window does with them is shared,
// so the window tests on Linux cover it for every engine.
#pragma once

#include <wx/webview.h>

#include <functional>
#include <string>

namespace veltaris::shell::webview {

// Settles what the engine reads from the environment when its processes start; called
// once, before any thread or web view exists.
void prepare_engine();

// Gives the page the message handler window.webkit.messageHandlers.<name>; `receive` gets
// the text of each message the page posts, on the GUI thread, for as long as the view
// lives. wx's AddScriptMessageHandler also runs a script in the page and waits for it,
// which holds the window's start until the engine's first process is up; the engine's own
// call does not wait. False when the handler could not be added.
bool add_message_handler(wxWebView* view, const std::string& name, std::function<void(const std::string&)> receive);
// The same through wx's AddScriptMessageHandler, on every engine.
bool add_message_handler_through_wx(wxWebView* view, const std::string& name,
                                    std::function<void(const std::string&)> receive);

// Runs `script` in the page. wx's RunScriptAsync wraps the code in eval(), which the
// page's content-security policy forbids, so the engine's own call is used where there is
// one.
void run_script(wxWebView* view, const std::string& script);

// Paints the web view in this colour until the page's first frame, so the window never
// flashes light grey at start.
void paint_background(wxWebView* view, unsigned char red, unsigned char green, unsigned char blue);

}  // namespace veltaris::shell::webview
