// WKWebView, reached through the view wx hands out (GetNativeBackend() is the WKWebView).
// Two calls of wx's are replaced: RunScriptAsync wraps every script in eval(), which the
// page's content-security policy refuses, and AddScriptMessageHandler also runs a script
// through that same eval and spins the event loop until it is answered. Everything else
// is wx's, as on every engine. Built with ARC.
#include "shell/webview_native.h"

#import <Foundation/Foundation.h>
#import <WebKit/WebKit.h>

#include <functional>
#include <string>
#include <utility>

// Receives the page's window.webkit.messageHandlers.<name>.postMessage(...) on the main
// thread. The user content controller keeps it (and so `receive`) for the life of the view.
@interface VeltarisMessageReceiver : NSObject <WKScriptMessageHandler>
- (instancetype)initWithReceiver:(std::function<void(const std::string&)>)receive;
@end

@implementation VeltarisMessageReceiver {
    std::function<void(const std::string&)> _receive;
}

- (instancetype)initWithReceiver:(std::function<void(const std::string&)>)receive {
    if ((self = [super init])) _receive = std::move(receive);
    return self;
}

- (void)userContentController:(WKUserContentController*)controller didReceiveScriptMessage:(WKScriptMessage*)message {
    (void)controller;
    // The page posts text; anything else is handed on as its JSON (or as nothing), for the
    // reader to refuse.
    NSString* text = nil;
    id body = message.body;
    if ([body isKindOfClass:[NSString class]]) {
        text = body;
    } else if (body && [NSJSONSerialization isValidJSONObject:body]) {
        NSData* json = [NSJSONSerialization dataWithJSONObject:body options:0 error:nil];
        if (json) text = [[NSString alloc] initWithData:json encoding:NSUTF8StringEncoding];
    }
    const char* utf8 = text ? [text UTF8String] : "";
    try {
        _receive(std::string(utf8 ? utf8 : ""));
    } catch (...) {
        // Nothing may unwind into WebKit.
    }
}
@end

namespace veltaris::shell::webview {

namespace {

WKWebView* engine_view(wxWebView* view) {
    id native = (__bridge id)view->GetNativeBackend();
    return [native isKindOfClass:[WKWebView class]] ? (WKWebView*)native : nil;
}

}  // namespace

void prepare_engine() {}

bool add_message_handler(wxWebView* view, const std::string& name, std::function<void(const std::string&)> receive) {
    WKWebView* web = engine_view(view);
    if (!web) return add_message_handler_through_wx(view, name, std::move(receive));
    // WebKit asks for a non-empty name, unique within the controller.
    NSString* handler = name.empty() ? nil : [NSString stringWithUTF8String:name.c_str()];
    if (!handler) return false;
    WKUserContentController* controller = web.configuration.userContentController;
    // A second handler of the same name raises NSInvalidArgumentException: say no instead.
    @try {
        [controller addScriptMessageHandler:[[VeltarisMessageReceiver alloc] initWithReceiver:std::move(receive)]
                                       name:handler];
    } @catch (NSException*) {
        return false;
    }
    return true;
}

void run_script(wxWebView* view, const std::string& script) {
    WKWebView* web = engine_view(view);
    if (!web) {
        view->RunScriptAsync(wxString::FromUTF8(script));
        return;
    }
    // Our scripts are UTF-8 (JSON made here); anything else could not run either way.
    NSString* code = [NSString stringWithUTF8String:script.c_str()];
    if (!code) return;
    // Not eval(): the script runs as the page's own, so the page's policy allows it. No
    // result is wanted (a script whose value cannot cross to native code only makes the
    // unread completion report an error).
    [web evaluateJavaScript:code completionHandler:nil];
}

void paint_background(wxWebView* view, unsigned char red, unsigned char green, unsigned char blue) {
    view->SetBackgroundColour(wxColour(red, green, blue));
}

}  // namespace veltaris::shell::webview
