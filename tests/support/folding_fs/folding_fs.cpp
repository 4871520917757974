// veltaris-folding-fs BACKING MOUNTPOINT [fuse options]: a FUSE file system over the folder
// BACKING that treats names as APFS's default volumes do: case-insensitive and
// normalization-insensitive, case-preserving. A name is found whatever its letter case and
// whatever its Unicode normalization; a new entry keeps the spelling it was created with;
// creating a name that an existing entry already answers to finds that entry. For the
// tests of the launcher on such a volume (Linux has none of its own).
#define FUSE_USE_VERSION 31

#include "platform/names.h"

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_backing;

// The entry of `folder` (a backing path) that answers to `name`: the exact name when it
// exists, else the first whose folded name matches, else nothing.
std::string find_in(const std::string& folder, const std::string& name) {
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) == 0) return name;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return {};
    const std::string want = veltaris::platform::folded_name(name);
    std::string found;
    while (dirent* e = ::readdir(dir)) {
        std::string candidate = e->d_name;
        if (candidate == "." || candidate == "..") continue;
        if (veltaris::platform::folded_name(candidate) == want) {
            found = candidate;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The backing path for `path` as the volume finds it. Components that nothing answers to
// keep their spelling (so that a new entry is created as named). `leaf` receives the last
// component as it was asked for.
std::string resolve(const char* path, std::string* leaf = nullptr) {
    std::string at = g_backing;
    std::string rest = path;
    std::size_t start = 0;
    std::string last;
    while (start < rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        last = part;
        std::string found = find_in(at, part);
        at += "/" + (found.empty() ? part : found);
    }
    if (leaf) *leaf = last;
    return at;
}

std::string parent_of(const std::string& backing) { return backing.substr(0, backing.rfind('/')); }

int fail() { return -errno; }

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi && fi->fh) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : fail();
    return ::lstat(resolve(path).c_str(), st) == 0 ? 0 : fail();
}

int fs_readlink(const char* path, char* buf, size_t size) {
    ssize_t n = ::readlink(resolve(path).c_str(), buf, size - 1);
    if (n < 0) return fail();
    buf[n] = '\0';
    return 0;
}

int fs_mkdir(const char* path, mode_t mode) { return ::mkdir(resolve(path).c_str(), mode) == 0 ? 0 : fail(); }
int fs_unlink(const char* path) { return ::unlink(resolve(path).c_str()) == 0 ? 0 : fail(); }
int fs_rmdir(const char* path) { return ::rmdir(resolve(path).c_str()) == 0 ? 0 : fail(); }
int fs_symlink(const char* target, const char* path) {
    return ::symlink(target, resolve(path).c_str()) == 0 ? 0 : fail();
}
int fs_link(const char* from, const char* to) { return ::link(resolve(from).c_str(), resolve(to).c_str()) == 0 ? 0 : fail(); }

int fs_rename(const char* from, const char* to, unsigned int flags) {
    const std::string source = resolve(from);
    std::string asked;
    std::string target = resolve(to, &asked);
    const std::string spelled = parent_of(target) + "/" + asked;
    if (flags == 0 && target != spelled) {
        // An entry answers to the new name under another spelling: the renamed entry takes
        // the new spelling, replacing that entry unless it is the entry itself.
        struct stat a {}, b {};
        if (::lstat(source.c_str(), &a) == 0 && ::lstat(target.c_str(), &b) == 0 &&
            (a.st_dev != b.st_dev || a.st_ino != b.st_ino)) {
            if (S_ISDIR(b.st_mode) ? ::rmdir(target.c_str()) != 0 : ::unlink(target.c_str()) != 0) return fail();
        }
        target = spelled;
    }
    return ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), flags) == 0 ? 0 : fail();
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fi && fi->fh) return ::fchmod(static_cast<int>(fi->fh), mode) == 0 ? 0 : fail();
    return ::chmod(resolve(path).c_str(), mode) == 0 ? 0 : fail();
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return ::lchown(resolve(path).c_str(), uid, gid) == 0 ? 0 : fail();
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (fi && fi->fh) return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
    return ::truncate(resolve(path).c_str(), size) == 0 ? 0 : fail();
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    if (fi && fi->fh) return ::futimens(static_cast<int>(fi->fh), tv) == 0 ? 0 : fail();
    return ::utimensat(AT_FDCWD, resolve(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int fs_open(const char* path, fuse_file_info* fi) {
    int fd = ::open(resolve(path).c_str(), fi->flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    int fd = ::open(resolve(path).c_str(), fi->flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int fs_statfs(const char*, struct statvfs* st) { return ::statvfs(g_backing.c_str(), st) == 0 ? 0 : fail(); }

int fs_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
    int fd = static_cast<int>(fi->fh);
    return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

int fs_opendir(const char* path, fuse_file_info* fi) {
    DIR* dir = ::opendir(resolve(path).c_str());
    if (!dir) return fail();
    fi->fh = reinterpret_cast<uint64_t>(dir);
    return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    return 0;
}

int fs_releasedir(const char*, fuse_file_info* fi) {
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

int fs_fsyncdir(const char*, int, fuse_file_info* fi) {
    return ::fsync(::dirfd(reinterpret_cast<DIR*>(fi->fh))) == 0 ? 0 : fail();
}

int fs_access(const char* path, int mask) { return ::access(resolve(path).c_str(), mask) == 0 ? 0 : fail(); }

int fs_fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return ::fallocate(static_cast<int>(fi->fh), mode, offset, length) == 0 ? 0 : fail();
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
    // Inode numbers are the backing folder's, so that one file found under two spellings
    // is one file; nothing is cached, so that every spelling is looked up here.
    cfg->use_ino = 1;
    cfg->readdir_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->hard_remove = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BACKING MOUNTPOINT [fuse options]\n", argv[0]);
        return 2;
    }
    char* real = ::realpath(argv[1], nullptr);
    if (!real) {
        std::perror(argv[1]);
        return 2;
    }
    g_backing = real;
    std::free(real);
    ::umask(0);  // the modes asked for reach the backing folder as they are

    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readlink = fs_readlink;
    ops.mkdir = fs_mkdir;
    ops.unlink = fs_unlink;
    ops.rmdir = fs_rmdir;
    ops.symlink = fs_symlink;
    ops.rename = fs_rename;
    ops.link = fs_link;
    ops.chmod = fs_chmod;
    ops.chown = fs_chown;
    ops.truncate = fs_truncate;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.statfs = fs_statfs;
    ops.release = fs_release;
    ops.fsync = fs_fsync;
    ops.opendir = fs_opendir;
    ops.readdir = fs_readdir;
    ops.releasedir = fs_releasedir;
    ops.fsyncdir = fs_fsyncdir;
    ops.init = fs_init;
    ops.access = fs_access;
    ops.create = fs_create;
    ops.utimens = fs_utimens;
    ops.fallocate = fs_fallocate;

    // fuse_main takes the mount point and the options; one thread, so that looking a name
    // up and creating it are one step.
    std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s")};
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
