// WebKitGTK, reached through the symbols of the library wxWebView already loaded (wx
// does not export the GTK web view's C interface).
#include "shell/webview_native.h"

#include <dlfcn.h>
#include <glob.h>

#include <cstdlib>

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

}  // namespace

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
