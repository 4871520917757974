#include "bridge/dispatcher.h"

namespace veltaris {

// Account commands: sign_in, sign_up, sign_out, reset_password, switch_account,
// remove_account, auth_state.
void register_account_commands(Dispatcher&) {}

}  // namespace veltaris
