// The desktop's tools on this platform (desktop_linux.cpp, desktop_macos.cpp).
#pragma once

namespace veltaris::platform {

extern const char* const kDesktopOpener;

}  // namespace veltaris::platform
