/*
 * Carries a launcher update from the feed to the swapped folder. `check` asks the feed, has
 * `read_feed_reply` judge the answer and keeps the result in `last_offer_`; `download_and_install`
 * takes that offer, or checks first when there is none, and hands it to `install`, which
 * downloads, verifies, unpacks and swaps in that order. `mutex_` guards `last_offer_` and is not
 * held during network or disk work, while `installing_` and a folder lock keep a second
 * installation out. `recover_interrupted_update` uses the same folder names as `install`, so it
 * finds what a cut-short update left behind.
 */
#include "updater/updater.h"

#include "content/download.h"
#include "content/install_engine.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/json_strict.h"
#include "updater/minisign.h"
#include "updater/semver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace veltaris::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckFailed = "Could not check for a launcher update: ";
constexpr const char* kWrongShape = "The launcher update feed sent a reply of the wrong shape: ";

// The search resumes behind the inserted text, so a value that contains `from` is not expanded
// again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string lower_head(std::string_view url) {
    std::string out(url.substr(0, 8));
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

bool is_https_address(std::string_view url) { return lower_head(url).starts_with("https://") && url.size() > 8; }

bool is_web_address(std::string_view url) {
    return (lower_head(url).starts_with("http://") && url.size() > 7) || is_https_address(url);
}

// A member's type for a sentence, never its value: the reply's own words stay out.
const char* kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

// Reads the feed's offer: {"version", "url", "signature", "notes"?, "pub_date"?}. A feed
// read over https must offer an https address: the update never travels in plain text
// when the feed did not.
std::expected<Offer, std::string> read_offer(std::string_view body, bool https_only) {
    std::string parse_error;
    auto value = json::parse_strict(body, &parse_error);
    if (!value) return std::unexpected(kWrongShape + parse_error);
    if (!value->is_object()) return std::unexpected(kWrongShape + std::string("it is not a JSON object"));
    Offer offer;
    // The three required members share one set of rules: present, a non-empty string and given
    // once. The pointers write straight into `offer`, which is returned only if everything passes.
    for (auto [key, target] : {std::pair{"version", &offer.version}, {"url", &offer.url}, {"signature", &offer.signature}}) {
        auto it = value->find(key);
        if (it == value->end()) return std::unexpected(kWrongShape + std::string("\"") + key + "\" is missing");
        if (!it->is_string() || it->get_ref<const std::string&>().empty())
            return std::unexpected(kWrongShape + std::string("\"") + key + "\" is " + kind_of(*it) +
                                   ", not a non-empty text");
        if (json::repeated(*value, key))
            return std::unexpected(kWrongShape + std::string("\"") + key + "\" is given more than once");
        *target = it->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"notes", &offer.notes}, {"pub_date", &offer.pub_date}}) {
        auto it = value->find(key);
        if (it == value->end() || it->is_null()) continue;
        if (!it->is_string())
            return std::unexpected(kWrongShape + std::string("\"") + key + "\" is " + kind_of(*it) + ", not text");
        *target = it->get<std::string>();
    }
    if (!is_web_address(offer.url))
        return std::unexpected(kWrongShape + std::string("\"url\" is not an http or https address"));
    if (https_only && !is_https_address(offer.url))
        return std::unexpected(kWrongShape + std::string("\"url\" is not an https address"));
    return offer;
}

// The sentence of a failed download of the update. Every kind has its own case; the last
// line is only for a value outside the kinds.
std::string transfer_failure(const TransferError& e, const std::string& too_large) {
    // A `refused` message goes out without a prefix because the response callback in `install`
    // already writes whole sentences. `too_large` comes from the caller so that an oversized
    // announcement and an oversized body read the same.
    switch (e.kind) {
        case TransferError::Kind::refused: return e.message;
        case TransferError::Kind::no_response: return "download failed: " + e.message;
        case TransferError::Kind::interrupted: return "download interrupted: " + e.message;
        case TransferError::Kind::too_large: return too_large;
        case TransferError::Kind::file: return "Could not save the launcher update: " + e.message;
        case TransferError::Kind::cancelled: return "download interrupted: " + e.message;  // never asked to stop
        case TransferError::Kind::range_refused: return "download failed: " + e.message;  // never asks for a range
    }
    return "download failed: " + e.message;
}

