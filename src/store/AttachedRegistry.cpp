/*
 * Reads the disk-image tools' per-user registry directly. stateFolder finds and checks the state
 * folder, and registryFolder does the same for the registry folder inside it. readAttachedRegistry
 * keeps an entry only when it has an image path, its daemon process is still at work, and its
 * mount point appears in this process's mount table. mountPointsOnFullDisks collects the mount
 * points of entries that carry a full mark, and watchAttachedRegistry adds an inotify watch on
 * that same folder. Every folder must be a directory owned by the current user with no group or
 * other permission bits; any other folder counts as a failed read.
 */
#include "AttachedRegistry.h"

#include "base/MountTable.h"
#include "base/ProcessIdentity.h"
#include "base/Registry.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkhold {

namespace {

// The tools keep their state in a folder only the user can enter; one that is anything else makes
// them refuse to work, and so the listing fails here too.
enum class Folder { isPrivate, missing, refused };

Folder folderState(const std::string& path) {
    struct stat st {};
    // lstat is used, so a symbolic link standing in place of the folder is refused rather than
    // followed.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Folder::missing : Folder::refused;
    // Mode 0700 passes, while 0755 fails because 0755 & 077 is 055; another owner fails too.
    const bool owned = S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
    return owned ? Folder::isPrivate : Folder::refused;
}

// The tools' state folder, chosen by their own rule. Empty when it does not exist yet: then
// nothing was ever attached.
std::optional<std::string> stateFolder() {
    std::string folder = diskimage::registry::stateFolderPath();
    switch (folderState(folder)) {
    case Folder::missing:
        // An empty string rather than nullopt means a missing folder, so callers can tell "nothing
        // attached" apart from "cannot read".
        return std::string();
    case Folder::refused:
        return std::nullopt;
    case Folder::isPrivate:
        break;
    }
    // A folder that passed the check but fails realpath is treated like a refused one.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    folder = resolved;
    std::free(resolved);
    return folder;
}

// Small files only, and never a FIFO someone planted: it would hold the reader.
std::optional<std::string> readEntry(const std::string& path) {
    // O_NONBLOCK makes open return at once even on a FIFO, and the fstat check then rejects
    // anything that is not a regular file before the first read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buffer, std::size_t(n));
        // Reading fails as soon as more than 16 MiB (16 << 20 bytes) has been read; a file of
        // exactly that size still passes.
        ok = text.size() <= (16u << 20);
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

std::set<std::string> mountPoints() {
    std::set<std::string> out;
    diskimage::forEachMount("self", [&out](const diskimage::MountEntry& mount) {
        out.insert(mount.mountPoint);
        // Returning true keeps the walk going through every mount.
        return true;
    });
    return out;
}

// As the listing's text: bytes that are not UTF-8 and control characters read as U+FFFD.
QString listingText(const std::string& bytes) {
    QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    for (QChar& c : text)
        if ((c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c.unicode() == 0x7f)
            c = QChar::ReplacementCharacter;
    return text;
}

// The registry folder, when it is there and the user's alone.
std::optional<std::string> registryFolder() {
    const std::optional<std::string> folder = stateFolder();
    // Unlike readAttachedRegistry, a missing state folder gives nullopt here as well.
    if (!folder || folder->empty() || folderState(diskimage::registry::registryFolderIn(*folder)) != Folder::isPrivate)
        return std::nullopt;
    return diskimage::registry::registryFolderIn(*folder);
}

} // namespace

QSet<QString> mountPointsOnFullDisks() {
    QSet<QString> full;
    const std::optional<std::string> registry = registryFolder();
    DIR* entries = registry ? ::opendir(registry->c_str()) : nullptr;
    // Any failure to find or open the folder gives an empty set rather than an error.
    if (!entries)
        return full;
    while (const dirent* entry = ::readdir(entries)) {
        // Only names that are full marks count. The entry file for the same id is then read for
        // its mount point.
        const std::optional<std::string> id = diskimage::registry::idOfFullMark(entry->d_name);
        if (!id)
            continue;
        const std::optional<std::string> text = readEntry(*registry + "/" + diskimage::registry::entryFileName(*id));
        if (!text)
            continue;
        const std::string mountPoint = diskimage::registry::decode(*text).mountPoint;
        if (!mountPoint.empty())
            full.insert(listingText(mountPoint));
    }
    ::closedir(entries);
    return full;
}

bool watchAttachedRegistry(int inotifyFd) {
    const std::optional<std::string> registry = registryFolder();
    // False while the registry folder is missing or fails the checks, so the caller can try again
    // later.
    return registry && ::inotify_add_watch(inotifyFd, registry->c_str(),
                                           IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR) >= 0;
}

std::optional<QMap<QString, QString>> readAttachedRegistry() {
    const std::optional<std::string> folder = stateFolder();
    if (!folder)
        return std::nullopt;
    QMap<QString, QString> attached;
    // A missing state folder or registry folder means nothing is attached and gives an empty map;
    // a folder that fails the checks or cannot be opened gives nullopt.
    if (folder->empty())
        return attached;
    const std::string registry = diskimage::registry::registryFolderIn(*folder);
    switch (folderState(registry)) {
    case Folder::missing:
        return attached;
    case Folder::refused:
        return std::nullopt;
    case Folder::isPrivate:
        break;
    }
    DIR* entries = ::opendir(registry.c_str());
    if (!entries)
        return std::nullopt;
    // The mount table is read once, before the loop, and each entry is checked against that one
    // snapshot.
    const std::set<std::string> mounted = mountPoints();
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (!diskimage::registry::idOfEntry(name))
            continue;
        const std::optional<std::string> text = readEntry(registry + "/" + name);
        if (!text)
            continue;
        const diskimage::registry::Entry attachedImage = diskimage::registry::decode(*text);
        if (attachedImage.imagePath.empty() ||
            !diskimage::processAtWork(attachedImage.daemonPid, attachedImage.daemonStart) ||
            !mounted.count(attachedImage.mountPoint))
            continue;
        // An entry with the same image path replaces any one inserted before it.
        attached.insert(listingText(attachedImage.imagePath), listingText(attachedImage.mountPoint));
    }
    ::closedir(entries);
    return attached;
}

} // namespace larkhold
