#include "bridge/dispatcher.h"

namespace veltaris {

void register_commands(Dispatcher& d) {
    register_account_commands(d);
    register_content_commands(d);
    register_launch_commands(d);
}

}  // namespace veltaris
