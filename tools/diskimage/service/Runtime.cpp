#include "service/Runtime.h"

#include "Crypto.h"
#include "base/MountTable.h"
#include "base/Registry.h"
#include "base/Util.h"
#include "mounting/Mounter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

std::string ensurePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throwErrno(path, errno);
    }
    if (!registry::privateFolder(path)) {
        throw ToolError(path + " is not a private folder of this user; refusing to keep state there");
    }
    return path;
}

std::string userName() {
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) {
        return pw->pw_name;
    }
    return std::to_string(::getuid());
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return home;
    }
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        return pw->pw_dir;
    }
    return "/tmp";
}

std::string registryFolder() {
    return ensurePrivateFolder(registry::registryFolderIn(runtime::folder()));
}

std::optional<AttachedImage> load(const std::string& path) {
    try {
        auto bytes = readFile(path);
        AttachedImage a{registry::decode(std::string(bytes.begin(), bytes.end())), {}};
        if (a.imagePath.empty()) {
            return std::nullopt;
        }
        a.id = registry::idOfEntry(baseName(path)).value_or("");
        return a;
    } catch (const ToolError&) {
        return std::nullopt;
    }
}

std::string plistHeader() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n";
}

std::string entities(const AttachedImage& image, const std::string& indent) {
    return indent + "<key>system-entities</key>\n" + indent + "<array>\n" + indent + "\t<dict>\n" + indent +
           "\t\t<key>content-hint</key>\n" + indent + "\t\t<string>Linux_Filesystem</string>\n" + indent +
           "\t\t<key>dev-entry</key>\n" + indent + "\t\t<string>" + xmlEscape(image.diskFolder + "/disk") +
           "</string>\n" + indent + "\t\t<key>mount-point</key>\n" + indent + "\t\t<string>" +
           xmlEscape(image.mountPoint) + "</string>\n" + indent + "\t\t<key>volume-kind</key>\n" + indent +
           "\t\t<string>ext4</string>\n" + indent + "\t</dict>\n" + indent + "</array>\n";
}

// Whether what `folder` shows is a disk server's FUSE mount, which the folder's clean-up may take
// away; anything mounted over it is not this tool's.
bool diskServedAt(const std::string& folder) {
    std::string type;
    forEachMount("self", [&](const MountEntry& m) {
        if (m.mountPoint == folder) {
            type = m.type;
        }
        return true;
    });
    return type == "fuse.larkhold";
}

} // namespace

bool AttachedImage::stillInItsFolder() const {
    return device.empty() ? isMountPoint(mountPoint) : deviceAtFolder(device, mountPoint) != DeviceAtFolder::absent;
}

bool AttachedImage::mountedInItsFolder() const {
    return device.empty() ? isMountPoint(mountPoint) : deviceMountedAt(device, mountPoint);
}

bool AttachedImage::alive() const {
    return processAtWork(daemonPid, daemonStart);
}

std::string xmlEscape(const std::string& text) {
    return registry::escapeMarkup(xmlSafeText(text));
}

std::string attachPlist(const AttachedImage& image) {
    return plistHeader() + "<dict>\n" + entities(image, "\t") + "</dict>\n</plist>\n";
}

std::string infoPlist(const std::vector<AttachedImage>& images) {
    std::string out = plistHeader() + "<dict>\n\t<key>images</key>\n\t<array>\n";
    for (const auto& image : images) {
        out += "\t\t<dict>\n\t\t\t<key>image-path</key>\n\t\t\t<string>" + xmlEscape(image.imagePath) +
               "</string>\n\t\t\t<key>image-type</key>\n\t\t\t<string>sparse bundle disk image</string>\n" +
               entities(image, "\t\t\t") + "\t\t</dict>\n";
    }
    return out + "\t</array>\n</dict>\n</plist>\n";
}

namespace runtime {

std::string folder() {
    // Resolved, because the disk folders below it are compared with the kernel's list of mounts.
    return realPath(ensurePrivateFolder(registry::stateFolderPath()));
}

void log(const std::string& what, const std::string& transcript) {
    try {
        const std::string path = folder() + "/diskimage.log";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size > (1 << 20)) {
            (void)::ftruncate(fd, 0);
        }
        const std::time_t now = std::time(nullptr);
        char stamp[32] = {};
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
        const std::string entry = std::string(stamp) + " " + what + "\n" + withoutTrailingSpace(transcript) + "\n";
        (void)::write(fd, entry.data(), entry.size());
        ::close(fd);
    } catch (const std::exception&) {
    }
}

