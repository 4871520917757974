// File primitives: error descriptions in the pilot's words, whole writes, folder syncs and
// an atomic file replace.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltaris::platform {

// The operating system's description of an error with its number, e.g.
// "No such file or directory (os error 2)".
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

// Path as text for the page: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
std::string lossy_utf8(std::string_view bytes);

// Replaces `target` with `data` so that a reader sees either the old or the new content,
// never a mix: temporary file in the same folder, data sync, rename, then a sync of the
// folder. The file ends up with `mode` whatever mode an earlier file had. The temporary
// file is named "." + the target's name + ".tmp-" + process id + "-" + a random number;
// `kill_point`, when given, names the test point between writing it and the rename.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                                   unsigned mode, const char* kill_point = nullptr);

// A named point between two steps of a write that must survive being cut short.
// Development builds kill the process here with SIGKILL when VELTARIS_TEST_KILL_AT names
// it (for the crash tests); release builds do nothing.
void test_kill_point(const char* name);

// Writes all of `data` to `fd`, retrying short writes; a write that accepts no bytes is a
// failure. Gives the failed write's description.
std::expected<void, std::string> write_all(int fd, std::string_view data);
// The same at `offset`, leaving the file position alone: false with errno set.
bool write_all_at(int fd, std::string_view data, std::uint64_t offset);
// Reads exactly `n` bytes of `fd` from `offset` on, retrying short reads. Gives 0, the
// errno of a failed read, or -1 when the file ends first.
int read_exactly_at(int fd, char* buffer, std::size_t n, std::uint64_t offset);

// Opens `folder` and runs `op` on its descriptor (`op` gives 0, or -1 with errno set);
// gives the OS description of what failed.
std::expected<void, std::string> on_folder(const std::filesystem::path& folder, int (*op)(int fd));

// Puts a folder's own entries (names created, renamed or removed in it) on the medium,
// past the drive's own cache where the platform can (sync_whole).
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// Syncs every file and folder below `root` (and `root` itself) one by one, as sync_whole
// does; symlinks are skipped.
std::expected<void, std::string> sync_each_entry(const std::filesystem::path& root);

// The names in the folder open as `dirfd` ("." and ".." left out), read through a
// descriptor of its own so that `dirfd` stays usable. Gives 0 or the errno.
int list_names(int dirfd, std::vector<std::string>& names);

// Deletes the entry `name` of the folder open as `dirfd`, with everything below it when it
// is a folder. Nothing is ever followed through a symbolic link: a link met anywhere (there
// from the start, or swapped in for a file or folder while the deletion runs) is removed as
// a link, so the deletion never reaches anything outside the tree it started in. A folder
// without write permission for its owner is made writable first. A missing entry is no
// failure. Gives 0, or the errno of the first failure (after deleting all it could).
int remove_tree_at(int dirfd, const char* name);

// Deletes everything inside the folder open as `dirfd`, as remove_tree_at does; the folder
// itself stays. `after_each`, when given, runs after each entry of the folder is deleted.
int remove_contents(int dirfd, void (*after_each)(void*) = nullptr, void* context = nullptr);

// remove_tree_at for a path: the folder holding `p` is opened as it is named (a link in
// that part of the path is followed, as the pilot may have reached a folder through one),
// the last component and everything below it never. Gives the OS description on failure.
std::expected<void, std::string> remove_tree(const std::filesystem::path& p);

// Deletes a file or a whole tree as remove_tree does, ignoring failures: for leftovers that
// a later run deletes again.
void remove_quietly(const std::filesystem::path& p);

// Renames the entry `from` of the folder `folder` to `to` in the same folder; neither name
// is followed through a link. 0 or the errno.
int rename_in(const std::filesystem::path& folder, const char* from, const char* to);

// Reads from `fd` to its end (the descriptor stays open); the errno of a failed read.
std::expected<std::string, int> read_all(int fd);

// Reads a whole file; nothing when it does not exist or cannot be read.
std::expected<std::string, std::string> read_file(const std::filesystem::path& p);

}  // namespace veltaris::platform
