// A host disk that loses power. Mounted over <state>/live, it keeps in <state>/durable only what a
// real disk must keep after a power cut: a file's contents as of its last fsync or fdatasync, and
// a folder's names as of its last fsync of the folder. Nothing else is promised (not a name made by
// creating or renaming a file whose folder was never synced, not data written and closed), so code
// that relies on more than POSIX promises finds out here. With --cut-at N it loses power at its
// N-th sync, before keeping it; it counts syncs in <state>/syncs either way.
//
//   larkhold-test-lossyfs <state> <mountpoint> [--cut-at N]   serve (in the foreground)
//   larkhold-test-lossyfs --rebuild <state> <folder>          the tree a disk shows after the cut
//
// Files are known by an id of their own, not by inode number: a number freed and given to a new
// file must not give the new file's contents to an old name.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

std::string live;
std::string durable;
long cutAt = 0;
long syncs = 0;
std::mutex mutex; // one sync at a time keeps the durable copy whole between them
std::map<ino_t, unsigned long> ids;
unsigned long nextId = 1;

std::string at(const char* path) { return live + path; }

unsigned long idOf(ino_t ino) {
    auto [it, made] = ids.try_emplace(ino, nextId);
    if (made) {
        ++nextId;
    }
    return it->second;
}

// Written aside and renamed in: the lossy host itself is only ever killed, never cut.
bool putFile(const std::string& path, const std::string& bytes) {
    const std::string aside = path + ".new";
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out && ::rename(aside.c_str(), path.c_str()) == 0;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Counts a sync, and loses power at the one asked for: from here the kernel gets no answer.
void countSync() {
    ++syncs;
    putFile(durable + "/../syncs", std::to_string(syncs) + "\n");
    if (cutAt > 0 && syncs >= cutAt) {
        ::_exit(0);
    }
}

// A file's contents, holes left out: "<size>\n" then "<offset> <length>\n<bytes>" for each stretch.
int keepContents(int fd, ino_t ino) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -errno;
    }
    std::string kept = std::to_string(st.st_size) + "\n";
    std::vector<char> buffer(1 << 20);
    off_t data = 0;
    while ((data = ::lseek(fd, data, SEEK_DATA)) >= 0 && data < st.st_size) {
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            hole = st.st_size;
        }
        for (off_t pos = data; pos < hole;) {
            const ssize_t n = ::pread(fd, buffer.data(), std::min<off_t>(hole - pos, off_t(buffer.size())), pos);
            if (n <= 0) {
                return n < 0 ? -errno : -EIO;
            }
            kept += std::to_string(pos) + " " + std::to_string(n) + "\n";
            kept.append(buffer.data(), static_cast<std::size_t>(n));
            pos += n;
        }
        data = hole;
    }
    return putFile(durable + "/objects/" + std::to_string(idOf(ino)), kept) ? 0 : -EIO;
}

// A folder's names: "<d|f|l> <id> <mode> <name>\n", a link's target in its own object.
int keepNames(const std::string& folder, ino_t ino) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return -errno;
    }
    std::string names;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        const unsigned long id = idOf(st.st_ino);
        if (kind == 'l') {
            char target[4096];
            const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
            putFile(durable + "/objects/" + std::to_string(id), std::string(target, n > 0 ? std::size_t(n) : 0));
        }
        names += std::string(1, kind) + " " + std::to_string(id) + " " + std::to_string(st.st_mode & 07777) + " " +
                 e->d_name + "\n";
    }
    ::closedir(dir);
    return putFile(durable + "/folders/" + std::to_string(idOf(ino)), names) ? 0 : -EIO;
}

// A name that goes may free its inode number for a new file, which must get an id of its own.
void forgetIfLast(const char* path) {
    struct stat st {};
    if (::lstat(at(path).c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || st.st_nlink <= 1)) {
        ids.erase(st.st_ino);
    }
}

