// Reading minisign public-key and signature files and checking a file against them with
// libsodium (Ed25519; BLAKE2b-512 for prehashed signatures). Every failure is a sentence.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltaris::updater {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED": signs BLAKE2b-512 of the file; "Ed": signs the file itself
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// `base64_text` is the base64 encoding of the whole file (white space ignored).
std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_text);
std::expected<MinisignSignature, std::string> parse_signature(std::string_view base64_text);

// The same checks on the file's text itself (not base64).
std::expected<MinisignKey, std::string> parse_public_key_file(std::string_view text);
std::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text);

// Checks, in this order, that the signature was made by `key`, that it covers the file's
// bytes, and that its trusted comment is the one that was signed.
std::expected<void, std::string> verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                             const std::filesystem::path& file);

}  // namespace veltaris::updater
