// x11_stack cover: maps a plain window over the whole screen, raises it, prints its id
//                  and keeps it until the process is ended.
// x11_stack above A B: exit status 0 when window A is stacked above window B.
// With no window manager on the test display, the root's children are the top-level
// windows, in stacking order from the bottom.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int cover(Display* display) {
    int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, DisplayWidth(display, screen),
                                        DisplayHeight(display, screen), 0, BlackPixel(display, screen),
                                        BlackPixel(display, screen));
    XMapRaised(display, window);
    XSync(display, False);
    std::printf("0x%lx\n", window);
    std::fflush(stdout);
    for (;;) pause();
}

int above(Display* display, Window a, Window b) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 2;
    int a_at = -1, b_at = -1;
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] == a) a_at = static_cast<int>(i);
        if (children[i] == b) b_at = static_cast<int>(i);
    }
    if (children) XFree(children);
    if (a_at < 0 || b_at < 0) {
        std::fprintf(stderr, "x11_stack: window not found among the top-level windows\n");
        return 2;
    }
    return a_at > b_at ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x11_stack: cannot open the display\n");
        return 2;
    }
    int status = 2;
    if (argc == 2 && std::strcmp(argv[1], "cover") == 0) status = cover(display);
    else if (argc == 4 && std::strcmp(argv[1], "above") == 0)
        status = above(display, std::strtoul(argv[2], nullptr, 0), std::strtoul(argv[3], nullptr, 0));
    else std::fprintf(stderr, "usage: x11_stack cover | x11_stack above A B\n");
    XCloseDisplay(display);
    return status;
}
