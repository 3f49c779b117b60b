#include "mounting/AllocationGate.h"

#include "base/Util.h"
#include "mounting/MountWatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace larkhold::diskimage {

namespace {

// Looks for room once in this long while the host disk is full; the service's idle goal is a few
// wake-ups a minute, and a full disk is not idle, but needs no more.
constexpr auto kRoomLookPause = std::chrono::seconds(5);
// Room for two bands: less is filled again by the first write-back.
constexpr unsigned long long kRoom = 16ull << 20;
// How long an unmount may take after the holder let go for it before a volume still mounted is
// closed again: until then the holder's open file would make the unmount fail as busy.
constexpr auto kUnmountPatience = std::chrono::seconds(30);
// How long the gate waits for a holder to end: it frees its file's space as it ends, which waits
// only where the file system itself waits for room.
constexpr auto kLetGoPatience = std::chrono::seconds(5);

std::string readSetting(const std::string& path) {
    std::string value;
    if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        readToEnd(fd, value, 4096);
        ::close(fd);
    }
    value.erase(value.find_last_not_of('\n') + 1);
    return value;
}

bool writeSetting(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return written;
}

bool hasRoom(const std::string& folder) {
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
        return false;
    }
    // The service writes its bands as whoever runs it: root may use the disk's reserve.
    const unsigned long long blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    return blocks * fs.f_frsize >= kRoom;
}

// A descriptor that is none of the standard ones nor 3, where the holder gets its own.
int aboveThree(int fd) {
    if (fd < 0 || fd > 3) {
        return fd;
    }
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    ::close(fd);
    return moved;
}

// A holder program and the service's ends of it.
struct Holder {
    pid_t pid = -1;
    int commands = -1; // the write end of its standard input

    explicit operator bool() const { return pid > 0; }
};

