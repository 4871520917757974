// SHA-256 (OpenSSL EVP), fed incrementally or over a whole buffer, written as lowercase hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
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

// Feeds `sha` what the open file `fd` holds from its first byte on, at most `limit` bytes,
// read in 1 MiB blocks (by offset: the file position is left alone); `on_block` sees each
// block's length. Gives the number of bytes fed (fewer than `limit` when the file ends
// first), or the OS description of a failed read.
std::expected<std::uint64_t, std::string> digest_fd(int fd, Sha256& sha,
                                                    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                                                    const std::function<void(std::size_t)>& on_block = {});
std::string to_hex(const unsigned char* bytes, std::size_t n);

}  // namespace veltaris::platform
