/*
 * Settles through an exclusive file lock which process is the one instance, and carries a short
 * request and answer between processes over a Unix socket. claim_instance alternates between
 * trying the lock and knocking until one succeeds or patience runs out. Only the lock's holder
 * removes and rebinds the socket path, so the lock has to come first. The listener then owns both
 * descriptors, and its wait_for_knock answers what knock sends from another process.
 */
#include "platform/instance.h"

#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace veltaris::platform {
namespace {

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SO_NOSIGPIPE on the socket instead
#endif

constexpr char kKnock[] = "raise\n";
constexpr char kAnswer[] = "ok\n";

// Keeps a socket out of started programs and from ever raising SIGPIPE.
int private_socket(int fd) {
    // A failed descriptor passes through before any other call, so errno still belongs to the
    // socket or accept call when the caller reads it.
    if (fd < 0) return fd;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
    return fd;
}

int local_socket() { return private_socket(::socket(AF_UNIX, SOCK_STREAM, 0)); }

std::string open_problem(const std::string& what, int err) { return what + ": " + os_error(err); }

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must be shorter than the field so that a zero byte from the memset still ends it:
    // on Linux, with 108 bytes, 107 is the longest that fits.
    if (path.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return true;
}

// Reads up to `size` bytes or until a line ends, giving up after `wait`.
std::string read_line(int fd, std::size_t size, std::chrono::milliseconds wait) {
    std::string text;
    // One deadline covers the whole line, so a peer sending a byte at a time cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (text.size() < size && text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0 and ends the wait; a negative timeout
        // would make poll block without limit.
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char c[16];
        ssize_t n = ::read(fd, c, std::min(sizeof c, size - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(c, static_cast<std::size_t>(n));
    }
    // On timeout, error or end of stream this is whatever arrived so far; callers compare it with
    // the full line, so a partial one does not match.
    return text;
}

bool write_all(int fd, const char* text) {
    for (std::size_t done = 0, size = std::strlen(text); done < size;) {
        // send may take only part of the text, so the loop continues from what was accepted.
        ssize_t n = ::send(fd, text + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One knock on the running instance's socket; true when it answered.
bool knock(const sockaddr_un& address) {
    int fd = local_socket();
    if (fd < 0) return false;
    // Connecting is not enough, because the kernel can complete a connection that nobody has
    // accepted yet; only the answer shows that the knock was taken.
    bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    write_all(fd, kKnock) &&
                    read_line(fd, sizeof kAnswer, std::chrono::seconds(2)) == kAnswer;
    ::close(fd);
    return answered;
}

// The folder is ours and closed to everyone else, so only this user can reach the socket.
std::string private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return "could not create " + folder.string() + ": " + os_error(ec);
    struct stat st {};
    // lstat does not follow a link at the folder's own path, so a link there is refused as not
    // being a directory.
    if (::lstat(folder.c_str(), &st) != 0) return open_problem("could not read " + folder.string(), errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return folder.string() + " is not this user's folder";
    // Mode 0755 leaves 055 under the mask and is tightened to 0700; a folder already at 0700 is
    // left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return open_problem("could not close " + folder.string() + " to others", errno);
    return {};
}

}  // namespace

InstanceListener::InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// The socket path goes while the lock is still held; releasing the lock first could let a
// successor bind its socket and then lose it to this unlink.
InstanceListener::~InstanceListener() {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    ::close(lock_fd_);
}

bool InstanceListener::wait_for_knock(const std::function<bool()>& willing) {
    for (;;) {
        int fd = private_socket(::accept(listen_fd_, nullptr, nullptr));
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return false;
        }
        // willing is asked only after a complete, correct knock; any other connection is closed
        // and the wait goes on.
        bool knocked = read_line(fd, sizeof kKnock, std::chrono::seconds(2)) == kKnock && willing();
        if (knocked) write_all(fd, kAnswer);
        ::close(fd);
        if (knocked) return true;
    }
}

InstanceClaim claim_instance(const std::filesystem::path& folder, const std::string& name,
                             std::chrono::milliseconds patience) {
    InstanceClaim claim;
    if (auto problem = private_folder(folder); !problem.empty()) {
        claim.problem = problem;
        return claim;
    }
    const auto lock_path = folder / (name + ".lock");
    const auto socket_path = folder / (name + ".sock");
    sockaddr_un address;
    if (!socket_address(socket_path, address)) {
        claim.problem = "the path " + socket_path.string() + " is too long for a local socket";
        return claim;
    }
    // Closing on exec matters for the lock too: a started program that inherited this descriptor
    // would keep it held after this process ended.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        claim.problem = open_problem("could not open " + lock_path.string(), errno);
        return claim;
    }

    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The attempt does not block, so a held lock leads on to a knock, and each round can also
        // win the lock if the holder has exited.
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            claim.problem = open_problem("could not lock " + lock_path.string(), errno);
            ::close(lock_fd);
            return claim;
        }
        // Another instance holds the lock; it listens once it has bound its socket.
        if (knock(address)) {
            claim.other_answered = true;
            ::close(lock_fd);
            return claim;
        }
        // Checked after both attempts, so even zero patience gets one try at each; a knock waiting
        // for its answer can carry the total past the limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            claim.problem = "the running launcher does not answer";
            ::close(lock_fd);
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // This process is the one instance: a socket left by one that ended is stale.
    ::unlink(socket_path.c_str());
    int listen_fd = local_socket();
    // The mode is set between bind and listen, so no connection can be made before the socket is
    // restricted to its owner.
    if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 8) != 0) {
        // The message is built before the descriptors are closed, since close may change errno.
        claim.problem = open_problem("could not listen on " + socket_path.string(), errno);
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return claim;
    }
    claim.listener = std::make_unique<InstanceListener>(lock_fd, listen_fd, socket_path);
    return claim;
}

}  // namespace veltaris::platform
