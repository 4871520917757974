/*
 * Computes SHA-256 digests through OpenSSL and writes them as hex. Each hasher owns one digest
 * context, which update feeds in call order and hex finalizes. A null context, left by a failed
 * setup or a move, makes update do nothing and hex return an empty string. digest_fd only feeds
 * the caller's hasher, so the caller still has to call hex.
 */
#include "platform/sha256.h"

#include "platform/files.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace veltaris::platform {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // Without this check a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (ctx_) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return {};
    return to_hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

std::expected<std::uint64_t, std::string> digest_fd(int fd, Sha256& sha, std::uint64_t limit,
                                                    const std::function<void(std::size_t)>& on_block) {
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t at = 0;
    while (at < limit) {
        // Compared in 64 bits before narrowing; with a limit of 1048586, a full first block leaves
        // 10 bytes to ask for.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - at));
        ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
        if (got < 0) {
            // The offset has not moved, so the retry reads the same block.
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (got == 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        at += static_cast<std::uint64_t>(got);
        if (on_block) on_block(static_cast<std::size_t>(got));
    }
    return at;
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High four bits first: 0xa7 becomes "a7".
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
}

}  // namespace veltaris::platform
