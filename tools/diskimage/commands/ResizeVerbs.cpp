#include "Crypto.h"
#include "bandstore/BandStore.h"
#include "bandstore/Bundle.h"
#include "base/Util.h"
#include "commands/VerbSupport.h"
#include "commands/Verbs.h"
#include "mounting/Mounter.h"
#include "service/Daemon.h"
#include "service/DiskServer.h"
#include "service/Runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <sys/statvfs.h>

namespace larkhold::diskimage {

namespace {

// e2fsck: 0 clean, 1 errors corrected, 2 corrected and a reboot advised; 4 and above mean
// problems were left or the check could not run.
void checkFileSystem(const std::string& disk, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"e2fsck", "-f", "-p"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(disk);
    ChildResult r = runChild(argv);
    if (r.status >= 4) {
        runtime::log("e2fsck -f -p (status " + std::to_string(r.status) + ")", r.out);
        throw ToolError(Failure::needsRepair,
                        "The vault's file system has errors; unlock the vault once to have them repaired.");
    }
}

// The read-only check after a resize: anything but a clean result is reported.
void requireClean(const std::string& disk, const char* what) {
    ChildResult r = runChild({"e2fsck", "-f", "-n", disk});
    if (r.status != 0) {
        runtime::log(std::string("e2fsck -f -n after ") + what + " (status " + std::to_string(r.status) + ")", r.out);
        throw ToolError(std::string("The vault's file system is not clean after ") + what + ".");
    }
}

// The size the file system on the disk says it has, or nothing when its superblock is unreadable.
std::optional<std::uint64_t> fileSystemBytes(const std::string& disk) {
    ChildResult d = runChild({"dumpe2fs", "-h", disk});
    auto count = d.out.find("\nBlock count:");
    auto size = d.out.find("\nBlock size:");
    if (d.status != 0 || count == std::string::npos || size == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoull(d.out.c_str() + count + 13, nullptr, 10) *
           std::strtoull(d.out.c_str() + size + 12, nullptr, 10);
}

// ---- Room on the host disk for a resize ----
//
// resize2fs stopped by a full host disk halfway leaves a damaged file system, so a resize starts only
// where the host disk has room for what it may write, with some to spare for the journal and the
// limit. Only blocks never written before take room: the bands keep them as holes.
constexpr std::uint64_t kResizeSpare = 16ull << 20;

constexpr std::uint64_t kGroupBytes = 128ull << 20; // 32768 blocks of 4 KiB, as the volumes are made

std::uint64_t hostRoom(const Bundle& bundle) {
    struct statvfs fs {};
    if (::statvfs(bundle.bandsPath().c_str(), &fs) != 0) {
        throwErrno(bundle.bandsPath(), errno);
    }
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// Growing writes the superblock and all group descriptors (64 bytes each) to the first group and
// to every group keeping a copy of them: group 1 and the powers of 3, 5 and 7. New groups' bitmaps
// and inode tables stay unwritten until they are used.
std::uint64_t roomToGrow(std::uint64_t newSize) {
    const std::uint64_t groups = (newSize + kGroupBytes - 1) / kGroupBytes;
    std::uint64_t copies = groups > 1 ? 2 : 1;
    for (std::uint64_t base : {3, 5, 7}) {
        for (std::uint64_t g = base; g < groups; g *= base) {
            ++copies;
        }
    }
    return copies * (4096 + (groups * 64 + 4095) / 4096 * 4096) + kResizeSpare;
}

// Shrinking moves the blocks and inodes in use in the groups that end past the new size to the
// ones before it, each block and each inode's table block at most once.
std::uint64_t roomToShrink(const std::string& disk, std::uint64_t newSize) {
    ChildResult d = runChild({"dumpe2fs", disk});
    if (d.status != 0) {
        throw ToolError("cannot measure the file system: " + withoutTrailingSpace(d.out));
    }
    auto header = [&](const char* field) -> std::uint64_t {
        auto at = d.out.find(std::string("\n") + field + ":");
        return at == std::string::npos ? 0 : std::strtoull(d.out.c_str() + at + std::strlen(field) + 2, nullptr, 10);
    };
    const std::uint64_t blockSize = header("Block size") ? header("Block size") : 4096;
    const std::uint64_t inodesPerGroup = header("Inodes per group");
    const std::uint64_t newBlocks = newSize / blockSize;
    std::uint64_t moved = 0;
    std::istringstream lines(d.out);
    bool pastEnd = false;
    std::uint64_t groupBlocks = 0;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long first = 0, last = 0, freeBlocks = 0, freeInodes = 0;
        if (std::sscanf(line.c_str(), "Group %*u: (Blocks %llu-%llu)", &first, &last) == 2) {
            pastEnd = last >= newBlocks;
            groupBlocks = last - first + 1;
        } else if (pastEnd &&
                   std::sscanf(line.c_str(), " %llu free blocks, %llu free inodes", &freeBlocks, &freeInodes) == 2) {
            moved += (groupBlocks - std::min<std::uint64_t>(freeBlocks, groupBlocks)) * blockSize;
            moved += (inodesPerGroup - std::min<std::uint64_t>(freeInodes, inodesPerGroup)) * blockSize;
            pastEnd = false;
        }
    }
    return moved + kResizeSpare;
}

std::uint64_t minimumFileSystemBytes(const std::string& disk) {
    ChildResult r = runChild({"resize2fs", "-P", disk});
    auto at = r.out.find("minimum size of the filesystem:");
    if (r.status != 0 || at == std::string::npos) {
        throw ToolError("cannot measure the file system: " + withoutTrailingSpace(r.out));
    }
    std::uint64_t blocks = std::strtoull(r.out.c_str() + at + 31, nullptr, 10);
    ChildResult d = runChild({"dumpe2fs", "-h", disk});
    auto bs = d.out.find("Block size:");
    std::uint64_t blockSize = bs == std::string::npos ? 4096 : std::strtoull(d.out.c_str() + bs + 11, nullptr, 10);
    return blocks * blockSize;
}

} // namespace

int resize(const Options& o) {
    if (o.size.empty()) {
        throw ToolError("a size is required (-size)");
    }
    std::uint64_t size = parseSizeArgument(o.size);
    auto [path, bundle, key] = unlockImage(o);
    if (size < kMinimumSize || size > kMaximumSize || size % kSectorSize != 0) {
        throw ToolError("invalid size \"" + o.size + "\": Invalid argument");
    }
    ImageLock lock(path);
    refuseIfAttached(path, lock);
    requireFuse();
    runtime::sweepStaleWork();
    const std::uint64_t old = bundle.sizeBytes();
    if (size > old && hostRoom(bundle) < roomToGrow(size)) {
        throw ToolError(Failure::hostDiskFull);
    }
    if (size >= old) {
        // The limit grows first, then the file system: an interruption leaves a smaller file
        // system on a larger disk, which the next resize (to the same size, too) grows to the
        // recorded size. A grow that fails puts the old limit back, unless the file system had
        // grown past it already. The file system grows while mounted, by the kernel; offline
        // growth after a shrink has damaged volumes before.
        if (size > old) {
            bundle.setSize(size);
        }
        std::optional<std::uint64_t> reached; // the file system's size after a failure
        try {
            withDisk(bundle, key, [&](const std::string& disk, DiskServer& server, runtime::WorkFolder& work) {
                reached = fileSystemBytes(disk);
                if (reached && *reached >= size) {
                    return; // nothing to grow
                }
                const std::optional<std::uint64_t> before = reached;
                try {
                    checkFileSystem(disk);
                    auto mounter = makeMounter();
                    if (mounter->growsOnline()) {
                        withMountedVolume(server, work, [&](const LoopDevice& device, const std::string& mountPoint) {
                            mounter->grow(device, mountPoint, size);
                        });
                    } else {
                        // Without CAP_SYS_RESOURCE the kernel refuses to resize; resize2fs grows the
                        // file system offline, and the check below reports any damage that did.
                        ChildResult r = runChild({"resize2fs", disk});
                        if (r.status != 0) {
                            runtime::log("resize2fs (status " + std::to_string(r.status) + ")", r.out);
                            throw ToolError("the file system could not grow");
                        }
                    }
                    requireClean(disk, "growing");
                    reached = fileSystemBytes(disk); // what stays if the last sync fails
                } catch (...) {
                    reached = fileSystemBytes(disk);
                    // The kernel grows a group at a time and may stop part of the way. The groups
                    // it added are empty, so the file system goes back to its old size, unless it
                    // is damaged or its storage failed.
                    if (before && reached && *reached > *before && !storageFailure(server.store()) &&
                        runChild({"e2fsck", "-f", "-n", disk}).status == 0) {
                        ChildResult r = runChild({"resize2fs", disk, std::to_string(*before / 1024) + "K"});
                        if (r.status != 0) {
                            runtime::log("resize2fs back to the old size (status " + std::to_string(r.status) + ")",
                                         r.out);
                        }
                        reached = fileSystemBytes(disk);
                    }
                    throw;
                }
            });
        } catch (const std::exception& e) {
            const bool keepsItsSize = reached && *reached <= old;
            if (size > old && keepsItsSize) {
                bundle.setSize(old);
            }
            // A failure of a kind of its own (the host disk, the image's storage, a refusal) says
            // why by itself; the others are told as the grow's outcome.
            if (const auto* failure = dynamic_cast<const ToolError*>(&e); failure && failure->kind != Failure::other) {
                throw;
            }
            runtime::log("growing", e.what());
            throw ToolError(keepsItsSize ? "The vault could not grow, so it keeps its size."
                                         : "The vault could not grow all the way; resizing it again finishes it.");
        }
    } else if (size < old) {
        // The file system shrinks first, the limit after it, so the disk never ends inside it.
        std::string newSize = std::to_string(size / 1024) + "K";
        withDisk(bundle, key, [&](const std::string& disk, DiskServer&, runtime::WorkFolder&) {
            checkFileSystem(disk);
            if (minimumFileSystemBytes(disk) > size) {
                throw ToolError(Failure::limitBelowUse, "the new size is smaller than the data inside needs");
            }
            if (hostRoom(bundle) < roomToShrink(disk, size)) {
                throw ToolError(Failure::hostDiskFull);
            }
            ChildResult r = runChild({"resize2fs", disk, newSize});
            if (r.status != 0) {
                runtime::log("resize2fs (status " + std::to_string(r.status) + ")", r.out);
                throw ToolError("The file system could not shrink.");
            }
            requireClean(disk, "shrinking");
        });
        bundle.setSize(size);
        BandStore store(bundle.bandsPath(), size, key);
        store.keepRecord(bundle.bandRecordPath(), key.nameKey(), bundle.keepsBandRecord());
        carryOnWithKeptBands(bundle, store);
        store.removeBeyond(size);
    }
    return 0;
}

int compact(const Options& o) {
    auto [path, bundle, key] = unlockImage(o);
    ImageLock lock(path);
    refuseIfAttached(path, lock);
    runtime::sweepStaleWork();
    // The offline check hands every free block to the disk as a discard, which leaves holes in
    // the bands where the freed data was.
    withDisk(bundle, key, [&](const std::string& disk, DiskServer&, runtime::WorkFolder&) {
        checkFileSystem(disk, {"-E", "discard"});
    });
    std::printf("Reclaimed free space in %s.\n", path.c_str());
    return 0;
}

} // namespace larkhold::diskimage
