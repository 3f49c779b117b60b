#include "mounting/AllocationGate.h"

#include "base/Util.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

// Looks for room once in this long while the host disk is full; the service's idle goal is a few
// wake-ups a minute, and a full disk is not idle, but needs no more.
constexpr auto kRoomLookPause = std::chrono::seconds(5);
// Room for two bands: less is filled again by the first write-back.
constexpr unsigned long long kRoom = 16ull << 20;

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

} // namespace

struct AllocationGate::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::string hostFolder;
    std::function<std::uint64_t()> blocks;
    dev_t device = 0;
    std::string diskPath;
    bool full = false;    // as the band store last said, until room is seen
    bool closed = false;  // ext4 holds every cluster in reserve
    std::string previous; // its reserve before
    bool lookNow = false;
    bool watching = false;
    bool ended = false;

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

    void open() {
        if (!closed) {
            return;
        }
        closed = false;
        if (const std::string name = ownDeviceName(); !name.empty()) {
            writeSetting("/sys/fs/ext4/" + name + "/reserved_clusters", previous);
        }
    }

    static void watch(const std::shared_ptr<State>& s) {
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->wake.wait(lock, [&] { return s->ended || s->full; });
            s->wake.wait_for(lock, kRoomLookPause, [&] { return s->ended || s->lookNow; });
            if (s->ended) {
                return;
            }
            s->lookNow = false;
            if (!s->full) {
                continue;
            }
            lock.unlock();
            const bool room = hasRoom(s->hostFolder);
            lock.lock();
            if (room) {
                s->full = false;
                s->open();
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
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->wake.notify_all();
}

void AllocationGate::mounted(dev_t device, const std::string& diskPath) {
    std::lock_guard lock(state_->mutex);
    state_->device = device;
    state_->diskPath = diskPath;
    state_->closed = false; // a new mount has ext4's own reserve
    if (state_->full) {
        state_->close();
    }
}

void AllocationGate::unmounted() {
    std::lock_guard lock(state_->mutex);
    state_->device = 0;
    state_->closed = false;
}

void AllocationGate::hostDiskFull(bool full) {
    std::lock_guard lock(state_->mutex);
    if (!full) {
        state_->lookNow = true;
        state_->wake.notify_all();
        return;
    }
    state_->full = true;
    state_->close();
    if (!state_->watching) {
        // Detached: a look at a host disk that stopped answering must not hold up the service's end.
        state_->watching = true;
        std::thread([s = state_] { State::watch(s); }).detach();
    } else {
        state_->wake.notify_all();
    }
}

void AllocationGate::beforeUnmount() {
    std::lock_guard lock(state_->mutex);
    state_->open();
}

} // namespace larkhold::diskimage
