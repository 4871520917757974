// macOS: the launcher bundles a libcurl built with OpenSSL, whose built-in CA file is a
// path on the build machine that a pilot's Mac does not have. The system's root
// certificates, which macOS keeps current with its updates, are at /etc/ssl/cert.pem; a
// libcurl that can ask the system's trust settings directly (the native-store option) does
// so as well, and others ignore the option.
#include "platform/tls_trust.h"

#include <curl/curl.h>
#include <unistd.h>

// Older curl headers lack the name; the bit is part of libcurl's stable interface.
#ifndef CURLSSLOPT_NATIVE_CA
#define CURLSSLOPT_NATIVE_CA (1 << 4)
#endif

namespace veltaris::platform {

TlsTrust tls_trust() {
    static constexpr const char* kSystemRoots = "/etc/ssl/cert.pem";
    // Should a macOS release ever drop the file, libcurl's own default is still better
    // than a CA file that cannot be opened (every request would fail).
    static const bool present = ::access(kSystemRoots, R_OK) == 0;
    return {CURLSSLOPT_NATIVE_CA, present ? kSystemRoots : nullptr};
}

}  // namespace veltaris::platform