int fail(int rc) { return rc < 0 ? -errno : rc; }

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return fail(fi ? ::fstat(int(fi->fh), st) : ::lstat(at(path).c_str(), st));
}
int opReadlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(at(path).c_str(), buf, size - 1);
    if (n < 0) {
        return -errno;
    }
    buf[n] = 0;
    return 0;
}
int opMkdir(const char* path, mode_t mode) { return fail(::mkdir(at(path).c_str(), mode)); }
int opUnlink(const char* path) {
    std::lock_guard lock(mutex);
    forgetIfLast(path);
    return fail(::unlink(at(path).c_str()));
}
int opRmdir(const char* path) {
    std::lock_guard lock(mutex);
    forgetIfLast(path);
    return fail(::rmdir(at(path).c_str()));
}
int opSymlink(const char* target, const char* path) { return fail(::symlink(target, at(path).c_str())); }
int opRename(const char* from, const char* to, unsigned int flags) {
    std::lock_guard lock(mutex);
    if (!(flags & RENAME_EXCHANGE)) {
        forgetIfLast(to);
    }
    return fail(::renameat2(AT_FDCWD, at(from).c_str(), AT_FDCWD, at(to).c_str(), flags));
}
int opLink(const char* from, const char* to) { return fail(::link(at(from).c_str(), at(to).c_str())); }
int opChmod(const char* path, mode_t mode, fuse_file_info*) { return fail(::chmod(at(path).c_str(), mode)); }
int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return fail(::lchown(at(path).c_str(), uid, gid));
}
int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
    return fail(fi ? ::ftruncate(int(fi->fh), size) : ::truncate(at(path).c_str(), size));
}
int opUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    return fail(fi ? ::futimens(int(fi->fh), tv) : ::utimensat(AT_FDCWD, at(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}
int opOpen(const char* path, fuse_file_info* fi) {
    const int fd = ::open(at(path).c_str(), fi->flags & ~O_DIRECT);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}
int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::open(at(path).c_str(), (fi->flags & ~O_DIRECT) | O_CREAT, mode);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}
int opRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return fail(int(::pread(int(fi->fh), buf, size, offset)));
}
int opWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return fail(int(::pwrite(int(fi->fh), buf, size, offset)));
}
int opStatfs(const char*, struct statvfs* st) { return fail(::statvfs(live.c_str(), st)); }
int opRelease(const char*, fuse_file_info* fi) { return fail(::close(int(fi->fh))); }
int opFsync(const char*, int, fuse_file_info* fi) {
    std::lock_guard lock(mutex);
    countSync();
    struct stat st {};
    if (::fstat(int(fi->fh), &st) != 0) {
        return -errno;
    }
    return keepContents(int(fi->fh), st.st_ino);
}
int opFsyncdir(const char* path, int, fuse_file_info*) {
    std::lock_guard lock(mutex);
    countSync();
    struct stat st {};
    if (::lstat(at(path).c_str(), &st) != 0) {
        return -errno;
    }
    return keepNames(at(path), st.st_ino);
}
int opReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* dir = ::opendir(at(path).c_str());
    if (!dir) {
        return -errno;
    }
    while (dirent* e = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags(0));
    }
    ::closedir(dir);
    return 0;
}
int opAccess(const char* path, int mask) { return fail(::access(at(path).c_str(), mask)); }
int opFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
    return fail(::fallocate(int(fi->fh), mode, offset, length));
}
off_t opLseek(const char*, off_t offset, int whence, fuse_file_info* fi) {
    const off_t r = ::lseek(int(fi->fh), offset, whence);
    return r < 0 ? -errno : r;
}

// What is on the host when serving starts counts as durable.
void keepEverything(const std::string& folder) {
    struct stat st {};
    ::lstat(folder.c_str(), &st);
    keepNames(folder, st.st_ino);
    DIR* dir = ::opendir(folder.c_str());
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        const std::string path = folder + "/" + e->d_name;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || ::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            keepEverything(path);
        } else if (S_ISREG(st.st_mode)) {
            const int fd = ::open(path.c_str(), O_RDONLY);
            keepContents(fd, st.st_ino);
            ::close(fd);
        }
    }
    if (dir) {
        ::closedir(dir);
    }
}

void rebuild(const std::string& state, unsigned long id, const std::string& folder) {
    ::mkdir(folder.c_str(), 0755);
    std::istringstream names(fileText(state + "/durable/folders/" + std::to_string(id)));
    std::string line;
    while (std::getline(names, line)) {
        std::istringstream fields(line);
        char kind = 0;
        unsigned long child = 0;
        unsigned mode = 0;
        fields >> kind >> child >> mode;
        std::string name;
        std::getline(fields, name);
        const std::string path = folder + "/" + name.substr(1);
        const std::string object = fileText(state + "/durable/objects/" + std::to_string(child));
        if (kind == 'd') {
            rebuild(state, child, path);
            ::chmod(path.c_str(), mode);
        } else if (kind == 'l') {
            ::symlink(object.c_str(), path.c_str());
        } else {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
            std::size_t pos = object.find('\n');
            if (pos != std::string::npos) {
                ::ftruncate(fd, std::stoll(object.substr(0, pos)));
                ++pos;
                while (pos < object.size()) {
                    const std::size_t end = object.find('\n', pos);
                    std::istringstream head(object.substr(pos, end - pos));
                    long long offset = 0, length = 0;
                    head >> offset >> length;
                    ::pwrite(fd, object.data() + end + 1, std::size_t(length), offset);
                    pos = end + 1 + std::size_t(length);
                }
            }
            ::close(fd);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--rebuild") == 0) {
        rebuild(argv[2], 1, argv[3]);
        return 0;
    }
    if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--cut-at") == 0)) {
        std::fprintf(stderr, "usage: larkhold-test-lossyfs <state> <mountpoint> [--cut-at N] | --rebuild <state> <folder>\n");
        return 2;
    }
    const std::string state = argv[1];
    live = state + "/live";
    durable = state + "/durable";
    cutAt = argc == 5 ? std::atol(argv[4]) : 0;
    ::mkdir(live.c_str(), 0755);
    ::mkdir(durable.c_str(), 0755);
    ::mkdir((durable + "/objects").c_str(), 0755);
    ::mkdir((durable + "/folders").c_str(), 0755);
    struct stat root {};
    ::lstat(live.c_str(), &root);
    idOf(root.st_ino); // the root is id 1, where a rebuild begins
    keepEverything(live);
    putFile(state + "/syncs", "0\n");

    static fuse_operations ops{};
    ops.getattr = opGetattr;
    ops.readlink = opReadlink;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.truncate = opTruncate;
    ops.utimens = opUtimens;
    ops.open = opOpen;
    ops.create = opCreate;
    ops.read = opRead;
    ops.write = opWrite;
    ops.statfs = opStatfs;
    ops.release = opRelease;
    ops.fsync = opFsync;
    ops.fsyncdir = opFsyncdir;
    ops.readdir = opReaddir;
    ops.access = opAccess;
    ops.fallocate = opFallocate;
    ops.lseek = opLseek;
    std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"),
                            const_cast<char*>("-o"), const_cast<char*>("default_permissions,fsname=lossyfs")};
    return fuse_main(int(args.size()), args.data(), &ops, nullptr);
}
