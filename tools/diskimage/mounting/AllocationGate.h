#pragma once

// What a volume's ext4 may allocate while the disk that holds its bands is full.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace larkhold::diskimage {

// While the disk that holds the bands is full, the volume's ext4 takes a write into memory and
// loses it at write-back. Closed, the gate leaves ext4 no free cluster to give, so that a write
// needing new space fails at once with ENOSPC and the volume shows no room; it opens again once
// the host disk has room or the volume is about to be unmounted. Two ways to close it:
//
// - As root, ext4 holds every free cluster in reserve (its reserved_clusters in sysfs, root's to
//   write), and what it held in reserve before is put back on opening.
// - As a desktop user, a file that no folder names (O_TMPFILE) in the volume's top folder takes
//   ext4's free space (fallocate). A program of its own holds it (this program, run afresh by the
//   name kSpaceHolderName: a fork of the service would carry a copy of the key), told over a pipe
//   to fill, and letting go (closing the file, which frees the space, and ending) when told, when
//   the pipe ends (a service that died) or when killed; told that room came, it first frees its
//   space and has ext4 commit that, so that the next holder does not find the blocks still pending
//   (ext4 would force a commit for them, which waits for room). The holder's allocations read the volume's
//   bitmaps through the loop device while writes wait there for room, which only a loop device
//   with direct I/O serves side by side; where the device has none (/sys/block/loopN/loop/dio),
//   the gate stays open and writes wait in memory for room, as the disk server holds them.
//
// Only the file system of the loop device this service set up over its own disk is touched:
// before every write to sysfs the device must still be bound to that disk, since a device let go
// of may be another volume's a moment later, and the holder's file is made only in a folder whose
// file system is that device's.
//
// Room is looked for only while the host disk is full, once in a few seconds (and at once when a
// band write gets through again), on a thread of its own, started at the first full disk, that
// sleeps without a time-out while there is room: an attached volume on a disk with room costs no
// wake-up. As a desktop user the closing itself is that thread's too: the band store's word comes
// on a thread serving the disk, which must not wait for the volume above it.
class AllocationGate {
public:
    // hostFolder: where the bands are, looked at for room. blocks: the file system's block count
    // as its superblock on the disk says, 0 when unknown (a count smaller than the real one, as
    // before an online grow reaches the disk, still works).
    AllocationGate(std::string hostFolder, std::function<std::uint64_t()> blocks);
    ~AllocationGate();
    AllocationGate(const AllocationGate&) = delete;
    AllocationGate& operator=(const AllocationGate&) = delete;

    // The volume is mounted from `device` (its number), a loop device over `diskPath`, at
    // `mountPoint`; a gate closed meanwhile closes on this mount too. `privileged`: closed through
    // sysfs (root), else by the holder's file.
    void mounted(dev_t device, const std::string& diskPath, const std::string& mountPoint, bool privileged);
    // The volume is gone from its device, which is no longer this service's to touch.
    void unmounted();
    // The band store's word: the host disk is full (a band write or flush failed for want of
    // room), or a write got through again (room is then looked for at once).
    void hostDiskFull(bool full);
    // An unmount follows: ext4's reserve goes back to what it was, or the holder has let go (ended)
    // when this returns, unless its file system keeps it for longer than a few seconds (writes
    // waiting for room there), when it is left to end by itself. Should the volume stay mounted
    // after all while the host disk is still full, the gate closes again at a later look for room
    // (as a desktop user once the unmount has had its time: the holder's open file would make it
    // busy).
    void beforeUnmount();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The name the service runs this program by to hold a volume's free space (argv[0]).
inline constexpr const char* kSpaceHolderName = "larkhold-space-holder";

// The holder's commands, one byte each; anything else, or the end of the pipe, lets go.
inline constexpr char kHolderFill = 'f';
// Let go, the host disk having room again.
inline constexpr char kHolderRoomCame = 'r';

// The holder: args are the volume's device number; the volume's top folder is open as descriptor 3,
// commands come on standard input. Returns the exit status.
int holdSpace(const std::vector<std::string>& args);

} // namespace larkhold::diskimage
