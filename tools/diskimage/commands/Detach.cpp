#include "base/MountTable.h"
#include "base/Util.h"
#include "commands/Verbs.h"
#include "mounting/Mounter.h"
#include "service/Runtime.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace larkhold::diskimage {

std::optional<AttachedImage> findVolume(const std::string& mountPoint) {
    if (auto a = runtime::findByMountPoint(mountPoint)) {
        return a;
    }
    if (!mountPoint.empty() && mountPoint[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) {
            std::string absolute = std::string(cwd) + "/" + mountPoint;
            while (absolute.rfind("/./") != std::string::npos) {
                absolute.erase(absolute.rfind("/./"), 2);
            }
            if (auto a = runtime::findByMountPoint(absolute)) {
                return a;
            }
        }
    }
    struct stat st {};
    if (::stat(mountPoint.c_str(), &st) == 0) {
        return runtime::findByMountPoint(realPath(mountPoint));
    }
    return std::nullopt;
}

namespace {

// Syncs the file system `dir` is on in a child process, which is left to finish by itself once the
// host disk is noted full: the disk service then holds the writes it has no room for, and the sync
// waits for them until room is made, in the kernel, where no signal ends it. A process whose thread
// waits there never ends, and its caller would wait for it. False when the sync failed.
bool syncLeavingItWhenTheHostIsFull(int dir, const std::string& imagePath) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return ::syncfs(dir) == 0;
    }
    if (pid == 0) {
        // Nothing of the caller's stays open here: its pipes must close when this process has ended.
        if (dir < 3 && (dir = ::fcntl(dir, F_DUPFD, 3)) < 0) {
            _exit(1);
        }
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3 && null >= 0; ++fd) {
            ::dup2(null, fd);
        }
        if (dir != 3 && ::dup2(dir, 3) < 0) {
            _exit(1);
        }
        ::close_range(4, ~0u, 0);
        _exit(::syncfs(3) == 0 ? 0 : 1);
    }
    const int child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool synced = true; // when left, the service's write-out tells what becomes of it
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            synced = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (runtime::hostDiskFullNoted(imagePath)) {
            break;
        }
        pollfd ended{child, POLLIN, 0};
        ::poll(&ended, child >= 0 ? 1 : 0, 100);
    }
    if (child >= 0) {
        ::close(child);
    }
    return synced;
}

// What the service said when asked to write the volume out: nothing when it could not be asked
// (a service of earlier tools, or one that ended).
struct ServiceWord {
    std::optional<Failure> failure;
    bool unwritten = false; // written out, but writes that failed before never reached the disk
    bool unseen = false;    // the service could not reach the volume to sync it
};

