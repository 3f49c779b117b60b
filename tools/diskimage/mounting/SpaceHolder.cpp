// The space holder: a process of its own that takes a volume's free space while the host disk is full, so that
// writes fail at once instead of waiting in memory for room that may never come.
#include "mounting/AllocationGate.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace larkhold::diskimage {

namespace {

// The most the holder allocates in one call, so that it hears a word to let go between calls.
constexpr std::uint64_t kLargestStep = 1ull << 30;
// Fewer blocks than this free, the holder takes them in small files, each at most this many blocks:
// an inode holds four extents without a block for its tree.
constexpr std::uint64_t kSmallPartBlocks = 256;
constexpr std::uint64_t kSmallFileBlocks = 4;

// Set once the service said the host disk has room again.
bool roomCame = false;

// Whether the service said to let go (or ended) since; words to fill are taken as they come.
bool toldToLetGo() {
    for (;;) {
        pollfd word{0, POLLIN, 0};
        if (::poll(&word, 1, 0) <= 0) {
            return false;
        }
        char c = 0;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 1 && c == kHolderRoomCame) {
            roomCame = true;
        }
        if (n != 1 || c != kHolderFill) {
            return true;
        }
    }
}

// The holder's files: one large, grown at its end, and small ones that take the last blocks.
struct Held {
    int folder = -1;
    int large = -1;
    std::vector<int> small;
    std::uint64_t blocksInLast = kSmallFileBlocks; // of the last small file: none open yet
};

// ext4 never hands out blocks freed in a transaction not yet committed. An allocation that finds
// none but such blocks forces a commit, and a commit waits for the writes of the volume, which wait
// for room on the host disk: the holder would be stuck until room comes, and the gate open. So no
// allocation of the holder may free blocks, as one does that takes the last free blocks for its data
// and then finds none for its extent tree: ext4 gives the data back, and the blocks are pending.
// Large steps therefore each leave half of what is free (room for the tree, and for what writers
// reserve meanwhile), and the last blocks go to small files whose extents all fit in their inode.
bool fill(Held& held) {
    bool largeRefused = false;
    for (;;) {
        if (toldToLetGo()) {
            return false;
        }
        struct statfs fs {};
        if (::fstatfs(held.large, &fs) != 0 || fs.f_bsize <= 0) {
            return true;
        }
        const auto block = static_cast<std::uint64_t>(fs.f_bsize);
        const auto free = static_cast<std::uint64_t>(fs.f_bavail);
        if (free == 0) {
            return true;
        }
        const std::uint64_t step = std::min(free / 2, kLargestStep / block);
        if (!largeRefused && step >= kSmallPartBlocks) {
            struct stat st {};
            if (::fstat(held.large, &st) != 0) {
                return true;
            }
            if (::fallocate(held.large, 0, st.st_size, static_cast<off_t>(step * block)) != 0 && errno != EINTR) {
                // Writers took what was free meanwhile; what is left goes in small parts.
                largeRefused = errno == ENOSPC;
                if (!largeRefused) {
                    return true;
                }
            }
            continue;
        }
        if (held.blocksInLast >= kSmallFileBlocks) {
            const int file = ::openat(held.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (file < 0) {
                return true;
            }
            held.small.push_back(file);
            held.blocksInLast = 0;
        }
        // Every block its own extent at worst: the inode holds them all, and no tree block is needed.
        const std::uint64_t part = std::min(free, kSmallFileBlocks - held.blocksInLast);
        const off_t at = static_cast<off_t>(held.blocksInLast * block);
        if (::fallocate(held.small.back(), 0, at, static_cast<off_t>(part * block)) != 0) {
            if (errno != EINTR) {
                return true; // none left: what writers took meanwhile
            }
            struct stat st {};
            held.blocksInLast = ::fstat(held.small.back(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) / block
                                                                     : kSmallFileBlocks;
            continue;
        }
        held.blocksInLast += part;
    }
}

// With room on the host disk again, the space is freed and that committed before the holder ends:
// blocks freed at its end would otherwise still be pending when the disk fills again, and the next
// holder's first allocation would force a commit that waits for room.
void freeAndCommit(Held& held) {
    for (const int file : held.small) {
        (void)::ftruncate(file, 0);
    }
    (void)::ftruncate(held.large, 0);
    (void)::fsync(held.large);
}

} // namespace

int holdSpace(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return 64;
    }
    char* end = nullptr;
    const auto device = static_cast<dev_t>(std::strtoull(args[0].c_str(), &end, 10));
    struct stat st {};
    if (device == 0 || !end || *end != '\0' || ::fstat(3, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device) {
        return 2; // not the volume's top folder
    }
    Held held;
    // Kept open for the small files: the holder keeps the volume busy with its large file anyway.
    held.folder = 3;
    held.large = ::openat(held.folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (held.large < 0 || ::fstat(held.large, &st) != 0 || st.st_dev != device) {
        return 3;
    }
    // The small files: a few hundred at most.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        roomCame = roomCame || (n == 1 && c == kHolderRoomCame);
        if (n != 1 || c != kHolderFill || !fill(held)) {
            if (roomCame) {
                freeAndCommit(held);
            }
            return 0; // its space goes with its files, as the process ends
        }
    }
}

} // namespace larkhold::diskimage