// True when `p` lies strictly inside `folder` (both absolute and normal).
bool inside(const fs::path& p, const fs::path& folder) {
    // Compares the text of the paths without touching the disk. For the folder "/opt/app",
    // "/opt/app/bin/run" gives "bin/run" and counts as inside; "/opt/app" gives "." and
    // "/opt/app2" gives "../app2", which do not. Working by components keeps a shared prefix from
    // counting.
    auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The unit, its staging folder inside the work folder, and its backup, all beside the
// unit so that the swap stays on one file system.
fs::path work_folder(const fs::path& unit) { return unit.parent_path() / ("." + unit.filename().string() + ".update"); }

// For the unit "/opt/app", staging is "/opt/.app.update/staging" and the backup
// "/opt/app.previous". Recovery derives the same names from the unit alone, so changing them would
// leave the folders of an earlier update unfound.
FolderSet unit_folders(const fs::path& unit) {
    return FolderSet{unit, work_folder(unit) / "staging", unit.parent_path() / (unit.filename().string() + ".previous")};
}

// Deletes the work folder, with the download and anything unpacked, on every exit.
struct WorkFolder {
    fs::path path;
    ~WorkFolder() { platform::remove_quietly(path); }
};

std::string os_error_now() { return platform::os_error(errno); }

}  // namespace

std::string target_name() { return platform::os_target(); }

std::string arch_name() { return platform::cpu_arch(); }

fs::path current_install_unit() { return platform::install_unit_of(platform::running_executable()); }

// For version 1.2.0 on 64-bit Linux this gives "veltaris-launcher 1.2.0 linux-x86_64". `install`
// compares the whole text for equality, so signing must produce the same spacing and order.
std::string expected_trusted_comment(const std::string& version) {
    return "veltaris-launcher " + version + " " + target_name() + "-" + arch_name();
}

void recover_interrupted_update(const fs::path& unit) {
    try {
        if (unit.empty() || !unit.has_parent_path()) return;
        const FolderSet folders = unit_folders(unit);
        // A refused unit still goes through recovery when its backup holds the marker: after a
        // swap cut short, the unit itself may be missing while the backup still shows what stood
        // there.
        std::error_code ec;
        // Only names beside a unit the updater may replace are touched.
        if (platform::self_update_refusal(unit) && !fs::is_regular_file(folders.backup / kPortableMarker, ec)) return;
        recover(folders);
        // The work folder goes last because staging lies inside it and recovery comes first.
        // Without the lock, another launcher may be in the middle of an update, and its work
        // folder has to stay.
        auto lock = TransactionLock::try_take(unit.parent_path());
        if (lock) platform::remove_quietly(work_folder(unit));
    } catch (...) {
        // Recovery never stands in the way of the start.
    }
}

Json offer_json(const Offer& offer) {
    Json out = Json::object();
    out["version"] = offer.version;
    if (offer.notes) out["notes"] = *offer.notes;
    if (offer.pub_date) out["pub_date"] = *offer.pub_date;
    return out;
}

// Resolves the install unit once, so symbolic links in it do not upset the comparison with the
// running executable; if that fails, the path is kept as given. `executable_in_unit_` stays empty
// when the running program lies outside the unit, and `install` then skips its test for the
// launcher.
Updater::Updater(Settings settings) : settings_(std::move(settings)) {
    std::error_code ec;
    if (!settings_.install_unit.empty()) {
        auto unit = fs::weakly_canonical(settings_.install_unit, ec);
        if (!ec) settings_.install_unit = unit;
    }
    arguments_ = platform::running_arguments();
    if (!settings_.executable.empty()) {
        executable_ = settings_.install_unit / settings_.executable;
        executable_in_unit_ = settings_.executable;
        return;
    }
    executable_ = platform::running_executable();
    auto real = fs::weakly_canonical(executable_, ec);
    if (!ec && !settings_.install_unit.empty() && inside(real, settings_.install_unit)) {
        // Restart from the same place inside the unit, which after an update holds the new copy.
        executable_in_unit_ = real.lexically_relative(settings_.install_unit);
        executable_ = settings_.install_unit / executable_in_unit_;
    }
}

