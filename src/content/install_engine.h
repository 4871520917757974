// The install engine's folder transaction, one copy for the game and for the launcher
// itself: a fresh staging folder, the unpacked tree put on disk, the staging folder swapped
// in for the current folder in one step (so the current folder exists at every instant),
// the old tree moved to the backup name and deleted, and recovery at start from a
// transaction that a killed process left half-way.
#pragma once

#include "platform/archive.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace veltaris {

// The three folders of one transaction: for the game "game", "game.next" and
// "game.previous" in the payload root.
struct FolderSet {
    std::filesystem::path current;
    std::filesystem::path staging;
    std::filesystem::path backup;
};

// Keeps other launcher processes out of one folder set's transaction: an exclusive
// advisory lock on the folder that holds `current`, released when the object goes.
class TransactionLock {
public:
    // Nothing when another process holds it; the lock otherwise. A folder that cannot be
    // opened gives an unlocked object (there is nothing to protect then).
    static std::optional<TransactionLock> try_take(const std::filesystem::path& folder);
    TransactionLock(TransactionLock&& other) noexcept;
    TransactionLock& operator=(TransactionLock&&) = delete;
    ~TransactionLock();

private:
    explicit TransactionLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Deletes `staging` if it exists and creates it empty; gives the OS description on failure.
std::expected<void, std::string> fresh_staging(const std::filesystem::path& staging);

// Puts the staged tree on disk before it replaces anything.
std::expected<void, std::string> make_durable(const std::filesystem::path& staging);

struct SwapError {
    enum class Step {
        clear_backup,  // an old backup could not be deleted
        prepare,       // the current folder could not be moved aside (two-rename fallback)
        activate,      // the staging folder could not be put in place
    };
    Step step;
    std::string message;  // the OS description
};

// Exchanges two paths in one step; 0 or an errno. The platform's by default; tests hand in
// one that refuses, to see the fallback.
using ExchangeFn = int (*)(const std::filesystem::path&, const std::filesystem::path&);

// Puts `staging` in place of `current`. With a current folder the two are exchanged in
// one step (or, where the file system refuses the exchange, `current` is renamed to
// `backup` and `staging` to `current`, with the first rename undone if the second
// fails); the old tree then goes to `backup` and is deleted. Without one, `staging` is
// renamed into place. The folder holding `current` is synced afterwards.
//
// With `set_aside`, the old tree is not deleted here: it is renamed to a name of its own
// beside the backup (see `set_aside_name`), stored in `*set_aside`, for the caller to
// delete once it has answered; deleting thousands of files takes a second or more. Where
// that rename fails the tree is deleted here, and `*set_aside` is left empty.
std::expected<void, SwapError> swap_in(const FolderSet& folders, ExchangeFn exchange = nullptr,
                                       std::filesystem::path* set_aside = nullptr);

// Whether `name` is the name of an old tree that `swap_in` set aside for `backup`.
bool set_aside_name(const std::filesystem::path& backup, const std::string& name);

// Recovery at start, silent: `current` missing and `backup` present: the backup is renamed
// back; both present: the backup is deleted; a staging folder is deleted, and so is every
// old tree set aside and not yet deleted (a process that quit while deleting one). Skipped while
// another process holds the transaction lock.
void recover(const FolderSet& folders);
// The same, for a caller that holds the transaction lock of the folder holding `current`.
void recover_locked(const FolderSet& folders);

// A named point between two steps of a transaction. Development builds kill the process
// here with SIGKILL when VELTARIS_TEST_KILL_AT names it (for the crash tests), and stop it
// with SIGSTOP when VELTARIS_TEST_STOP_AT does (for tests that change files meanwhile).
void transaction_point(const char* name);

}  // namespace veltaris
