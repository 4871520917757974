// Linux: libcurl's OpenSSL build reads the distribution's CA bundle, which is the system's
// trust store there.
#include "platform/tls_trust.h"

namespace veltaris::platform {

TlsTrust tls_trust() { return {}; }

}  // namespace veltaris::platform
