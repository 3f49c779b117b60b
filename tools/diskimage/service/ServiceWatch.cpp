#include "mounting/MountWatch.h"
#include "service/Service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace larkhold::diskimage {

bool Service::ownMountInFolder() {
    if (!mounted_) {
        return false;
    }
    // Where the kernel tells, the mount itself is asked for: the whole table costs a hundred
    // times as much on a machine with many mounts. Only a mount that is not found where it was
    // sends for the table, which also knows another mount of this device in the folder.
    if (mountId_ && mountStillAt(*mountId_, image_.mountPoint).value_or(false)) {
        return true;
    }
    const DeviceAtFolder at = deviceAtFolder(device_.path, image_.mountPoint);
    mountId_.reset();
    if (at == DeviceAtFolder::shown) {
        if (std::optional<MountId> shown = mountAt(image_.mountPoint); shown && shown->device == deviceNumber_) {
            mountId_ = shown;
        }
    }
    return at != DeviceAtFolder::absent;
}

bool Service::waitUntilTheDiskIsLetGo(std::chrono::milliseconds patience) {
    // The folder was unmounted lazily: the loop device's close ends the connection, which the
    // connection's descriptor tells at once, and the workers only once each has woken and heard.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (server_.waitUntilIdle(std::chrono::milliseconds(0))) {
            return true;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[] = {{idle_, POLLIN, 0}, {server_.connectionFd(), 0, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) > 0) {
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return true;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)::read(idle_, &count, sizeof count);
            }
        }
    }
}

Service::Ending Service::supervise(int signals) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kMountLookPause = std::chrono::seconds(10);
    constexpr auto kCompanionLook = std::chrono::seconds(60);
    constexpr auto kUnwatchableLook = std::chrono::seconds(2);
    const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const OwnNamespace own;
    const std::string init = mountNamespace("1");
    const bool ownNamespace = mounter_->privileged() && !own.top.empty() && !init.empty() && own.top != init;
    Clock::time_point mountsPausedUntil{};
    Clock::time_point companionLook{}; // asks for one at once
    Companion companion;
    bool lookAtMount = true; // the table changed, or an operation ended, since the last look
    const auto forgetCompanion = [&companion] {
        if (companion.pidfd >= 0) {
            ::close(companion.pidfd);
        }
        companion = {};
    };
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::vector<pollfd> fds = {{signals, POLLIN, 0}, {idle_, POLLIN, 0}};
        std::optional<Clock::time_point> wake;
        const bool watchingMounts = mounts >= 0 && now >= mountsPausedUntil;
        if (watchingMounts) {
            fds.push_back({mounts, POLLPRI, 0});
        } else if (mounts >= 0) {
            wake = mountsPausedUntil;
        }
        const std::size_t companionAt = fds.size();
        if (ownNamespace) {
            if (companion.pidfd >= 0) {
                fds.push_back({companion.pidfd, POLLIN, 0});
            }
            wake = wake ? std::min(*wake, companionLook) : companionLook;
        }
        int timeout = -1;
        if (wake) {
            timeout = static_cast<int>(
                std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count(), 0, 3'600'000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            forgetCompanion();
            return Ending::forced;
        }
        if (fds[0].revents & POLLIN) {
            forgetCompanion();
            return Ending::forced;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)::read(idle_, &count, sizeof count);
            lookAtMount = true;
        }
        if (watchingMounts && fds[2].revents) {
            mountsPausedUntil = Clock::now() + kMountLookPause;
            lookAtMount = true;
        }
        if (ownNamespace && companion.pidfd >= 0 && fds.size() > companionAt && fds[companionAt].revents) {
            forgetCompanion(); // it ended: another one is looked for
        }
        std::unique_lock lock(stateMutex_);
        if (busy_) {
            continue;
        }
        if (server_.openDisks() == 0) {
            forgetCompanion();
            return Ending::unmounted;
        }
        if (ownNamespace && (!companion.found || Clock::now() >= companionLook)) {
            if (companion.found && companion.pidfd >= 0 && own.holds(std::to_string(companion.pid))) {
                companionLook = Clock::now() + kCompanionLook; // still there: one stat
            } else {
                forgetCompanion();
                companion = companionInMountNamespace(own);
                if (!companion.found) {
                    return Ending::forced; // the namespace it was attached in has ended
                }
                companionLook = Clock::now() + (companion.pidfd >= 0 ? kCompanionLook : kUnwatchableLook);
            }
        }
        if (!std::exchange(lookAtMount, false) || !watchMount_ || ownMountInFolder()) {
            continue;
        }
        // An unmount here ends with the loop device letting the disk go, a moment later. A folder
        // taken by another mount meanwhile does not bring the volume back. A desktop user's gate
        // lets go of the volume first: its holder's file would keep it.
        lock.unlock();
        if (!mounter_->privileged()) {
            gate_.beforeUnmount();
        }
        const bool ending = clearAwayBeforeTheEnd();
        if (ending ? waitUntilTheDiskIsLetGo(std::chrono::seconds(5))
                   : server_.waitUntilIdle(std::chrono::seconds(5))) {
            forgetCompanion();
            return Ending::unmounted;
        }
        lock.lock();
        if (ending || (!busy_ && !ownMountInFolder())) {
            forgetCompanion();
            return Ending::leftBehind;
        }
    }
}

} // namespace larkhold::diskimage
