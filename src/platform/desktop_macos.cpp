/*
 * Names the program that open_path starts on macOS.
 */
#include "platform/desktop_tools.h"

namespace veltaris::platform {

const char* const kDesktopOpener = "/usr/bin/open";

}  // namespace veltaris::platform