std::string Updater::feed_url() const {
    std::string url = settings_.endpoint;
    replace_all(url, "{{target}}", target_name());
    replace_all(url, "{{arch}}", arch_name());
    replace_all(url, "{{current_version}}", settings_.current_version);
    return url;
}

std::expected<std::optional<Offer>, std::string> Updater::check() {
    auto current = parse_semver(settings_.current_version);
    if (!current) return std::unexpected("The launcher's own version cannot be compared: " + current.error() + ".");

    http::Limits limits;
    limits.connect_timeout_ms = settings_.limits.connect_timeout_ms;
    limits.low_speed_bytes = 1;
    limits.low_speed_seconds = settings_.limits.stall_seconds;
    limits.total_timeout_ms = settings_.limits.check_timeout_ms;
    limits.max_body_bytes = settings_.limits.max_feed_bytes;

    {
        // A failed check forgets the earlier offer too: install only what the feed offers now.
        std::lock_guard lock(mutex_);
        last_offer_.reset();
    }
    // The lock is released before the request, so other threads are not held up by a slow feed.
    http::Client client;
    const std::string url = feed_url();
    auto reply = client.request("GET", url, {"Accept: application/json"}, {}, limits);
    if (!reply) return std::unexpected(kCheckFailed + reply.error());
    auto found = read_feed_reply(reply->status, reply->body, settings_.current_version, is_https_address(url));
    if (!found) return std::unexpected(found.error());
    // A reply without a newer version stores an empty offer as well. With overlapping checks, the
    // one that finishes last decides.
    std::lock_guard lock(mutex_);
    last_offer_ = *found;
    return found;
}

std::expected<std::optional<Offer>, std::string> read_feed_reply(long status, std::string_view body,
                                                                 const std::string& current_version, bool https_only) {
    auto current = parse_semver(current_version);
    if (!current) return std::unexpected("The launcher's own version cannot be compared: " + current.error() + ".");
    // 204: the running launcher is current.
    if (status == 204) return std::optional<Offer>();
    if (status != 200) return std::unexpected(kCheckFailed + http::status_error(status));
    auto offer = read_offer(body, https_only);
    if (!offer) return std::unexpected(offer.error());
    auto offered = parse_semver(offer->version);
    if (!offered) {
        // The reason quotes the offered text first; name the member instead, so no text
        // of the reply reaches the sentence.
        std::string why = offered.error();
        std::string quoted = "\"" + offer->version + "\"";
        if (why.starts_with(quoted)) why.replace(0, quoted.size(), "\"version\"");
        else why = "\"version\" is not a version of the form 1.2.3";
        return std::unexpected(kWrongShape + why);
    }
    // For a running 1.1.0, an offer of 1.1.0 or 1.0.9 counts as none and 1.2.0 is returned, so the
    // feed's version number cannot move the launcher backwards.
    if (compare(*offered, *current) <= 0) return std::optional<Offer>();
    return std::optional<Offer>(std::move(*offer));
}

