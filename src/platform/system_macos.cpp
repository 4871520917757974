// macOS: the system tools "ditto", "xattr" and "open", always started by absolute path
// (never found through PATH), and the rules of application bundles.
#include "platform/system.h"

#include "platform/durable.h"
#include "platform/files.h"
#include "platform/process.h"

#include <crt_externs.h>
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <system_error>
#include <thread>

namespace veltaris::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDitto = "/usr/bin/ditto";
constexpr const char* kXattr = "/usr/bin/xattr";
constexpr const char* kOpen = "/usr/bin/open";

// Starts a tool by its absolute path, without a shell, with the launcher's environment and
// standard streams (and no other open file of the launcher), and waits for it. Gives its
// exit status, or the errno of a failed start.
std::expected<int, int> run_tool(const std::vector<std::string>& args) {
    return run_and_wait(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
}

// The processes of this user whose executable is the file `executable` (compared by file
// identity, so case and links in its path do not matter).
std::set<pid_t> processes_running(const struct stat& executable) {
    std::set<pid_t> found;
    int bytes = proc_listpids(PROC_UID_ONLY, ::getuid(), nullptr, 0);
    if (bytes <= 0) return found;
    std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
    bytes = proc_listpids(PROC_UID_ONLY, ::getuid(), pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (bytes <= 0) return found;
    pids.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
    char path[PROC_PIDPATHINFO_MAXSIZE];
    for (pid_t pid : pids) {
        if (pid <= 0 || proc_pidpath(pid, path, sizeof path) <= 0) continue;
        struct stat st {};
        if (::stat(path, &st) == 0 && st.st_dev == executable.st_dev && st.st_ino == executable.st_ino)
            found.insert(pid);
    }
    return found;
}

// Waits, after "open" has handed the game to the system, until every instance of it that
// was not running before has ended. The system starts the game itself (it is no child of
// the launcher), so its processes are looked for by their executable, polled.
void wait_for_game_end(const struct stat& executable, const std::set<pid_t>& before) {
    using namespace std::chrono_literals;
    auto ours = [&] {
        std::set<pid_t> now = processes_running(executable);
        for (pid_t pid : before) now.erase(pid);
        return now;
    };
    // "open" returns once the launch is under way; a game that never shows up within this
    // time did not start.
    constexpr auto kAppearWithin = 60s;
    auto deadline = std::chrono::steady_clock::now() + kAppearWithin;
    while (ours().empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(250ms);
    }
    while (!ours().empty()) std::this_thread::sleep_for(1s);
}

}  // namespace

std::string os_target() { return "darwin"; }

std::string cpu_arch() {
#if defined(__aarch64__) || defined(__arm64__)
    return "aarch64";
#else
    return "x86_64";
#endif
}

fs::path running_executable() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    std::error_code ec;
    auto p = fs::canonical(buf, ec);
    return ec ? fs::path(buf) : p;
}