// Runs a holder over the volume's top folder, open as `dir` (the caller closes it).
Holder startHolder(int dir, dev_t device) {
    Holder holder;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return holder;
    }
    const int reading = aboveThree(pipe[0]);
    const int folder = ::fcntl(dir, F_DUPFD_CLOEXEC, 4);
    if (reading < 0 || folder < 0) {
        for (const int fd : {reading, folder, pipe[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return holder;
    }
    // A pipe that is full never stops the gate: the holder has words enough to fill meanwhile.
    ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, reading, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, folder, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    // The service blocks the signals it waits for, and ignores SIGPIPE; the holder hears them all.
    sigset_t none;
    sigset_t ignored;
    sigemptyset(&none);
    sigemptyset(&ignored);
    sigaddset(&ignored, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &ignored);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string name = kSpaceHolderName;
    std::string number = std::to_string(static_cast<unsigned long long>(device));
    char* argv[] = {name.data(), number.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    // This very program, run afresh: nothing of the service's memory goes with it.
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(reading);
    ::close(folder);
    if (rc != 0) {
        ::close(pipe[1]);
        return holder;
    }
    holder.pid = pid;
    holder.commands = pipe[1];
    return holder;
}

// Closes the service's end of a holder that has ended.
void forget(Holder& holder) {
    if (holder.commands >= 0) {
        ::close(holder.commands);
    }
    holder = {};
}

// Whether the holder has ended; reaped then, its status in `status`.
bool hasEnded(pid_t pid, int* status = nullptr) {
    int s = 0;
    const pid_t rc = ::waitpid(pid, &s, WNOHANG);
    if (rc == pid && status) {
        *status = s;
    }
    return rc == pid || (rc < 0 && errno == ECHILD);
}

// Tells the holder to let go and has it end, waiting for that up to `patience`. Whether it ended.
// With room on the host disk it is let go gently: it frees its space and has that committed first
// (killed only if that takes longer than `patience`); else it is killed at once too, since it may be
// allocating, and its files go as it ends.
bool letGo(Holder& holder, std::chrono::milliseconds patience, bool roomCame = false) {
    if (!holder) {
        return true;
    }
    const bool told = roomCame && ::write(holder.commands, &kHolderRoomCame, 1) == 1;
    ::close(holder.commands);
    holder.commands = -1;
    if (!told) {
        ::kill(holder.pid, SIGKILL); // a child not yet reaped: the number is still its own
    }
    bool gone = reapChild(holder.pid, static_cast<int>(patience.count()));
    if (!gone && told) {
        ::kill(holder.pid, SIGKILL);
        gone = reapChild(holder.pid, 0);
    }
    if (gone) {
        holder.pid = -1;
    }
    return gone;
}

} // namespace

struct AllocationGate::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::string hostFolder;
    std::function<std::uint64_t()> blocks;
    dev_t device = 0;
    std::string diskPath;
    std::string mountPoint;
    bool privileged = true; // closed through sysfs; else by a holder
    bool full = false;      // as the band store last said, until room is seen
    bool closed = false;    // ext4 holds every cluster in reserve, or a holder was told to fill
    std::string previous;   // its reserve before
    bool lookNow = false;
    bool closeNow = false; // a desktop user's gate closes on the thread, at once
    bool watching = false;
    bool ended = false;
    // A desktop user's way:
    Holder holder;
    std::optional<bool> directIo;               // of this mount's loop device, once known
    bool holderRefused = false;                 // a holder ended by itself on this mount
    std::chrono::steady_clock::time_point calm; // no holder before this: an unmount may follow
    std::vector<pid_t> unreaped;                // holders killed that had not ended yet
    int leaving = -1;                           // a pidfd of a holder let go gently, until it ended

    // The kernel's name of the device (loopN), read from its number: the name is what sysfs goes
    // by, and the number is the device this service set up. Empty unless the device is still bound
    // to this service's disk.
    std::string ownDeviceName() const {
        if (device == 0) {
            return {};
        }
        const std::string node =
            "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
        char target[4096];
        const ssize_t n = ::readlink(node.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return {};
        }
        const std::string name = baseName(std::string(target, static_cast<std::size_t>(n)));
        if (name.empty() || readSetting("/sys/block/" + name + "/loop/backing_file") != diskPath) {
            return {};
        }
        return name;
    }

    void close() {
        if (!privileged) {
            fill();
            return;
        }
        if (closed) {
            return;
        }
        const std::string name = ownDeviceName();
        const std::uint64_t count = name.empty() ? 0 : blocks();
        if (count < 2) {
            return;
        }
        const std::string setting = "/sys/fs/ext4/" + name + "/reserved_clusters";
        std::string before = readSetting(setting);
        // The kernel takes any reserve below the file system's size.
        if (!before.empty() && writeSetting(setting, std::to_string(count - 1))) {
            previous = std::move(before);
            closed = true;
        }
    }

    // Opens the gate. A holder it let go of is returned, to be waited for without the lock.
    Holder open() {
        if (!privileged) {
            closed = false;
            return std::exchange(holder, {});
        }
        if (!closed) {
            return {};
        }
        closed = false;
        if (const std::string name = ownDeviceName(); !name.empty()) {
            writeSetting("/sys/fs/ext4/" + name + "/reserved_clusters", previous);
        }
        return {};
    }

    // A desktop user's gate: the holder is started where none holds the volume yet, and told to
    // take what ext4 has free (again on every look: files removed meanwhile free space).
    void fill() {
        if (device == 0 || holderRefused || std::chrono::steady_clock::now() < calm) {
            return;
        }
        if (!directIo) {
            const std::string name = ownDeviceName();
            if (name.empty()) {
                return;
            }
            directIo = readSetting("/sys/block/" + name + "/loop/dio") == "1";
        }
        if (!*directIo) {
            return; // a fill would wait behind the writes held for room, and they behind it
        }
        if (int status = 0; holder && hasEnded(holder.pid, &status)) {
            // A holder that could not make its file here never will: writes wait in memory. One
            // killed (for want of memory) is started again.
            holderRefused = WIFEXITED(status);
            forget(holder);
            closed = false;
            if (holderRefused) {
                return;
            }
        }
        if (!holder) {
            // Only this service's own file system: the folder may be covered by another mount, or
            // be another volume's after an unmount.
            const int dir = openOnDevice(mountPoint, device, O_DIRECTORY | O_NOFOLLOW);
            if (dir < 0) {
                return;
            }
            holder = startHolder(dir, device);
            ::close(dir);
            if (!holder) {
                return;
            }
        }
        (void)::write(holder.commands, &kHolderFill, 1);
        closed = true;
    }

    void reap() {
        std::erase_if(unreaped, [](pid_t pid) { return hasEnded(pid); });
    }

    // Outside the lock: a holder ends, or is left to end by itself and reaped later.
    static void letGoOf(const std::shared_ptr<State>& s, Holder holder, std::chrono::milliseconds patience,
                        bool roomCame = false) {
        if (holder && !letGo(holder, patience, roomCame)) {
            std::lock_guard lock(s->mutex);
            s->unreaped.push_back(holder.pid);
        }
    }

    static void watch(const std::shared_ptr<State>& s) {
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->wake.wait(lock, [&] { return s->ended || s->full; });
            s->wake.wait_for(lock, kRoomLookPause, [&] { return s->ended || s->lookNow || s->closeNow; });
            if (s->ended) {
                return;
            }
            s->lookNow = false;
            s->closeNow = false;
            s->reap();
            if (!s->full) {
                continue;
            }
            lock.unlock();
            const bool room = hasRoom(s->hostFolder);
            lock.lock();
            if (room) {
                s->full = false;
                Holder holder = s->open();
                // An unmount meanwhile must not wait for the holder's commit: it is killed then.
                s->leaving = holder ? static_cast<int>(::syscall(SYS_pidfd_open, holder.pid, 0)) : -1;
                lock.unlock();
                letGoOf(s, std::move(holder), kLetGoPatience, true);
                lock.lock();
                if (s->leaving >= 0) {
                    ::close(s->leaving);
                    s->leaving = -1;
                }
            } else {
                s->close(); // again, after an unmount that did not come
            }
        }
    }
};

