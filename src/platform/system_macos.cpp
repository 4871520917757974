// macOS: the system tools "ditto", "xattr" and "open", always started by absolute path
// (never found through PATH), and the rules of application bundles.
#include "platform/system.h"

#include "platform/files.h"
#include "platform/process.h"

#include <crt_externs.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

extern char** environ;

namespace veltaris::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDitto = "/usr/bin/ditto";
constexpr const char* kXattr = "/usr/bin/xattr";
constexpr const char* kOpen = "/usr/bin/open";

// Starts a tool by its absolute path, without a shell, with the launcher's environment and
// standard streams, and waits for it. Gives its exit status, or the errno of a failed start.
std::expected<int, int> run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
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
    // flushed once (fsync alone leaves data in it).
    if (auto synced = sync_each_entry(root); !synced) return synced;
    return on_folder(root, [](int fd) { return ::fcntl(fd, F_FULLFSYNC); });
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

std::expected<pid_t, std::string> start_game(const fs::path& bundle, const fs::path&,
                                             const std::vector<std::string>& args, std::function<void()> on_exit) {
    // A new instance of the bundle; everything after "--args" reaches the game. "-W" keeps
    // "open" running until the game quits, so its end is the game's end.
    std::vector<std::string> open_args{"-n", "-W", bundle.native(), "--args"};
    open_args.insert(open_args.end(), args.begin(), args.end());
    // "open" hands the bundle and the arguments over as text: bytes that are not UTF-8 would
    // reach the game altered, and it would look for its folders elsewhere. The volumes of
    // this system name everything in UTF-8, so this only stops a launch that could not work.
    for (const auto& arg : open_args)
        if (lossy_utf8(arg) != arg)
            return std::unexpected(std::string(
                "a path on the game's command line is not valid UTF-8, which \"open\" cannot hand to the game"));
    return start_detached(kOpen, open_args, /*search_path=*/false, std::move(on_exit));
}

}  // namespace veltaris::platform