std::vector<std::string> running_arguments() {
    std::vector<std::string> args;
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

fs::path install_unit_of(const fs::path& executable) {
    // The enclosing application bundle: the nearest folder whose name ends in ".app".
    for (auto p = executable.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        if (p.extension() == ".app") return p;
    return executable.parent_path();
}

std::optional<std::string> self_update_refusal(const fs::path& unit) {
    if (unit.extension() != ".app")
        return std::string("The launcher cannot update itself: it is not running from an application bundle.");
    // A downloaded app started where it was unpacked runs from a read-only copy that macOS
    // makes for it (App Translocation); moving it into Applications ends that.
    if (unit.native().find("/AppTranslocation/") != std::string::npos)
        return std::string("The launcher cannot update itself while macOS runs it from its download folder: move "
                           "Veltaris Launcher into Applications and start it again.");
    return std::nullopt;
}

std::expected<void, std::string> prepare_launcher_staging(const fs::path&) {
    // A bundle needs no marker: being a bundle is what makes it updatable.
    return {};
}

namespace {

// umask() is the only reader here, and it sets the mask while it reads it: another thread
// creating a file at that moment would get the wrong mode. So the mask is read once, while
// the process starts and before any thread runs; the launcher never changes it afterwards.
const mode_t g_start_umask = [] {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}();

}  // namespace

mode_t process_umask() { return g_start_umask; }

int exchange_paths(const fs::path& a, const fs::path& b) {
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return 0;
    return errno;
}

std::expected<void, std::string> sync_tree(const fs::path& root) {
    // No syncfs here: every file and folder is synced, then the drive's own cache is
    // flushed once (fsync alone leaves data in it; a volume that cannot flush it gets fsync).
    if (auto synced = sync_each_entry(root); !synced) return synced;
    return on_folder(root, sync_data);
}

void start_writeback(const fs::path&) {
    // No asynchronous write-back request here; sync_tree does all of it.
}

void start_writeback(int, std::uint64_t, std::uint64_t) {}

std::expected<void, UnpackError> unpack_game_package(const fs::path& package, const fs::path& staging,
                                                     const UnpackLimits& limits) {
    // "ditto" keeps what a bundle needs (extended attributes, resource forks). The policy
    // judges the whole tree the entries make before ditto writes anything, as it does
    // before the unpack elsewhere (names, links leading out or written through, caps, names
    // that this system's volumes take for one); its permission rule is applied to the
    // unpacked tree after.
    if (auto checked = check_archive(package, ArchiveFormat::zip, limits); !checked) return checked;
    auto status = run_tool({kDitto, "-x", "-k", package.string(), staging.string()});
    if (!status) return std::unexpected(UnpackError{UnpackFailure::could_not_start, os_error(status.error())});
    if (*status != 0)
        return std::unexpected(UnpackError{UnpackFailure::failed, "ditto ended with status " + std::to_string(*status)});
    // "ditto" itself cannot be stopped half-way; a cancel asked meanwhile is heard here.
    if (limits.cancelled && limits.cancelled())
        return std::unexpected(UnpackError{UnpackFailure::cancelled, "the unpacking was cancelled"});
    if (auto settled = settle_unpacked_tree(staging); !settled) return settled;
    if (limits.listing) {
        // "ditto" gives no look at the bytes it writes: the tree is read back once.
        auto files = list_unpacked_files(staging);
        if (!files) return std::unexpected(UnpackError{UnpackFailure::failed, files.error()});
        *limits.listing = std::move(*files);
    }
    return {};
}

void clear_quarantine(const fs::path& folder) {
    (void)run_tool({kXattr, "-dr", "com.apple.quarantine", folder.string()});
}

std::expected<pid_t, std::string> start_game(const fs::path& bundle, const fs::path& executable,
                                             const std::vector<std::string>& args, std::function<void()> on_exit) {
    // A new instance of the bundle; everything after "--args" reaches the game. "open"
    // ends as soon as the system has the launch in hand; the game's end is watched by its
    // executable (wait_for_game_end).
    std::vector<std::string> open_args{"-n", bundle.native(), "--args"};
    open_args.insert(open_args.end(), args.begin(), args.end());
    // "open" hands the bundle and the arguments over as text: bytes that are not UTF-8 would
    // reach the game altered, and it would look for its folders elsewhere. The volumes of
    // this system name everything in UTF-8, so this only stops a launch that could not work.
    for (const auto& arg : open_args)
        if (lossy_utf8(arg) != arg)
            return std::unexpected(std::string(
                "a path on the game's command line is not valid UTF-8, which \"open\" cannot hand to the game"));
    struct stat file {};
    if (::stat(executable.c_str(), &file) != 0) return std::unexpected(os_error(errno));
    std::set<pid_t> before = processes_running(file);
    return start_detached_until_end(kOpen, open_args, /*search_path=*/false,
                                    [file, before = std::move(before), on_exit = std::move(on_exit)](int status) {
                                        // "open" fails (not 0) when the system could not start
                                        // the game: there is nothing to watch then.
                                        if (status == 0) wait_for_game_end(file, before);
                                        if (on_exit) on_exit();
                                    });
}

}  // namespace veltaris::platform
