/*
 * Reads /proc to tell mount namespaces apart, to find another process of this namespace and pin it
 * with a pidfd, and to reach a device's file system through other processes' roots or open
 * descriptors. Every open by path goes through openOnDevice, which checks st_dev on the opened
 * descriptor, so a mount that lands on the path between looking and opening is refused.
 */
#include "mounting/MountWatch.h"

#include "base/MountTable.h"
#include "base/ProcessIdentity.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace larkhold::diskimage {

std::string mountNamespace(const std::string& pid) {
    std::string top;
    forEachMount(pid, [&](const MountEntry& m) {
        // Every entry is read, and the last one at "/" wins.
        if (m.mountPoint == "/") {
            top = m.id;
        }
        return true;
    });
    return top;
}

ino_t namespaceLink(const std::string& pid) {
    struct stat st {};
    return ::stat(("/proc/" + pid + "/ns/mnt").c_str(), &st) == 0 ? st.st_ino : 0;
}

Companion companionInMountNamespace(const OwnNamespace& own) {
    const std::string self = std::to_string(::getpid());
    // A round is repeated only when the chosen process ended before its pidfd was open.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DIR* proc = ::opendir("/proc");
        if (!proc) {
            return {true, 0, -1};
        }
        int oldest = 0;
        std::uint64_t oldestStart = 0;
        while (dirent* e = ::readdir(proc)) {
            // Only pid folders count, and this process itself is skipped.
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && self != e->d_name && own.holds(e->d_name)) {
                const int pid = std::atoi(e->d_name);
                const std::uint64_t start = processStartTime(pid);
                // A start time of 0 means it could not be read, and that process is passed over.
                if (start != 0 && (oldest == 0 || start < oldestStart)) {
                    oldest = pid;
                    oldestStart = start;
                }
            }
        }
        ::closedir(proc);
        if (oldest == 0) {
            return {};
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, oldest, 0));
        // Once the pidfd is open it pins the pid, so a start time that still matches shows it is
        // the same process that was chosen, not a later one given the same pid.
        if (pidfd >= 0 && processStartTime(oldest) == oldestStart) {
            return {true, oldest, pidfd};
        }
        if (pidfd >= 0) {
            ::close(pidfd); // it ended, and its pid was taken again
        } else if (errno != ESRCH) {
            // Any failure other than ESRCH is not a process that just ended: it is reported found
            // but unwatched (-1).
            return {true, oldest, -1};
        }
    }
    return {true, 0, -1};
}

int openOnDevice(const std::string& path, dev_t device, int flags) {
    // Device number 0 counts as unknown, and nothing is opened.
    if (device == 0) {
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    struct stat st {};
    // fstat looks at what was actually opened, not at the path again.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != device)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// The first descriptor `open` gives for a running process (its pid as text), or -1 when it gives
// none for any.
template <class Open> int firstFromAProcess(Open open) {
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return -1;
    }
    int found = -1;
    while (found < 0) {
        const dirent* e = ::readdir(proc);
        if (!e) {
            break;
        }
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') {
            found = open(std::string(e->d_name));
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace

int openWhereStillMounted(const std::string& device) {
    struct stat st {};
    if (device.empty() || ::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return -1;
    }
    // In mountinfo's "major:minor" form, for example "7:3".
    const std::string wanted = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    return firstFromAProcess([&](const std::string& pid) {
        int found = -1;
        forEachMount(pid, [&](const MountEntry& m) {
            // Only a mount of the file system's root counts, so the folder opened is its top and
            // not a bind-mounted subfolder.
            if (m.device == wanted && m.root == "/") {
                // The path leads to whatever is mounted there last, which may be another file system.
                found = openOnDevice("/proc/" + pid + "/root" + m.mountPoint, st.st_rdev, O_DIRECTORY);
            }
            // Returning false stops the scan once a descriptor is in hand.
            return found < 0;
        });
        return found;
    });
}

int openAFileStillOpenOn(const std::string& device) {
    struct stat dev {};
    if (device.empty() || ::stat(device.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode)) {
        return -1;
    }
    return firstFromAProcess([&](const std::string& pid) {
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* d = ::opendir(fds.c_str());
        int found = -1;
        while (d && found < 0) {
            dirent* f = ::readdir(d);
            if (!f) {
                break;
            }
            const std::string path = fds + "/" + f->d_name;
            struct stat st {};
            // stat follows the fd link to the file itself. Only regular files and folders are
            // taken, because opening a FIFO or device could block.
            if (f->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && st.st_dev == dev.st_rdev &&
                (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                // Reopened through /proc/<pid>/fd/<n>, which reaches the file even when no mount
                // shows it any more.
                found = openOnDevice(path, dev.st_rdev, O_NONBLOCK | O_NOCTTY);
            }
        }
        if (d) {
            ::closedir(d);
        }
        return found;
    });
}

} // namespace larkhold::diskimage
