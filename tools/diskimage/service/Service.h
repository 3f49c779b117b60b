#pragma once

// The disk service of one attached image, the process the attach leaves behind (see startDaemon):
// its life (Daemon.cpp), its watch over the volume's mount (ServiceWatch.cpp), and what the volume
// asks of it through the disk's control files (ServiceRequests.cpp).

#include "bandstore/BandStore.h"
#include "bandstore/Bundle.h"
#include "base/MountTable.h"
#include "base/Util.h"
#include "mounting/AllocationGate.h"
#include "mounting/LoopQueue.h"
#include "mounting/Mounter.h"
#include "service/Daemon.h"
#include "service/DiskServer.h"
#include "service/Runtime.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

namespace larkhold::diskimage {

// Everything the service process does after it has detached from the attach command.
class Service {
public:
    Service(const Bundle& bundle, MasterKey key, AttachedImage image)
        : bundle_(bundle), key_(std::move(key)), image_(std::move(image)),
          store_(bundle_.bandsPath(), bundle_.sizeBytes(), key_),
          server_(
              store_, [this](const std::string& name) { return rename(name); }, [this] { return check(); },
              [this] { return writeOut(); }),
          gate_(bundle_.bandsPath(), [this] { return fileSystemBlocks(store_); }) {
        lockInMemory(key_.bytes().data(), key_.bytes().size());
        idle_ = ::eventfd(0, EFD_CLOEXEC);
    }
    ~Service() {
        if (idle_ >= 0) {
            ::close(idle_);
        }
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Returns the process's exit status.
    int run(int statusFd);

private:
    static int blockSignals();

    // Sets up a loop device over the disk and mounts its file system.
    void mountVolume(const std::string& wanted);

    enum class Ending {
        forced,     // told to stop (SIGTERM)
        unmounted,  // the file system was unmounted and its loop device released the disk
        leftBehind, // the volume left its folder, but the disk is still in use: files stay open in
                    // a volume unmounted lazily, or another mount namespace still holds a copy
    };

    // Whether this service's own file system is still mounted in its folder, not gone from it with
    // another mount in its place. One that a later mount covers still is: a lock finds it by its
    // device. The caller holds stateMutex_.
    bool ownMountInFolder();

    // Until the volume is gone; changes of this namespace's mounts are watched as well, but a table
    // that keeps changing (other programs mounting) is looked at once in kMountLookPause, not at
    // every change. A volume attached in a mount namespace of its own (unshare -m, a sandbox) is
    // there only while some process is: one other process there is watched until it ends, then
    // the next one is looked for, and the one watched is asked now and then whether it has left.
    Ending supervise(int signals);

    // The volume was unmounted here while something else keeps its file system: a lock must still
    // take the key away. What that file system holds in memory is written out first, wherever it
    // is mounted; from then on every request to the disk fails, and the service ends, so the copy
    // that stays turns read-only on its next write instead of taking writes that would be lost.
    [[noreturn]] void endBehindTheVolume();

    // The end of a service whose volume is gone from its folder: the key goes, then the records.
    [[noreturn]] void endService();

    // Once the volume has left its folder with no operation at work, the service ends however long
    // its disk stays in use. Where a lock wrote it out before, that was the lock's unmount, and its
    // folders and its entry go now, while the kernel takes the file system and the loop device
    // down, rather than after, while the lock waits for the end; the disk is still served to
    // whoever holds it. Otherwise (a volume unmounted by others, whose folder they may mount
    // something else on at once) nothing is done here, and false is returned, as it is when the
    // volume is back or an operation is at work.
    bool clearAwayBeforeTheEnd();
    // After that: until the disk is let go and nothing can be served any more; false when that
    // did not happen in time.
    bool waitUntilTheDiskIsLetGo(std::chrono::milliseconds patience);

    void beginOperation();

    // Ends a remount or a check; a volume that is gone meanwhile ends the service.
    void finishOperation();

    // A forced detach: what was written reaches the disk, the volume leaves its folder even while
    // files are open in it, and as root the file system then refuses every further write, so that
    // nothing written after the detach is lost without an error. The service ends at once.
    [[noreturn]] void forcedStop();

    // A folder or file of this volume's own file system, opened by path: -1 when what the path
    // leads to lies on another file system (mounted over the folder, or bound in its place), which
    // nothing of this service may sync, freeze, shut down or unmount.
    int openOnVolume(const std::string& path) const;

    // A lock's write-out, while the volume is still mounted: what the file system holds reaches the
    // disk file, the bands are flushed, and a write that failed since the last write-out (the
    // kernel's own write-back may have met a full host disk a while ago) fails this one. A failure
    // is told once: a file system that met one stays failed (ext4 gives up its journal, and every
    // later sync fails), and a lock tried again after room was made goes ahead. While the disk
    // server holds writes that the full host disk has no room for, the write-out fails (-ENOSPC)
    // at once, and the sync it started goes on by itself: the next write-out waits for it.
    int writeOut();

    // A sync of the volume's file system, on a thread of its own that is left to it: it waits for
    // every held write, which only room on the host disk or a forced stop ends.
    struct VolumeSync;
    std::shared_ptr<VolumeSync> startSync(int dir);
    // Before the disk is served, so that no write-out finds it half set up: the thread that runs
    // the write-outs' syncs.
    void startSyncThread();
    struct SyncThread;
    std::shared_ptr<SyncThread> syncThread_;
    // The sync's result (0 or -errno), or nullopt when writes are held and the host disk still
    // has no room for them.
    std::optional<int> waitForSync(const std::shared_ptr<VolumeSync>& sync);

    // The file system is only consistent on disk while nothing changes it. As root the volume is
    // frozen for the check and stays mounted; udisks cannot freeze, so the volume is unmounted,
    // checked and mounted again, or, when it is in use, checked where it stands after a sync, and
    // a report of problems may then be stale. Returns an empty report when no check can run now.
    std::string check();

    // Called when the "name" control file is closed: stores the name and moves the volume to the
    // folder of that name. A volume in use keeps its name (EBUSY).
    int rename(const std::string& name);

    int moveTo(const std::string& name);

    // Moves the volume's own mount, reached through a descriptor of its top folder, so that a mount
    // over the folder is never what moves.
    bool moveMount(const std::string& from, const std::string& to) const;

    // Mounts the volume again after it was unmounted for a new name; when that fails, the volume
    // is gone and the service ends once its disk is released.
    void remount(const std::string& wanted);

    void removeMountFolder();

    // The end of a service whose volume was unmounted and whose disk nobody holds any more.
    [[noreturn]] void shutdown();

    Bundle bundle_;
    MasterKey key_;
    AttachedImage image_;
    BandStore store_;
    DiskServer server_;
    AllocationGate gate_; // while the host disk is full, writes needing space fail at once
    std::unique_ptr<Mounter> mounter_;
    int idle_ = -1;
    std::mutex operationMutex_; // one check, rename or forced stop at a time
    std::mutex stateMutex_;
    bool busy_ = true; // mounting, unmounting or checking: a released disk does not end the service
    bool mounted_ = false;
    bool watchMount_ = false;
    LoopDevice device_;
    dev_t deviceNumber_ = 0;                  // of device_, while it is mounted
    std::optional<MountId> mountId_;          // its mount, as last seen shown in its folder
    std::shared_ptr<VolumeSync> pendingSync_; // of a write-out that could not wait for it
    BandStore::Failures toldFailures_;        // as the last write-out found them
    bool toldAFailure_ = false;               // a write-out failed since the volume was mounted
    bool lockUnmountsNext_ = false;           // a write-out succeeded since the volume was mounted
    QueueSettings tuned_;
    bool clearedAway_ = false;     // by clearAwayBeforeTheEnd, on the main thread
    bool diskFolderLetGo_ = false; // there: its unmount was not refused
};

} // namespace larkhold::diskimage
