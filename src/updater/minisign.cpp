/*
 * Turns minisign key and signature text into fixed-size records and checks a file against them
 * with libsodium. The base64 entry points decode the outer layer and pass the result to the text
 * parsers, which split it into lines, decode the inner base64 and copy fields from fixed offsets.
 * verify_file takes both records and stops at the first check that fails. Errors travel back as
 * the text in std::expected; the state kept between calls is whether libsodium started.
 */
#include "updater/minisign.h"

#include "platform/files.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace veltaris::updater {
namespace {

// sodium_init returns 0 on the first success, 1 when it was already initialised and -1 on failure,
// so anything from 0 up counts. call_once makes concurrent callers wait for that one result; a
// failure is remembered and not retried.
bool sodium_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    return ok;
}

std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 leave room for an incomplete last group:
    // 56 characters get 45 bytes for the 42 they decode to.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success. Without this test "QUJD!x" would pass as "ABC".
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

// The file's lines without their line ends; empty lines at the end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. Blank lines in the middle are kept, so
    // they count in the callers' exact line checks.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space belongs to the prefix: what follows it is exactly the text that was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

// Releases the descriptor and the mapping on every return path. A failed mmap yields MAP_FAILED
// rather than null, so both are ruled out before munmap.
struct Mapped {
    int fd = -1;
    void* data = nullptr;
    std::size_t size = 0;
    ~Mapped() {
        if (data && data != MAP_FAILED) munmap(data, size);
        if (fd >= 0) close(fd);
    }
};

// Reads the file once: BLAKE2b-512 for prehashed signatures, the whole content (mapped)
// for legacy ones.
std::expected<bool, std::string> check_file_signature(const MinisignKey& key, const MinisignSignature& sig,
                                                      const std::filesystem::path& file) {
    Mapped m;
    m.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.fd < 0) return std::unexpected(platform::os_error(errno));
    struct stat st{};
    if (fstat(m.fd, &st) != 0) return std::unexpected(platform::os_error(errno));
    m.size = static_cast<std::size_t>(st.st_size);

    if (sig.prehashed) {
        crypto_generichash_state state;
        // No key, and the longest digest, 64 bytes; crypto_generichash_final below must ask for
        // the same length.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> buf(1 << 16);
        while (true) {
            ssize_t n = ::read(m.fd, buf.data(), buf.size());
            if (n < 0) {
                // A signal arrived before any data was read; the file position has not moved, so
                // the read is simply repeated.
                if (errno == EINTR) continue;
                return std::unexpected(platform::os_error(errno));
            }
            if (n == 0) break;
            crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
        }
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        // False means the signature does not match; the error side is kept for files that cannot
        // be read.
        return crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.public_key.data()) == 0;
    }

    // mmap refuses a length of zero, so an empty file is checked as zero bytes at a valid address.
    static const unsigned char empty = 0;
    const unsigned char* bytes = &empty;
    if (m.size > 0) {
        // The verify call wants the message in one contiguous piece; mapping provides that without
        // a heap copy of the file.
        m.data = mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, m.fd, 0);
        if (m.data == MAP_FAILED) return std::unexpected(platform::os_error(errno));
        bytes = static_cast<const unsigned char*>(m.data);
    }
    return crypto_sign_verify_detached(sig.signature.data(), bytes, m.size, key.public_key.data()) == 0;
}

}  // namespace

std::expected<MinisignKey, std::string> parse_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("it is not a minisign public-key file"));
    auto raw = decode_base64(lines[1]);
    // Two bytes of algorithm, eight of key id, 32 of key: 42 in all. The exact size keeps the
    // copies from offsets 2 and 10 in bounds.
    if (!raw || raw->size() != 2 + 8 + 32) return std::unexpected(std::string("its key line is malformed"));
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("it names an unsupported key algorithm"));
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<MinisignSignature, std::string> parse_signature_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("it is not a minisign signature file"));
    auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 2 + 8 + 64) return std::unexpected(std::string("its signature line is malformed"));
    MinisignSignature sig;
    // The tags differ only in the case of the second letter, and the choice decides how
    // check_file_signature reads the file.
    if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0) sig.prehashed = false;
    else return std::unexpected(std::string("it names an unsupported signature algorithm"));
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // Kept byte for byte, because verify_file feeds it into the signed message; trimming spaces
    // here would make a genuine signature fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(std::string("its global signature line is malformed"));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

std::expected<MinisignKey, std::string> parse_public_key(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    // Empty input decodes successfully to nothing, hence the separate test.
    if (!text || text->empty()) return std::unexpected(std::string("it is not base64 text"));
    return parse_public_key_file(*text);
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view base64_text) {
    auto text = decode_base64(base64_text);
    if (!text || text->empty()) return std::unexpected(std::string("it is not base64 text"));
    return parse_signature_file(*text);
}

std::expected<void, std::string> verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                             const std::filesystem::path& file) {
    if (!sodium_ready()) return std::unexpected(std::string("The signature checker could not be started."));
    // The id is just a label stored beside the key. Comparing it first gives a precise message
    // before the file is read; the proof comes from the signature checks below.
    if (sig.key_id != key.key_id)
        return std::unexpected(std::string("The launcher update is signed with a key this launcher does not trust."));

    auto file_ok = check_file_signature(key, sig, file);
    if (!file_ok) return std::unexpected("Could not read the downloaded launcher update: " + file_ok.error());
    if (!*file_ok)
        return std::unexpected(std::string("The downloaded launcher update does not match its signature."));

    // The second signature covers the 64 raw signature bytes followed directly by the comment, so
    // a 10-byte comment makes a 74-byte message. This ties the comment to this one signature.
    std::vector<unsigned char> signed_text(sig.signature.begin(), sig.signature.end());
    signed_text.insert(signed_text.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), signed_text.data(), signed_text.size(),
                                    key.public_key.data()) != 0)
        return std::unexpected(std::string("The launcher update's signature has an altered trusted comment."));
    return {};
}

}  // namespace veltaris::updater
