#include "content/install_engine.h"

#include "platform/files.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

// Whether the path's metadata can be read, following symbolic links.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Whether anything (a dangling link included) has this name.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Reads errno straight after the failed call, so that later clean-up cannot overwrite it; 0 means
// the rename was done.
int rename_errno(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

// The file system cannot exchange: fall back to two renames.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// A bare "game" has an empty parent path, which open would refuse, so it becomes ".".
fs::path holding_folder(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::string set_aside_prefix(const fs::path& backup) { return backup.filename().string() + ".old-"; }

// A name no other set-aside tree has: the process and a count within it. A leftover of an
// earlier process of the same number makes the rename fail, and the tree is deleted at once.
fs::path next_set_aside(const fs::path& backup) {
    static std::atomic<unsigned> count{0};
    return holding_folder(backup) /
           (set_aside_prefix(backup) + std::to_string(::getpid()) + "-" + std::to_string(count.fetch_add(1) + 1));
}

// The old tree, now at `old`, out of the way: set aside for the caller or deleted here.
void retire(const fs::path& old, const fs::path& backup, fs::path* set_aside) {
    if (set_aside) {
        const fs::path aside = next_set_aside(backup);
        if (!entry_exists(aside) && rename_errno(old, aside) == 0) {
            *set_aside = aside;
            transaction_point("set-aside");
            return;
        }
    }
    platform::remove_quietly(old);
}

}  // namespace

std::optional<TransactionLock> TransactionLock::try_take(const fs::path& folder) {
    // The lock belongs to this open descriptor; O_CLOEXEC keeps it from passing to a program
    // started with exec, which would go on holding it.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return TransactionLock(-1);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        if (busy) return std::nullopt;
        return TransactionLock(-1);
    }
    return TransactionLock(fd);
}

// The source is set to -1 so that its destructor does not close the descriptor and drop the lock
// the new object now holds.
TransactionLock::TransactionLock(TransactionLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TransactionLock::~TransactionLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<void, std::string> fresh_staging(const fs::path& staging) {
    std::error_code ec;
    if (entry_exists(staging)) {
        if (auto removed = platform::remove_tree(staging); !removed) return std::unexpected(removed.error());
    }
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(platform::os_error(ec));
    return {};
}

std::expected<void, std::string> make_durable(const fs::path& staging) { return platform::sync_tree(staging); }

bool set_aside_name(const fs::path& backup, const std::string& name) {
    return name.starts_with(set_aside_prefix(backup));
}

std::expected<void, SwapError> swap_in(const FolderSet& f, ExchangeFn exchange, fs::path* set_aside) {
    if (!exchange) exchange = platform::exchange_paths;
    if (set_aside) set_aside->clear();
    if (entry_exists(f.backup)) {
        if (auto removed = platform::remove_tree(f.backup); !removed)
            return std::unexpected(SwapError{SwapError::Step::clear_backup, removed.error()});
    }
    const fs::path parent = holding_folder(f.current);

    if (!path_exists(f.current)) {
        // First install: nothing to exchange.
        if (int err = rename_errno(f.staging, f.current))
            return std::unexpected(SwapError{SwapError::Step::activate, platform::os_error(err)});
        (void)platform::sync_folder(parent);
        transaction_point("activated");
        return {};
    }

    int err = exchange(f.staging, f.current);
    if (err == 0) {
        // `current` is the new tree from this instant; the old one is at the staging name.
        transaction_point("exchanged");
        if (rename_errno(f.staging, f.backup) != 0) {
            (void)platform::sync_folder(parent);
            retire(f.staging, f.backup, set_aside);
            return {};
        }
    } else if (exchange_unsupported(err)) {
        if (int moved = rename_errno(f.current, f.backup))
            return std::unexpected(SwapError{SwapError::Step::prepare, platform::os_error(moved)});
        transaction_point("moved-aside");
        if (int activated = rename_errno(f.staging, f.current)) {
            (void)rename_errno(f.backup, f.current);
            return std::unexpected(SwapError{SwapError::Step::activate, platform::os_error(activated)});
        }
    } else {
        return std::unexpected(SwapError{SwapError::Step::activate, platform::os_error(err)});
    }
    (void)platform::sync_folder(parent);
    transaction_point("activated");
    retire(f.backup, f.backup, set_aside);
    return {};
}

void recover(const FolderSet& f) {
    auto lock = TransactionLock::try_take(holding_folder(f.current));
    if (!lock) return;  // another launcher process is in the middle of it
    recover_locked(f);
}

void recover_locked(const FolderSet& f) {
    bool has_current = path_exists(f.current);
    bool has_backup = entry_exists(f.backup);
    if (!has_current && has_backup) {
        if (rename_errno(f.backup, f.current) == 0) (void)platform::sync_folder(holding_folder(f.current));
    } else if (has_current && has_backup) {
        platform::remove_quietly(f.backup);
    }
    if (entry_exists(f.staging)) platform::remove_quietly(f.staging);
    std::error_code ec;
    for (fs::directory_iterator it(holding_folder(f.current), ec), end; !ec && it != end; it.increment(ec))
        if (set_aside_name(f.backup, it->path().filename().string())) platform::remove_quietly(it->path());
}

void transaction_point([[maybe_unused]] const char* name) {
#if VELTARIS_TEST_HOOKS
    const char* at = std::getenv("VELTARIS_TEST_KILL_AT");
    if (at && std::strcmp(at, name) == 0) ::kill(::getpid(), SIGKILL);
    // Stopped instead, for a test that changes the files at this step and then lets the
    // process go on (SIGCONT).
    const char* stop = std::getenv("VELTARIS_TEST_STOP_AT");
    if (stop && std::strcmp(stop, name) == 0) ::kill(::getpid(), SIGSTOP);
#endif
}

}  // namespace veltaris
