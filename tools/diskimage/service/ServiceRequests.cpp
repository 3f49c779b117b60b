#include "mounting/MountWatch.h"
#include "service/Service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <optional>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace larkhold::diskimage {

int Service::openOnVolume(const std::string& path) const {
    return openOnDevice(path, deviceNumber_, O_DIRECTORY | O_NOFOLLOW);
}

struct Service::VolumeSync {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int rc = 0;

    void run(int dir) {
        const int result = ::syncfs(dir) == 0 ? 0 : -errno;
        ::close(dir);
        std::lock_guard lock(mutex);
        rc = result;
        done = true;
        ended.notify_all();
    }
};

struct Service::SyncThread {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<VolumeSync> next;
    int dir = -1;
    bool busy = false;
};

void Service::startSyncThread() {
    // A thread started for each write-out would cost a lock its start, on a busy machine a wait
    // for a processor as well. It serves one sync at a time and never ends; a sync that waits for
    // held writes keeps it until the host disk has room.
    auto shared = std::make_shared<SyncThread>();
    try {
        std::thread([shared] {
            for (;;) {
                std::unique_lock lock(shared->mutex);
                shared->wake.wait(lock, [&] { return shared->next != nullptr; });
                const std::shared_ptr<VolumeSync> sync = std::move(shared->next);
                const int dir = std::exchange(shared->dir, -1);
                lock.unlock();
                sync->run(dir);
                lock.lock();
                shared->busy = false;
            }
        }).detach();
        syncThread_ = std::move(shared);
    } catch (const std::system_error&) {
    }
}

std::shared_ptr<Service::VolumeSync> Service::startSync(int dir) {
    auto sync = std::make_shared<VolumeSync>();
    if (syncThread_) {
        std::unique_lock lock(syncThread_->mutex);
        if (!syncThread_->busy) {
            syncThread_->busy = true;
            syncThread_->next = sync;
            syncThread_->dir = dir;
            lock.unlock();
            syncThread_->wake.notify_one();
            return sync;
        }
    }
    try {
        std::thread([sync, dir] { sync->run(dir); }).detach();
    } catch (const std::system_error&) {
        sync->run(dir); // no thread to be had: synced here, as before
    }
    return sync;
}

std::optional<int> Service::waitForSync(const std::shared_ptr<VolumeSync>& sync) {
    // Held writes are looked for between waits: a sync that waits for them tells nothing.
    constexpr auto kHeldLookPause = std::chrono::milliseconds(100);
    std::unique_lock lock(sync->mutex);
    while (!sync->ended.wait_for(lock, kHeldLookPause, [&] { return sync->done; })) {
        lock.unlock();
        const bool stuck = server_.heldWithoutRoom();
        lock.lock();
        if (stuck && !sync->done) {
            return std::nullopt;
        }
    }
    return sync->rc;
}

int Service::writeOut() {
    std::unique_lock operation(operationMutex_, std::try_to_lock);
    if (!operation.owns_lock()) {
        return -EBUSY;
    }
    // A sync an earlier write-out left going comes first: what it found is told by the failures
    // the band store counted, and by the sync that follows.
    if (pendingSync_ && !waitForSync(pendingSync_)) {
        return -ENOSPC;
    }
    pendingSync_.reset();
    int rc = 0;
    bool seen = !mounted_;
    if (mounted_) {
        int dir = openOnVolume(image_.mountPoint);
        if (dir < 0 && mounter_->privileged()) {
            dir = openAFileStillOpenOn(device_.path); // the folder is covered by another mount
        }
        seen = dir >= 0;
        if (dir >= 0) {
            std::shared_ptr<VolumeSync> sync = startSync(dir);
            const std::optional<int> synced = waitForSync(sync);
            if (!synced) {
                // Nothing is lost: what the file system wrote is held, and the rest is in its memory.
                pendingSync_ = std::move(sync);
                return -ENOSPC;
            }
            if (*synced != 0) {
                rc = -EIO;
            }
        }
    }
    if (const int synced = store_.sync(); synced != 0 && rc == 0) {
        rc = synced == -ENOSPC ? -ENOSPC : -EIO;
    }
    const BandStore::Failures now = store_.failures();
    std::lock_guard lock(stateMutex_);
    if (now.noSpace != toldFailures_.noSpace) {
        rc = -ENOSPC;
    } else if (now != toldFailures_) {
        rc = -EIO;
    } else if (toldAFailure_) {
        rc = 0;
    }
    toldFailures_ = now;
    toldAFailure_ = toldAFailure_ || rc != 0;
    if (rc == 0) {
        gate_.beforeUnmount(); // the lock unmounts next
        lockUnmountsNext_ = true;
    }
    if (rc != 0) {
        return rc;
    }
    // Written out now, but what failed before and was never written since is not on the disk:
    // the lock goes ahead and says so.
    return (store_.holdsUnwrittenData() ? DiskServer::kWrittenOutButUnwritten : 0) |
           (seen ? 0 : DiskServer::kWrittenOutButUnseen);
}

