// The authentication service's replies as the launcher handles them: decoding, the
// refusal sentence, and recording a session from a successful reply (live session and
// remembered account in a settings folder of its own).
//
// Input: one byte choosing the status, one byte of flags (bit 0: remember the account;
// bit 1: a reply to a sign-up request), then the reply body.
#include "app/app.h"
#include "auth/client.h"
#include "auth/session.h"
#include "fuzz_support.h"
#include "settings/config.h"

#include <array>
#include <memory>

namespace {

using namespace veltaris;

constexpr std::array<std::uint16_t, 10> kStatuses{200, 201, 204, 301, 400, 401, 403, 422, 429, 500};

std::unique_ptr<fuzz::ScratchDir> scratch;
std::unique_ptr<Runtime> runtime;
std::unique_ptr<App> app;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = std::make_unique<fuzz::ScratchDir>("auth");
    runtime = std::make_unique<Runtime>(2);
    app = std::make_unique<App>(Endpoints{}, *runtime);
    auto dir = scratch->path();
    app->config_dir = [dir]() -> PathResult { return dir / "config"; };
    app->data_dir = [dir]() -> PathResult { return dir / "data"; };
    app->clock = [] { return std::uint64_t{1'765'843'200}; };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint16_t status = kStatuses[data[0] % kStatuses.size()];
    bool remember = data[1] & 1;
    bool sign_up = data[1] & 2;
    auto body = fuzz::text(data + 2, size - 2);

    // Trimming the typed address: a piece of the text, and trimming twice changes nothing.
    std::string trimmed = trim_white_space(body);
    FUZZ_CHECK(body.find(trimmed) != std::string_view::npos, "trimming made new text");
    FUZZ_CHECK(trim_white_space(trimmed) == trimmed, "trimming is not finished after one pass");

    auto reply = http::decode_json(body);
    if (!reply) {
        FUZZ_CHECK(reply.error().starts_with("error decoding response body: "), reply.error());
        return 0;
    }
    if (status >= 300) {
        // The sentence is the first present member of the three when it is a string (the
        // service's own words, even an empty one), else the status sentence.
        const Json* first = nullptr;
        if (reply->is_object()) {
            for (const char* key : {"error_description", "msg", "error"}) {
                auto it = reply->find(key);
                if (it != reply->end()) {
                    first = &*it;
                    break;
                }
            }
        }
        auto sentence = auth_error(*reply, status);
        if (first && first->is_string()) {
            FUZZ_CHECK(sentence == first->get<std::string>(), "the refusal is not the service's own words");
        } else {
            FUZZ_CHECK(sentence == "Authentication failed (" + std::to_string(status) + ").",
                       "a refusal without the service's words is not the status sentence");
        }
        return 0;
    }
    // A sign-up reply without a session asks the pilot to confirm the address first.
    if (sign_up && (!reply->is_object() || !reply->contains("access_token"))) return 0;

    {
        std::lock_guard lock(app->sessions.mutex);
        app->sessions.slot.reset();
    }
    std::error_code ec;
    std::filesystem::remove(scratch->path() / "config" / "config.json", ec);

    const std::string fallback = "pilot@example.com";
    auto recorded = block_on(*runtime, apply_session(*app, *reply, remember, fallback));
    auto token = session_access_token(*reply);
    if (!recorded) {
        FUZZ_CHECK(!recorded.error().empty(), "a refusal without a sentence");
        return 0;
    }
    FUZZ_CHECK(token.has_value(), "a session recorded without an access token");
    auto live = app->sessions.copy();
    FUZZ_CHECK(live && live->email == *recorded && live->access_token == *token, "the live session is not the reply's");
    Config config = read_config(*app);
    auto account = active_account(config);
    FUZZ_CHECK(account && account->email == *recorded, "the account was not recorded as active");
    FUZZ_CHECK(account->remember == remember, "the remember choice was not kept");
    if (!remember) FUZZ_CHECK(!account->refresh_token, "a refresh token was stored for an account not remembered");
    return 0;
}
