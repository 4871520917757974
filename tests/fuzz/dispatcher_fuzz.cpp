// The page's messages as the window reads them, handed to the command dispatcher. The
// commands are stand-ins that read their arguments exactly as the launcher's commands
// do and then only echo them, so nothing signs in, downloads or starts. Properties: no
// crash, every recognised call is answered exactly once, names the launcher does not
// know are never answered by the dispatcher, and every answer becomes a reply script.
#include "app/app.h"
#include "bridge/dispatcher.h"
#include "fuzz_support.h"
#include "host/messages.h"
#include "host/services.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <variant>
#include <vector>

namespace {

using namespace veltaris;

// Each command's arguments, read in the order its handler reads them.
struct StandIn {
    const char* name;
    bool async;
    // A plain function pointer: each reader pulls its arguments out of Args and returns them as
    // the JSON answer, so the handlers registered below need to hold nothing but this pointer.
    Json (*read)(const Args&);
};

Json none(const Args&) { return Json::object(); }
// Separate statements fix the order of the reads: email, then password, then remember.
Json email_password_remember(const Args& a) {
    Json out = Json::object();
    out["email"] = a.text("email");
    out["password"] = a.text("password");
    out["remember"] = a.flag("remember");
    return out;
}
Json email(const Args& a) { return Json{{"email", a.text("email")}}; }
Json email_optional_password(const Args& a) {
    Json out = Json::object();
    out["email"] = a.text("email");
    auto password = a.opt_text("password");
    // An absent password is echoed as null, so it stays distinct from one given as an empty
    // string.
    out["password"] = password ? Json(*password) : Json(nullptr);
    return out;
}
Json simulator(const Args& a) { return Json{{"simulator", std::string(to_string(a.simulator()))}}; }
Json parent_simulator(const Args& a) {
    Json out = Json::object();
    out["parent"] = a.text("parent");
    out["simulator"] = std::string(to_string(a.simulator()));
    return out;
}
Json limit(const Args& a) {
    // The limit is read as optional text, not as a number; when it is absent the echo holds null.
    auto value = a.opt_text("limit");
    return Json{{"limit", value ? Json(*value) : Json(nullptr)}};
}
Json keep(const Args& a) { return Json{{"keep", a.flag("keep")}}; }
Json options_simulator(const Args& a) {
    Json out = Json::object();
    out["options"] = a.text("options");
    out["simulator"] = std::string(to_string(a.simulator()));
    return out;
}

// The names must equal the launcher's set, which is checked at start-up. That check compares names
// only, so the async flag and the reader of each row have to be kept in step with the real handler
// by hand.
const std::vector<StandIn> kStandIns{
    {"sign_in", true, email_password_remember},
    {"sign_up", true, email_password_remember},
    {"sign_out", true, none},
    {"reset_password", true, email},
    {"switch_account", true, email_optional_password},
    {"remove_account", true, email},
    {"auth_state", false, none},
    {"get_manifest", true, simulator},
    {"install_update", true, simulator},
    {"set_install_location", false, parent_simulator},
    {"launch_game", true, simulator},
    {"check_session", true, none},
    {"discard_download", true, simulator},
    {"uninstall_game", true, simulator},
    {"move_game", true, parent_simulator},
    {"get_settings", false, none},
    {"set_download_limit", false, limit},
    {"set_launch_options", false, options_simulator},
    {"set_keep_download", true, keep},
    {"update_size", true, simulator},
    {"cancel_install", false, none},
    {"launcher_version", false, none},
    {"verify_files", true, simulator},
    {"repair_files", true, simulator},
};

// Declaration order matters: App is built on the Runtime and both dispatchers on the App, and
// globals are destroyed in reverse order, so the dispatchers go first and the Runtime last.
std::unique_ptr<Runtime> runtime;
std::unique_ptr<App> app;
std::unique_ptr<Dispatcher> launcher;  // the real table: names only, never dispatched to
std::unique_ptr<Dispatcher> stand_ins;

// Builds the script for a success or a failure alike and checks its fixed opening, which tests
// that window.__veltaris exists before calling reply on it.
void check_script(const Json& id, const CommandResult& result) {
    std::string script = reply_script(id, result);
    FUZZ_CHECK(script.starts_with("window.__veltaris&&window.__veltaris.reply("), script);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    runtime = std::make_unique<Runtime>(2);
    app = std::make_unique<App>(Endpoints{}, *runtime);
    // Both folder lookups return an error, so code that asks this App for them gets a failure and
    // no real folder.
    app->config_dir = []() -> PathResult { return std::unexpected(std::string("no settings folder in this test")); };
    app->data_dir = []() -> PathResult { return std::unexpected(std::string("no data folder in this test")); };
    launcher = std::make_unique<Dispatcher>(*app);
    register_commands(*launcher);
    stand_ins = std::make_unique<Dispatcher>(*app);
    for (const auto& s : kStandIns) {
        // Copied out of the row so that the handler captures the pointer itself, not a reference
        // to the loop's element.
        auto read = s.read;
        if (s.async) {
            // Args is taken by value so that it lives in the coroutine's own frame. The captured
            // pointer stays in the closure, which must outlive the coroutine.
            stand_ins->add_async(s.name, [read](App&, Args a) -> awaitable<CommandResult> { co_return read(a); });
        } else {
            stand_ins->add_sync(s.name, [read](App&, const Args& a) -> CommandResult { return read(a); });
        }
    }
    // A command added to the launcher needs its stand-in here.
    if (launcher->names() != stand_ins->names()) {
        std::string listed;
        for (const auto& n : launcher->names()) listed += n + " ";
        veltaris::fuzz::fail("the stand-ins do not match the launcher's commands", listed);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = parse_message(fuzz::text(data, size));
    if (auto* bad = std::get_if<BadMessage>(&message)) {
        FUZZ_CHECK(!bad->reason.empty(), "a refusal without a reason");
        // Without an id there is no call to reply to, so only the reason is checked.
        if (bad->id) check_script(*bad->id, std::unexpected(bad->reason));
        return 0;
    }
    if (auto* op = std::get_if<ShellMessage>(&message)) {
        // A permitted operation is not carried out here; only the refusal of one that is not
        // permitted becomes a reply.
        if (!is_permitted(op->op)) check_script(op->id, std::unexpected(not_permitted(op->op)));
        return 0;
    }
    auto& call = std::get<InvokeMessage>(message);
    // The counter and the promise are shared with the callback by value, so an answer that comes
    // late or from another thread still finds them alive.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto settled = answer->get_future();
    bool found = stand_ins->dispatch(call.cmd, call.args, [answers, answer](CommandResult r) {
        // fetch_add returns the old count: the first answer sees 0 and fulfils the promise, a
        // second sees 1 and is only counted, since setting a promise twice would throw.
        if (answers->fetch_add(1) == 0) answer->set_value(std::move(r));
    });
    FUZZ_CHECK(found == launcher->has(call.cmd), call.cmd);
    if (!found) {
        FUZZ_CHECK(answers->load() == 0, "an unknown command was answered");
        check_script(call.id, std::unexpected(Dispatcher::not_found_error(call.cmd)));
        return 0;
    }
    // The wait is bounded so that a lost answer is reported as a failure instead of hanging the
    // run.
    if (settled.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        fuzz::fail("a recognised call was never answered", call.cmd);
    CommandResult result = settled.get();
    if (!result) FUZZ_CHECK(!result.error().empty(), "an empty failure sentence");
    check_script(call.id, result);
    // The count is raised before the promise is set, so it is at least 1 by now; 2 means the
    // callback ran again.
    FUZZ_CHECK(answers->load() == 1, "a call was answered more than once");
    return 0;
}
