// Which certificate authorities the HTTP client trusts: the platform's own.
#pragma once

namespace veltaris::platform {

struct TlsTrust {
    // Bits for libcurl's CURLOPT_SSL_OPTIONS; 0 for none.
    long ssl_options = 0;
    // The system's CA bundle for CURLOPT_CAINFO, or null where libcurl's own default is the
    // system's.
    const char* ca_file = nullptr;
};

TlsTrust tls_trust();

}  // namespace veltaris::platform