std::string Service::check() {
    std::unique_lock operation(operationMutex_, std::try_to_lock);
    // The check's sync or freeze would wait for writes held until the host disk has room.
    if (!operation.owns_lock() || !mounted_ || server_.holdsRequests()) {
        return {};
    }
    beginOperation();
    ChildResult result;
    std::string remountFailure;
    auto fsck = [&](const std::string& target) {
        try {
            result = runChild({"e2fsck", "-f", "-n", target});
        } catch (const std::exception& e) {
            result.status = 8;
            result.out = e.what();
        }
    };
    int dir = openOnVolume(image_.mountPoint);
    if (dir < 0 && mounter_->privileged()) {
        dir = openAFileStillOpenOn(device_.path); // the folder is covered by another mount
    }
    bool unmounted = false;
    if (!mounter_->privileged()) {
        // Neither the folder held here nor the file that holds a full host disk's room may keep
        // the volume busy; the folder is opened again only should the unmount be refused.
        if (dir >= 0) {
            ::close(dir);
        }
        gate_.beforeUnmount();
        unmounted = mounter_->unmount(device_, image_.mountPoint, false);
        dir = unmounted ? -1 : openOnVolume(image_.mountPoint);
    }
    if (mounter_->privileged()) {
        bool frozen = dir >= 0 && ::ioctl(dir, FIFREEZE, 0) == 0;
        if (!frozen && dir >= 0) {
            ::syncfs(dir);
        }
        fsck(device_.path);
        if (frozen) {
            ::ioctl(dir, FITHAW, 0);
        }
    } else if (unmounted) {
        mounted_ = false;
        fsck(server_.diskPath());
        try {
            mountVolume(image_.mountPoint);
            runtime::save(image_);
        } catch (const std::exception& e) {
            runtime::log("mounting again after the check", e.what());
            remountFailure = "\nThe volume could not be mounted again.";
        }
    } else {
        if (dir >= 0) {
            ::syncfs(dir);
        }
        fsck(server_.diskPath());
    }
    if (dir >= 0) {
        ::close(dir);
    }
    finishOperation();
    // The transcript goes to the log; the report says in one line what was found. A band the
    // image has written and that is gone or cut short is a finding of its own, which the
    // file system may not notice until the blocks in it are read.
    std::string finding;
    if (!store_.missingBands().empty()) {
        finding = sentenceOf(Failure::missingPart);
        result.status = std::max(result.status, 4);
    } else if (result.status != 0) {
        runtime::log("e2fsck -f -n (status " + std::to_string(result.status) + ")", result.out);
        finding = result.status >= 8 ? "The volume's file system could not be checked."
                                     : "The volume's file system has errors that need repair.";
    }
    return "status " + std::to_string(result.status) + "\n" + finding + remountFailure;
}

int Service::rename(const std::string& name) {
    if (!Bundle::acceptableNewVolumeName(name)) {
        return -EINVAL;
    }
    std::lock_guard operation(operationMutex_);
    const std::string oldName = image_.volumeName;
    try {
        bundle_.setVolumeName(key_, name);
    } catch (const std::exception&) {
        return -EIO;
    }
    if (name == oldName || !mounted_) {
        image_.volumeName = name;
        return 0;
    }
    beginOperation();
    int rc = moveTo(name);
    if (rc != 0 && rc != -EIO) {
        try {
            bundle_.setVolumeName(key_, oldName);
        } catch (const std::exception&) {
        }
    }
    finishOperation();
    return rc;
}

int Service::moveTo(const std::string& name) {
    const std::string old = image_.mountPoint;
    try {
        if (mounter_->choosesMountPoint()) {
            runtime::MountLock mounts;
            const std::string target = runtime::createMountPoint(dirName(old), name);
            // Moving the mount works while files are open; it is refused under a shared mount.
            if (mounter_->privileged() && moveMount(old, target)) {
                ::rmdir(old.c_str());
                image_.mountPoint = target;
            } else {
                gate_.beforeUnmount();
                if (!mounter_->unmount(device_, old, false)) {
                    ::rmdir(target.c_str());
                    return -EBUSY;
                }
                mounted_ = false;
                ::rmdir(old.c_str());
                remount(target);
            }
        } else {
            mounter_->setLabel(device_, labelFor(name));
            gate_.beforeUnmount();
            if (!mounter_->unmount(device_, old, false)) {
                mounter_->setLabel(device_, labelFor(image_.volumeName));
                return -EBUSY;
            }
            mounted_ = false;
            remount({});
        }
    } catch (const ToolError& e) {
        // A refusal keeps the volume where it was, and is told as one rather than as "busy".
        if (mounted_ && e.kind == Failure::notAuthorized) {
            return -EPERM;
        }
        if (mounted_ && e.kind == Failure::authorizationCancelled) {
            return -ECANCELED;
        }
        return mounted_ ? -EBUSY : -EIO;
    } catch (const std::exception&) {
        return mounted_ ? -EBUSY : -EIO;
    }
    image_.volumeName = name;
    try {
        runtime::save(image_);
    } catch (const std::exception&) {
    }
    return 0;
}

bool Service::moveMount(const std::string& from, const std::string& to) const {
    const int dir = openOnVolume(from);
    if (dir < 0) {
        return false;
    }
    struct stat st {};
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    // Only the top of the file system is a mount that can move.
    const bool top = ::fstat(dir, &st) == 0 && st.st_ino == 2;
    const bool moved = top && ::mount(self.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr) == 0;
    ::close(dir);
    return moved;
}

void Service::remount(const std::string& wanted) {
    try {
        mountVolume(wanted);
    } catch (...) {
        if (!wanted.empty()) {
            ::rmdir(wanted.c_str());
        }
        throw;
    }
}

void Service::removeMountFolder() {
    if (!mounter_ || !mounter_->choosesMountPoint()) {
        return; // udisks removes the folders it made
    }
    std::optional<runtime::MountLock> mounts;
    try {
        mounts.emplace();
    } catch (const std::exception&) {
    }
    ::rmdir(image_.mountPoint.c_str());
}

} // namespace larkhold::diskimage