MountLock::MountLock() {
    const std::string path = folder() + "/mounts.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        throwErrno(path, errno);
    }
    // Whoever holds it only mounts or unmounts a volume, so two minutes is long past any wait
    // that will end by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int err = errno;
            ::close(fd_);
            throwErrno(path, err);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(fd_);
            throw ToolError(Failure::busy, "Resource busy (another volume is being mounted; try again)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MountLock::~MountLock() {
    ::close(fd_);
}

std::string imageId(const std::string& imagePath) {
    auto digest = crypto::sha256(asBytes(imagePath));
    return hex(ByteView(digest).first(10));
}

std::string diskFolderFor(const std::string& imagePath) {
    return ensurePrivateFolder(folder() + "/disks") + "/" + imageId(imagePath);
}

WorkFolder::WorkFolder() {
    std::array<std::uint8_t, 8> r{};
    crypto::randomFill(r);
    path_ = ensurePrivateFolder(folder() + "/disks") + "/work-" + hex(r);
    const std::string lock = path_ + ".lock";
    lock_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) {
        throwErrno(lock, errno);
    }
    ::flock(lock_, LOCK_EX);
    ensurePrivateFolder(path_);
}

WorkFolder::~WorkFolder() {
    ::rmdir(path_.c_str());
    ::unlink((path_ + ".lock").c_str());
    ::close(lock_);
}

void WorkFolder::noteMountPoint(const std::string& mountPoint) {
    if (::ftruncate(lock_, 0) == 0) {
        (void)::pwrite(lock_, mountPoint.data(), mountPoint.size(), 0);
    }
}

void sweepStaleWork() {
    const std::string disks = ensurePrivateFolder(folder() + "/disks");
    std::vector<std::string> locks;
    if (DIR* d = ::opendir(disks.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("work-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
                locks.push_back(disks + "/" + name);
            }
        }
        ::closedir(d);
    }
    for (const std::string& lock : locks) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            continue; // its tool is still at work
        }
        std::string mountPoint;
        readToEnd(fd, mountPoint, 4096);
        const std::string work = lock.substr(0, lock.size() - 5);
        if (!mountPoint.empty()) {
            abandonVolume({}, mountPoint);
            ::rmdir(mountPoint.c_str());
        }
        if (diskServedAt(work)) {
            fuseUnmount(work, true);
        }
        ::rmdir(work.c_str());
        ::unlink(lock.c_str());
        ::close(fd);
    }
}

namespace {

// A folder volumes are mounted in must be a real folder (no symbolic link) that only this user or
// root can change: anyone else able to write there could plant a link that moves a volume, and
// the files in it, into a folder of their own.
void requireTrustedFolder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throwErrno(path, errno);
    }
    // A group of the user's own (the user's name, as with a umask of 002) is the user alone.
    const group* owners = ::getgrgid(st.st_gid);
    const bool ownGroup = st.st_gid == ::getgid() && owners && owners->gr_name && owners->gr_name == userName();
    if (!S_ISDIR(st.st_mode) || (st.st_uid != ::getuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH) ||
        ((st.st_mode & S_IWGRP) && !ownGroup)) {
        throw ToolError(Failure::unsafeMountRoot,
                        "The folder for unlocked vaults is not safe to use: it must belong to you, and nobody else "
                        "may be able to change it.");
    }
}

} // namespace

std::string mountRoot(bool hidden) {
    std::string root;
    if (const char* env = std::getenv("LARKHOLD_MOUNT_ROOT"); env && *env) {
        root = env;
    } else {
        std::string media = "/media/" + userName();
        struct stat st {};
        if (::stat(media.c_str(), &st) != 0 && ::access("/media", W_OK) == 0) {
            ::mkdir(media.c_str(), 0700);
        }
        root = ::access(media.c_str(), W_OK | X_OK) == 0 ? media : homeFolder() + "/Vaults";
    }
    makeDirectories(root, 0700);
    // The kernel lists mounts by their resolved paths; a mount point spelt otherwise (a symbolic
    // link in the home folder's path, a trailing slash in the variable) would never be seen as
    // mounted. Below the resolved root no link is followed.
    root = realPath(root);
    requireTrustedFolder(root);
    if (hidden) {
        root += "/.larkhold-hidden";
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
            throwErrno(root, errno);
        }
        requireTrustedFolder(root);
    }
    return root;
}

