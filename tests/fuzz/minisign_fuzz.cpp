// minisign public keys and signatures as the update feed and the build hand them over:
// every reader fails with a sentence instead of crashing, and a signature the checker
// accepts really is one by the trusted key over the file and the trusted comment.
//
// The first byte picks the reader; the rest is its input. For the check, the input is
// the signature file's text, a NUL byte, and the signed file's bytes; the key is the
// fixture key below, whose signatures seed the corpus.
#include "fuzz_support.h"
#include "updater/minisign.h"

#include <sodium.h>

#include <memory>

namespace {

using namespace veltaris;

// Public half of a key pair made for these fixtures only (its secret was not kept).
constexpr std::string_view kFixtureKey =
    "untrusted comment: minisign public key BB4BD04B2F2BFB62\n"
    "RWRi+ysvS9BLu/d+/EhYHOW4gmJ2zOVgxFol3uvNlVneMfRKXOZ7rB1O\n";

std::unique_ptr<fuzz::ScratchDir> scratch;
updater::MinisignKey key;

// minisign's own rule, written out independently of the checker under test.
bool really_signed(const updater::MinisignSignature& sig, std::string_view file) {
    if (sig.key_id != key.key_id) return false;
    std::string message(file);
    unsigned char digest[crypto_generichash_BYTES_MAX];
    if (sig.prehashed) {
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                           nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.public_key.data()) != 0)
        return false;
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    return crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                       global.size(), key.public_key.data()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) fuzz::fail("libsodium could not start");
    auto parsed = updater::parse_public_key_file(kFixtureKey);
    if (!parsed) fuzz::fail("the fixture key does not read", parsed.error());
    key = *parsed;
    scratch = std::make_unique<fuzz::ScratchDir>("minisign");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto input = fuzz::text(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0: {
        auto k = updater::parse_public_key(input);
        if (!k) FUZZ_CHECK(!k.error().empty(), "a refusal without a sentence");
        break;
    }
    case 1: {
        auto k = updater::parse_public_key_file(input);
        if (!k) FUZZ_CHECK(!k.error().empty(), "a refusal without a sentence");
        break;
    }
    case 2: {
        auto s = updater::parse_signature(input);
        if (!s) FUZZ_CHECK(!s.error().empty(), "a refusal without a sentence");
        break;
    }
    case 3: {
        auto s = updater::parse_signature_file(input);
        if (!s) FUZZ_CHECK(!s.error().empty(), "a refusal without a sentence");
        break;
    }
    default: {
        auto nul = input.find('\0');
        auto sig_text = input.substr(0, nul);
        auto file = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
        auto sig = updater::parse_signature_file(sig_text);
        if (!sig) break;
        auto path = scratch->path() / "update.tar.gz";
        fuzz::write_bytes(path, file);
        auto verified = updater::verify_file(key, *sig, path);
        bool genuine = really_signed(*sig, file);
        FUZZ_CHECK(!verified || genuine, "accepted a signature the key did not make");
        FUZZ_CHECK(verified || genuine == false, "refused a genuine signature: " + verified.error());
        if (!verified) FUZZ_CHECK(!verified.error().empty(), "a refusal without a sentence");
        break;
    }
    }
    return 0;
}
