/*
 * Wraps the external minisign tool and collects file-tree state for the updater tests. make_keys
 * and sign both go through run_program, which throws away the tool's output, so a failure reaches
 * the test as an exception with a fixed message. snapshot turns a tree into a map of plain
 * strings, so two trees can be compared with ==.
 */
#include "fixtures.h"

#include <sodium.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace veltaris::updater::testing {

// The argument pointers point into argv's own strings, so argv must outlive the call, and it needs
// at least one element because args[0] names the program.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With stdin at end of file, a tool that asks a question fails instead of hanging the suite.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait; giving up then would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child killed by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64(const std::string& bytes) {
    // The length macro counts a NUL: 3 bytes give 4 characters plus 1, so 5, cut back to 4 below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

KeyPair make_keys(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    KeyPair keys{folder / (name + ".pub"), folder / (name + ".key")};
    int rc = run_program({"minisign", "-G", "-f", "-W", "-p", keys.public_file.string(), "-s",
                          keys.secret_file.string()});
    if (rc != 0) throw std::runtime_error("minisign -G failed");
    return keys;
}

std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted_comment, bool legacy) {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign", "-S", "-s", keys.secret_file.string(), "-m", file.string(),
                                  "-x", sig.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return read_text(sig);
}

Snapshot snapshot(const fs::path& root) {
    Snapshot shot;
    std::error_code ec;
    // symlink_status does not follow a link. A missing root gives the same empty map as an empty
    // folder.
    if (!fs::exists(fs::symlink_status(root, ec))) return shot;
    // Linked folders are not entered, and root itself gets no entry.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = it->path().lexically_relative(root).string();
        struct stat st{};
        ::lstat(it->path().c_str(), &st);
        std::ostringstream desc;
        desc << std::oct << (st.st_mode & 07777) << ' ';
        if (S_ISLNK(st.st_mode)) desc << "link -> " << fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode)) desc << "dir";
        else if (S_ISREG(st.st_mode)) desc << "file " << read_text(it->path());
        else desc << "other";
        shot[rel] = desc.str();
    }
    return shot;
}

std::string noise(std::size_t size, std::uint64_t seed) {
    // The same seed gives the same bytes on each run.
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

}  // namespace veltaris::updater::testing
