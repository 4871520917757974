// WebKitGTK, reached through the symbols of the library wxWebView already loaded (wx
// does not export the GTK web view's C interface).
#include "shell/webview_native.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace veltaris::shell::webview {

namespace {

template <class Fn>
Fn webkit(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

// A GPU the engine can draw with shows up as a DRM render node.
bool has_render_node() {
    glob_t found{};
    const bool any = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

// The receiving end of one message handler, kept for as long as the view's content manager.
struct Receiver {
    std::function<void(const std::string&)> receive;
};

using GetJsValue = void* (*)(void*);
using IsString = int (*)(void*);
using ToString = char* (*)(void*);
using ToJson = char* (*)(void*, unsigned);
using Free = void (*)(void*);

// "script-message-received::<name>" of WebKitUserContentManager (the 4.0 and 4.1 interface:
// the message comes as a WebKitJavascriptResult).
void on_script_message(void* /*manager*/, void* js_result, void* data) {
    static const auto get_value = webkit<GetJsValue>("webkit_javascript_result_get_js_value");
    static const auto is_string = webkit<IsString>("jsc_value_is_string");
    static const auto to_string = webkit<ToString>("jsc_value_to_string");
    static const auto to_json = webkit<ToJson>("jsc_value_to_json");
    static const auto free_text = webkit<Free>("g_free");
    void* value = get_value(js_result);
    if (!value) return;
    // The page posts text; anything else is handed on as its JSON, for the reader to refuse.
    char* text = is_string(value) ? to_string(value) : to_json(value, 0);
    if (!text) return;
    std::string message(text);
    free_text(text);
    try {
        static_cast<Receiver*>(data)->receive(message);
    } catch (...) {
        // Nothing may unwind through the engine's signal.
    }
}

void forget_receiver(void* data, void* /*closure*/) { delete static_cast<Receiver*>(data); }

}  // namespace

bool add_message_handler(wxWebView* view, const std::string& name, std::function<void(const std::string&)> receive) {
    using GetManager = void* (*)(void*);
    using Register = int (*)(void*, const char*);
    using Connect = unsigned long (*)(void*, const char*, void (*)(), void*, void (*)(void*, void*), int);
    static const auto get_manager = webkit<GetManager>("webkit_web_view_get_user_content_manager");
    static const auto register_handler = webkit<Register>("webkit_user_content_manager_register_script_message_handler");
    static const auto connect = webkit<Connect>("g_signal_connect_data");
    const bool engine = get_manager && register_handler && connect && webkit<GetJsValue>("webkit_javascript_result_get_js_value") &&
                        webkit<IsString>("jsc_value_is_string") && webkit<ToString>("jsc_value_to_string") &&
                        webkit<ToJson>("jsc_value_to_json") && webkit<Free>("g_free");
    void* native = view->GetNativeBackend();
    void* manager = engine && native ? get_manager(native) : nullptr;
    // wx's own way where the engine's calls are not found.
    if (!manager) return add_message_handler_through_wx(view, name, std::move(receive));
    auto* receiver = new Receiver{std::move(receive)};
    const std::string signal = "script-message-received::" + name;
    if (connect(manager, signal.c_str(), reinterpret_cast<void (*)()>(&on_script_message), receiver, &forget_receiver, 0) == 0) {
        delete receiver;
        return false;
    }
    return register_handler(manager, name.c_str()) != 0;
}

void prepare_engine() {
    // WebKitGTK paints page content with Skia on the GPU. Without a GPU that GPU is Mesa's
    // software rasteriser, which compiles every shader Skia asks for through LLVM: some 80
    // programs for this page, about 45 MB of the web process and part of the start. There
    // the page is painted on the CPU instead and only the compositing stays on GL, which is
    // also how WKWebView draws on the Mac. A value the user set is kept.
    if (!has_render_node()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

void run_script(wxWebView* view, const std::string& script) {
    using Evaluate = void (*)(void*, const char*, long, const char*, const char*, void*, void*, void*);
    using RunJavascript = void (*)(void*, const char*, void*, void*, void*);
    static const auto evaluate = webkit<Evaluate>("webkit_web_view_evaluate_javascript");  // WebKitGTK 2.40+
    static const auto run_javascript = webkit<RunJavascript>("webkit_web_view_run_javascript");
    void* native = view->GetNativeBackend();
    if (native && evaluate) evaluate(native, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    else if (native && run_javascript) run_javascript(native, script.c_str(), nullptr, nullptr, nullptr);
    else view->RunScriptAsync(wxString::FromUTF8(script));
}

void paint_background(wxWebView* view, unsigned char red, unsigned char green, unsigned char blue) {
    struct Rgba {
        double red, green, blue, alpha;
    };
    using SetBackground = void (*)(void*, const Rgba*);
    static const auto set_background = webkit<SetBackground>("webkit_web_view_set_background_color");
    const Rgba colour{red / 255.0, green / 255.0, blue / 255.0, 1.0};
    if (void* native = view->GetNativeBackend(); native && set_background) set_background(native, &colour);
}

}  // namespace veltaris::shell::webview
