#pragma once

// What a volume's ext4 may allocate while the disk that holds its bands is full.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace larkhold::diskimage {

// While the disk that holds the bands is full, the volume's ext4 takes a write into memory and
// loses it at write-back. Closed, the gate has ext4 hold every free cluster in reserve (its
// reserved_clusters in sysfs, root's to write), so that a write needing new space fails at once
// with ENOSPC, and what ext4 held in reserve before is put back once the host disk has room again
// or the volume is about to be unmounted. Only the file system of the loop device this service set
// up over its own disk is touched: before every write to sysfs the device must still be bound to
// that disk, since a device let go of may be another volume's a moment later.
//
// Room is looked for only while the host disk is full, once in a few seconds (and at once when a
// band write gets through again), on a thread of its own, started at the first full disk, that
// sleeps without a time-out while there is room: an attached volume on a disk with room costs no
// wake-up.
class AllocationGate {
public:
    // hostFolder: where the bands are, looked at for room. blocks: the file system's block count
    // as its superblock on the disk says, 0 when unknown (a count smaller than the real one, as
    // before an online grow reaches the disk, still works).
    AllocationGate(std::string hostFolder, std::function<std::uint64_t()> blocks);
    ~AllocationGate();
    AllocationGate(const AllocationGate&) = delete;
    AllocationGate& operator=(const AllocationGate&) = delete;

    // The volume is mounted from `device` (its number), a loop device over `diskPath`; a gate
    // closed meanwhile closes on this mount too.
    void mounted(dev_t device, const std::string& diskPath);
    // The volume is gone from its device, which is no longer this service's to touch.
    void unmounted();
    // The band store's word: the host disk is full (a band write or flush failed for want of
    // room), or a write got through again (room is then looked for at once).
    void hostDiskFull(bool full);
    // An unmount follows: ext4's reserve goes back to what it was. Should the volume stay mounted
    // after all while the host disk is still full, the gate closes again at its next look for room.
    void beforeUnmount();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace larkhold::diskimage
