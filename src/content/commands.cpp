#include "bridge/dispatcher.h"

namespace veltaris {

// Content commands: get_manifest, install_update, set_install_location.
void register_content_commands(Dispatcher&) {}

}  // namespace veltaris