AllocationGate::AllocationGate(std::string hostFolder, std::function<std::uint64_t()> blocks)
    : state_(std::make_shared<State>()) {
    state_->hostFolder = std::move(hostFolder);
    state_->blocks = std::move(blocks);
}

AllocationGate::~AllocationGate() {
    Holder holder;
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        holder = std::exchange(state_->holder, {});
        state_->wake.notify_all();
    }
    letGo(holder, std::chrono::milliseconds(0)); // it ends by itself, as its pipe does
}

void AllocationGate::mounted(dev_t device, const std::string& diskPath, const std::string& mountPoint,
                             bool privileged) {
    Holder old;
    {
        std::lock_guard lock(state_->mutex);
        old = std::exchange(state_->holder, {}); // of a mount before: its file system is gone
        state_->reap();
        state_->device = device;
        state_->diskPath = diskPath;
        state_->mountPoint = mountPoint;
        state_->privileged = privileged;
        state_->closed = false; // a new mount has ext4's own reserve, and no holder
        state_->directIo.reset();
        state_->holderRefused = false;
        state_->calm = {};
        if (state_->full) {
            if (privileged) {
                state_->close();
            } else {
                state_->closeNow = true;
                state_->wake.notify_all();
            }
        }
    }
    State::letGoOf(state_, std::move(old), std::chrono::milliseconds(0));
}

void AllocationGate::unmounted() {
    Holder holder;
    {
        std::lock_guard lock(state_->mutex);
        state_->device = 0;
        state_->closed = false;
        holder = std::exchange(state_->holder, {});
    }
    State::letGoOf(state_, std::move(holder), std::chrono::milliseconds(0));
}

void AllocationGate::hostDiskFull(bool full) {
    std::lock_guard lock(state_->mutex);
    if (!full) {
        state_->lookNow = true;
        state_->wake.notify_all();
        return;
    }
    state_->full = true;
    if (state_->privileged) {
        state_->close();
    } else {
        state_->closeNow = true;
    }
    if (!state_->watching) {
        // Detached: a look at a host disk that stopped answering must not hold up the service's end.
        state_->watching = true;
        std::thread([s = state_] { State::watch(s); }).detach();
    } else {
        state_->wake.notify_all();
    }
}

void AllocationGate::beforeUnmount() {
    Holder holder;
    int leaving = -1;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->leaving >= 0) {
            ::syscall(SYS_pidfd_send_signal, state_->leaving, SIGKILL, nullptr, 0);
            leaving = ::fcntl(state_->leaving, F_DUPFD_CLOEXEC, 0);
        }
        holder = state_->open();
        state_->reap();
        if (!state_->privileged) {
            state_->calm = std::chrono::steady_clock::now() + kUnmountPatience;
        }
    }
    State::letGoOf(state_, std::move(holder), kLetGoPatience);
    if (leaving >= 0) {
        // Its open files would make the unmount fail as busy: it is waited for as one let go here.
        pollfd ended{leaving, POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kLetGoPatience).count()));
        ::close(leaving);
    }
}

} // namespace larkhold::diskimage
