// SHA-256 (OpenSSL EVP), fed incrementally or over a whole buffer, written as lowercase hex.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace veltaris::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // 64 lowercase hexadecimal characters; the object is spent afterwards.
    std::string hex();

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

std::string sha256_hex(std::string_view bytes);
std::string to_hex(const unsigned char* bytes, std::size_t n);

}  // namespace veltaris::platform