std::string createMountPoint(const std::string& root, const std::string& volumeName) {
    // A folder name cannot hold a slash; the name shows it as a colon, as other desktops do. Names
    // kept from earlier versions of the tools may begin with a dot, which would hide the volume
    // or take the hidden volumes' folder, or may not be UTF-8, which the property lists cannot
    // carry; their folders get a safe spelling.
    std::string name = validUtf8(volumeName) ? volumeName : std::string("Untitled");
    std::replace(name.begin(), name.end(), '/', ':');
    if (name[0] == '.') {
        name[0] = '_';
    }
    for (int n = 0; n < 1000; ++n) {
        std::string path = root + "/" + (n == 0 ? name : name + " " + std::to_string(n));
        if (::mkdir(path.c_str(), 0700) == 0) {
            return path;
        }
        if (errno != EEXIST) {
            throwErrno(path, errno);
        }
        // A folder left empty by an earlier run may be taken again; a mount or files may not.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !isMountPoint(path) &&
            ::rmdir(path.c_str()) == 0 && ::mkdir(path.c_str(), 0700) == 0) {
            return path;
        }
    }
    throw ToolError("no free mount point for \"" + name + "\" in " + root);
}

std::vector<AttachedImage> attachedImages() {
    std::vector<AttachedImage> out;
    std::string dir = registryFolder();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (registry::idOfEntry(name)) {
            if (auto a = load(dir + "/" + name)) {
                out.push_back(*a);
            }
        }
    }
    ::closedir(d);
    return out;
}

std::optional<AttachedImage> findByImage(const std::string& imagePath) {
    return findById(imageId(imagePath));
}

std::optional<AttachedImage> findById(const std::string& id) {
    return load(registryFolder() + "/" + registry::entryFileName(id));
}

std::optional<AttachedImage> findByMountPoint(const std::string& mountPoint) {
    std::string wanted = mountPoint;
    while (wanted.size() > 1 && wanted.back() == '/') {
        wanted.pop_back();
    }
    // A dead service's entry may name a folder that another volume has taken since; the live
    // volume is the one meant. Where one entry names the folder, its caller asks whether it lives.
    std::vector<AttachedImage> named;
    for (auto& a : attachedImages()) {
        if (a.mountPoint == wanted) {
            named.push_back(std::move(a));
        }
    }
    if (named.size() > 1) {
        for (const auto& a : named) {
            if (a.alive()) {
                return a;
            }
        }
    }
    return named.empty() ? std::nullopt : std::optional(named.front());
}

void forgetVolumesThatLeftTheirFolders() {
    for (const auto& a : attachedImages()) {
        // Volumes that udisks mounted are never in the tools' folders. A dead service's entry
        // stays for the clean-up of what it left.
        if (a.deviceObject.empty() && !a.mountPoint.empty() && a.alive() && !a.stillInItsFolder()) {
            forget(a.imagePath, a.daemonPid);
        }
    }
}

void save(const AttachedImage& a) {
    writeFileAtomically(registryFolder() + "/" + registry::entryFileName(imageId(a.imagePath)),
                        asBytes(registry::encode(a)));
}

void forget(const std::string& imagePath, int daemonPid) {
    std::string path = registryFolder() + "/" + registry::entryFileName(imageId(imagePath));
    if (auto a = load(path); a && (daemonPid == 0 || a->daemonPid == daemonPid)) {
        ::unlink(path.c_str());
        noteHostDiskFull(imagePath, false);
    }
}

void noteHostDiskFull(const std::string& imagePath, bool full) {
    try {
        const std::string path = registryFolder() + "/" + registry::fullMarkFileName(imageId(imagePath));
        if (!full) {
            ::unlink(path.c_str());
            return;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    } catch (const std::exception&) {
    }
}

bool hostDiskFullNoted(const std::string& imagePath) {
    try {
        const std::string path = registryFolder() + "/" + registry::fullMarkFileName(imageId(imagePath));
        return ::access(path.c_str(), F_OK) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void cleanUpAfterDeadDaemon(const AttachedImage& image) {
    MountLock lock;
    // The folder may have been free again for a while and taken by another image's volume.
    auto takenByAnother = [&](const std::string& path) {
        for (const auto& other : attachedImages()) {
            if (other.imagePath != image.imagePath && other.mountPoint == path && other.alive()) {
                return true;
            }
        }
        return false;
    };
    for (const std::string* path : {&image.mountPoint, &image.diskFolder}) {
        if (path->empty() || takenByAnother(*path)) {
            continue;
        }
        if (path == &image.mountPoint) {
            // The file system of a dead service turned read-only on the first failed write; it
            // leaves its folder now and goes once nothing in it is open.
            abandonVolume({image.device, image.deviceObject}, *path);
        } else if (diskServedAt(*path)) {
            fuseUnmount(*path, true);
        }
        ::rmdir(path->c_str());
    }
    forget(image.imagePath, image.daemonPid);
}

} // namespace runtime

} // namespace larkhold::diskimage