std::optional<ServiceWord> askForWriteOut(const AttachedImage& a) {
    // The service is busy while it checks or renames the volume.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int fd = ::open((a.diskFolder + "/write-out").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char report[64] = {};
            const ssize_t got = ::read(fd, report, sizeof report - 1);
            ::close(fd);
            const std::string said = "\n" + std::string(report, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            ServiceWord word;
            word.unwritten = said.find("\nunwritten\n") != std::string::npos;
            word.unseen = said.find("\nunseen\n") != std::string::npos;
            return word;
        }
        if (errno == ENOSPC) {
            return ServiceWord{Failure::hostDiskFull};
        }
        if (errno == EIO) {
            return ServiceWord{Failure::storageFailed};
        }
        if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Has what the volume holds written out while it is still mounted, and says what kept that from
// reaching the disk, if anything. The service syncs the volume where it sees it, flushes the bands
// and tells whether a write failed since it was last asked: its word decides. Where it could not
// reach the volume (udisks may mount where the service cannot look), or cannot be asked (a service
// of earlier tools), the folder is synced here, only when it shows the volume's own device, and the
// service asked again. `unwrittenBefore`: written out, but writes that failed earlier (told by an
// earlier lock that was refused) never reached the disk.
std::optional<Failure> writeOut(const AttachedImage& a, bool& unwrittenBefore) {
    std::optional<ServiceWord> word = askForWriteOut(a);
    if (word && (word->failure || !word->unseen)) {
        unwrittenBefore = word->unwritten;
        return word->failure;
    }
    bool folderFailed = false;
    struct stat device {};
    if (!a.device.empty() && ::stat(a.device.c_str(), &device) == 0 && S_ISBLK(device.st_mode)) {
        const int dir = ::open(a.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (dir >= 0 && ::fstat(dir, &st) == 0 && st.st_dev == device.st_rdev) {
            folderFailed = !syncLeavingItWhenTheHostIsFull(dir, a.imagePath);
        }
        if (dir >= 0) {
            ::close(dir);
        }
    }
    if (word) {
        word = askForWriteOut(a); // the bands flushed after what the sync wrote
    }
    if (word) {
        unwrittenBefore = word->unwritten;
        return word->failure;
    }
    return folderFailed ? std::optional(Failure::storageFailed) : std::nullopt;
}

bool stillListed(const AttachedImage& a) {
    const std::optional<AttachedImage> now = a.id.empty() ? runtime::findByImage(a.imagePath) : runtime::findById(a.id);
    return now && now->daemonPid == a.daemonPid && now->daemonStart == a.daemonStart;
}

// As in attach, only the holder of the image's lock clears up after a dead service: another attach
// may be starting a new service in the same folder, and once it has, the entry is that one's. An
// image that is gone cannot be starting a new one. A service's entry reads as ended once its first
// thread has, while the others may still be on their way out with the lock in hand: give them time
// before calling it busy.
void clearUpAfterDeadService(const AttachedImage& a) {
    std::optional<ImageLock> imageLock;
    try {
        imageLock.emplace(a.imagePath);
    } catch (const ToolError&) {
    }
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         imageLock && !imageLock->tryAgain() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (imageLock && !imageLock->held()) {
        throw ToolError(Failure::busy, "Resource busy (another operation is using the image)");
    }
    if (stillListed(a)) {
        runtime::cleanUpAfterDeadDaemon(a);
    }
}

} // namespace

int detach(const Options& o) {
    if (o.positional.size() != 1) {
        throw ToolError("expected one mount point");
    }
    std::string mountPoint = o.positional[0];
    std::optional<AttachedImage> a = findVolume(mountPoint);
    if (!a) {
        throw ToolError(Failure::notFound, mountPoint + ": No such file or directory (not an attached volume)");
    }
    if (!a->alive()) {
        clearUpAfterDeadService(*a);
        std::printf("\"%s\" ejected.\n", a->mountPoint.c_str());
        return 0;
    }
    bool unwrittenBefore = false;
    if (o.force) {
        // The service writes everything out and detaches the volume even while files are open.
        ::kill(a->daemonPid, SIGTERM);
    } else if (const std::optional<Failure> unwritten = writeOut(*a, unwrittenBefore)) {
        // The volume stays mounted: what could not be written is still in memory, where it can
        // be read (and copied elsewhere) before the vault is locked.
        throw ToolError(*unwritten);
    } else {
        // Looked at once, after the write-out (which may have waited) and right before the
        // unmount, which need not read the mount table again: a read costs a lock a tenth of a
        // millisecond, more where there are many mounts.
        const DeviceAtFolder at = a->device.empty() ? DeviceAtFolder::absent : deviceAtFolder(a->device, a->mountPoint);
        if (at == DeviceAtFolder::covered) {
            // Another mount covers the folder, and unmounting by its path would take that one
            // away. The service reaches the volume by its device, shuts it down and ends, and the
            // key goes with it.
            ::kill(a->daemonPid, SIGTERM);
        } else if (!makeMounter()->unmount({at == DeviceAtFolder::shown ? std::string() : a->device, a->deviceObject},
                                           a->mountPoint, false) &&
                   !(at == DeviceAtFolder::shown &&
                     deviceAtFolder(a->device, a->mountPoint) == DeviceAtFolder::absent)) {
            // udisks may end after the volume has left its folder and before it answers: what the
            // mount table shows decides, and the service ends once its loop device has let go.
            throw ToolError(Failure::busy, "couldn't unmount \"" + a->mountPoint + "\" - Resource busy");
        }
    }
    if (!waitForExit(a->daemonPid, a->daemonStart, 120000)) {
        throw ToolError("the volume was unmounted but its disk service does not end");
    }
    if (stillListed(*a)) {
        // It died on the way (killed), so nothing cleared up after it.
        clearUpAfterDeadService(*a);
    }
    if (unwrittenBefore) {
        // Locked, but not all of it: the one line a successful detach says beside its result.
        std::fprintf(stderr, "hdiutil: detach: Some of what was saved in the volume before its disk filled "
                             "could not be written and may be missing.\n");
    }
    std::printf("\"%s\" ejected.\n", a->mountPoint.c_str());
    return 0;
}

} // namespace larkhold::diskimage