std::expected<void, std::string> Updater::download_and_install(const EventFn& on_event) {
    // `exchange` sets the flag and tells whether it was already set, in one step, so of two
    // simultaneous calls one goes on. `Release` is created after this test, since a refused call
    // must not clear the flag of the running one.
    if (installing_.exchange(true)) return std::unexpected(std::string("A launcher update is already being installed."));
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{installing_};

    try {
        // The offer is copied out under the lock, and the lock ends before `check`, which takes
        // the same non-recursive mutex and would otherwise deadlock.
        std::optional<Offer> offer;
        {
            std::lock_guard lock(mutex_);
            offer = last_offer_;
        }
        if (!offer) {
            auto found = check();
            if (!found) return std::unexpected(found.error());
            if (!*found) return std::unexpected(std::string("There is no newer launcher to install."));
            offer = std::move(**found);
        }
        auto done = install(*offer, on_event);
        if (done) {
            // Installed: the offer is used up.
            std::lock_guard lock(mutex_);
            last_offer_.reset();
        }
        return done;
    } catch (const std::exception& e) {
        return std::unexpected("The launcher update could not be installed: " + std::string(e.what()));
    }
}

// Returns at the first failure. Up to the swap, the download and the unpacked files go into the
// work folder, not the unit, so leaving early needs no undoing. Locals are destroyed in reverse
// order: the work folder is deleted first, and `lock` goes after it.
std::expected<void, std::string> Updater::install(const Offer& offer, const EventFn& on_event) {
    auto emit = [&](const char* name, Json data) {
        if (on_event) on_event(name, data);
    };

    // Everything that can be judged before downloading is judged first.
    auto key = parse_public_key(settings_.pubkey);
    if (!key) return std::unexpected("The launcher's update key cannot be read: " + key.error() + ".");
    auto signature = parse_signature(offer.signature);
    if (!signature) return std::unexpected("The launcher update's signature cannot be read: " + signature.error() + ".");

    const fs::path unit = settings_.install_unit;
    std::error_code ec;
    if (unit.empty() || !fs::is_directory(unit, ec))
        return std::unexpected("The launcher cannot update itself: its install folder " + platform::path_text(unit) +
                               " was not found.");
    if (auto refusal = platform::self_update_refusal(unit)) return std::unexpected(*refusal);
    const fs::path parent = unit.parent_path();
    if (::access(parent.c_str(), W_OK) != 0 || ::access(unit.c_str(), W_OK) != 0)
        return std::unexpected("The launcher cannot update itself because its folder is not writable: " +
                               platform::path_text(parent));

    // `installing_` covers this object; the folder lock covers other updaters of the same unit. It
    // must be held before the old work folder is removed, as that could belong to a running
    // update.
    auto lock = TransactionLock::try_take(parent);
    if (!lock) return std::unexpected(std::string("A launcher update is already being installed."));
    const FolderSet folders = unit_folders(unit);
    // A work folder left by an update that was cut short goes first.
    WorkFolder work{work_folder(unit)};
    platform::remove_quietly(work.path);
    if (::mkdir(work.path.c_str(), 0700) != 0)
        return std::unexpected("Could not prepare the launcher update: " + os_error_now());
    const fs::path archive = work.path / "update.tar.gz";

    // ---- download, through the engine's loop ----
    const std::uint64_t cap = settings_.limits.max_archive_bytes;
    const std::string too_large = "The launcher update is larger than the largest update accepted; nothing was changed.";
    Transfer transfer;
    transfer.url = offer.url;
    transfer.part = archive;
    transfer.max_bytes = cap;
    transfer.limits = http::Limits{};
    transfer.limits.connect_timeout_ms = settings_.limits.connect_timeout_ms;
    transfer.limits.low_speed_bytes = 1;
    transfer.limits.low_speed_seconds = settings_.limits.stall_seconds;
    // Judges the status and the announced length before the body. A length equal to the cap
    // passes. Without a length, `max_bytes` is what holds the body to the cap, and "Started"
    // carries no `contentLength`.
    transfer.on_response = [&](long status, std::optional<std::uint64_t> length) -> std::optional<std::string> {
        if (status != 200) return "download failed: " + http::status_error(status);
        if (length && *length > cap) return too_large;
        Json data = Json::object();
        if (length) data["contentLength"] = *length;
        emit("Started", std::move(data));
        return std::nullopt;
    };
    transfer.on_progress = [&](const TransferProgress& p) { emit("Progress", Json{{"chunkLength", p.chunk}}); };
    http::Client client;
    auto got = stream_to_file(client, transfer);
    if (!got) return std::unexpected(transfer_failure(got.error(), too_large));
    // A total of 0 stands for an unknown length, so completeness is tested only when a length was
    // known: 700 received of 1000 is refused, 700 with a total of 0 goes on to the signature test.
    if (got->total != 0 && got->received != got->total)
        return std::unexpected("download interrupted: the launcher update ended after " + std::to_string(got->received) +
                               " of " + std::to_string(got->total) + " bytes. Try again.");
    if (got->received == 0) return std::unexpected(std::string("download failed: the launcher update is empty."));
    // "Finished" reports the end of the download; verification and the swap can still fail after
    // it.
    emit("Finished", Json::object());

    // ---- verify: nothing downloaded is unpacked before this ----
    if (auto ok = verify_file(*key, *signature, archive); !ok) return std::unexpected(ok.error());
    // A correctly signed archive of another release (an older one replayed by the feed, or
    // one for another platform) is not the update on offer.
    if (signature->trusted_comment != expected_trusted_comment(offer.version))
        return std::unexpected("The launcher update does not match its signature: the feed offers " + offer.version +
                               " for " + target_name() + "-" + arch_name() + ", the signature names another release.");
    transaction_point("verified");

    // ---- unpack into staging under the one extraction policy ----
    if (::mkdir(folders.staging.c_str(), 0700) != 0)
        return std::unexpected("Could not prepare the launcher update: " + os_error_now());
    // The archive's own size says little about what it expands to, so the unpacked bytes have a
    // separate cap, by default 8 GiB against 1 GiB for the download.
    platform::UnpackLimits limits;
    limits.max_total_bytes = settings_.limits.max_unpacked_bytes;
    if (auto unpacked = platform::unpack_archive(archive, folders.staging, platform::ArchiveFormat::tar_gz, limits);
        !unpacked)
        return std::unexpected("extract failed: " + unpacked.error().message);  // the work folder goes with it
    // Catches a signed archive with the wrong layout before the swap, which would otherwise
    // replace the running unit with one that cannot be restarted.
    if (!executable_in_unit_.empty()) {
        auto exe = folders.staging / executable_in_unit_;
        if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0)
            return std::unexpected(std::string("The launcher update does not contain the launcher; nothing was changed."));
    }
    if (auto prepared = platform::prepare_launcher_staging(folders.staging); !prepared)
        return std::unexpected("Could not prepare the launcher update: " + prepared.error());
    // Staging was created with mode 0700. After the swap it is the unit, so it takes over the
    // unit's permission bits; otherwise other users would lose access to a shared install. If
    // `stat` fails, 0700 stays.
    struct stat unit_stat {};
    if (::stat(unit.c_str(), &unit_stat) == 0) ::chmod(folders.staging.c_str(), unit_stat.st_mode & 0777);
    transaction_point("unpacked");
    // Must come before the swap: a crash after it could otherwise leave a unit in place whose
    // files never reached the disk.
    if (auto durable = make_durable(folders.staging); !durable)
        return std::unexpected("Could not prepare the launcher update: " + durable.error());
    transaction_point("durable");

    // ---- swap: the unit exists at every instant ----
    auto swapped = swap_in(folders);
    if (!swapped) {
        if (swapped.error().step == SwapError::Step::activate)
            return std::unexpected("could not activate the downloaded launcher: " + swapped.error().message);
        return std::unexpected("could not prepare the running launcher for update: " + swapped.error().message);
    }
    return {};
}

// The program and its arguments are separate elements, so spaces in a path need no quoting. For a
// launcher inside the unit, the path is the same before and after the update and so starts the new
// copy.
std::vector<std::string> Updater::restart_command() const {
    std::vector<std::string> argv{executable_.string()};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    return argv;
}

}  // namespace veltaris::updater
