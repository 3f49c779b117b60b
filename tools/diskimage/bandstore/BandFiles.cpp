#include "bandstore/BandFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>

namespace larkhold::diskimage::bandfiles {

std::atomic<std::uint64_t> nextGeneration{1};

thread_local Ciphers tls;

// Each thread's queue for asynchronous direct writes, made on its first stream write.
struct AsyncQueue {
    aio_context_t ctx = 0;
    bool failed = false;
    ~AsyncQueue() {
        if (ctx != 0) {
            ::syscall(SYS_io_destroy, ctx);
        }
    }
    aio_context_t get() {
        if (ctx == 0 && !failed && ::syscall(SYS_io_setup, 1, &ctx) != 0) {
            ctx = 0;
            failed = true;
        }
        return ctx;
    }
};
thread_local AsyncQueue asyncQueue;

Ciphers* ciphers(std::uint64_t generation, const std::uint8_t* key) {
    if (tls.generation == generation) {
        return &tls;
    }
    if (!tls.enc) {
        tls.enc = EVP_CIPHER_CTX_new();
        tls.dec = EVP_CIPHER_CTX_new();
    }
    if (!tls.enc || !tls.dec || EVP_EncryptInit_ex(tls.enc, EVP_aes_256_xts(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(tls.dec, EVP_aes_256_xts(), nullptr, key, nullptr) != 1) {
        tls.generation = 0;
        return nullptr;
    }
    tls.generation = generation;
    return &tls;
}

void tweak(std::uint64_t sector, std::uint8_t iv[16]) {
    std::memset(iv, 0, 16);
    for (int i = 0; i < 8; ++i) {
        iv[i] = static_cast<std::uint8_t>(sector >> (8 * i));
    }
}

bool crypt(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint64_t sector, const std::uint8_t* in, std::uint8_t* out) {
    std::uint8_t iv[16];
    tweak(sector, iv);
    int len = 0;
    if (encrypt) {
        return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(kSectorSize)) == 1;
    }
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(kSectorSize)) == 1;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

BandRun bandRun(std::uint64_t sector, std::uint64_t sectorsLeft) {
    const std::uint64_t within = sector % kSectorsPerBand;
    return {sector, sector / kSectorsPerBand, within, std::min(sectorsLeft, kSectorsPerBand - within)};
}

#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE 0x00000080
#endif

// A stream's band data passes through this system's page cache only on its way: the file system
// above the disk keeps what it needs, so a second copy here would only double the memory a large
// copy takes, and pages dropped as soon as they are read or written back are the ones the next
// request gets, where new ones cost far more. Short requests stay cached: random reads of a small
// file are served from memory the next time, and small writes still gather before they go to disk.
// Kernels and file systems without the flag refuse it, and get plain I/O.
std::atomic<bool> uncachedStreams{true};

ssize_t bandIo(bool write, int fd, std::uint8_t* data, std::size_t length, off_t offset) {
    if (length >= kStreamBytes && uncachedStreams.load(std::memory_order_relaxed)) {
        iovec v{data, length};
        const ssize_t n =
            write ? ::pwritev2(fd, &v, 1, offset, RWF_DONTCACHE) : ::preadv2(fd, &v, 1, offset, RWF_DONTCACHE);
        if (n >= 0 || errno != EOPNOTSUPP) {
            return n;
        }
        uncachedStreams = false;
    }
    return write ? ::pwrite(fd, data, length, offset) : ::pread(fd, data, length, offset);
}

// A short read that misses this system's page cache brings in the band's ciphertext around it, this
// many bytes aligned, in the same request to the disk: the file system above reads a file it uses at
// random one block at a time, each one waiting for the disk, and its neighbours are then already
// here. Only ciphertext is kept, and only as long as the kernel has the memory to spare.
constexpr std::uint64_t kReadWindow = 128u << 10;

// Whether the band files' file system answers a read from its cache without waiting (RWF_NOWAIT).
std::atomic<bool> cacheProbes{true};

// Reads what of a short request is cached already, without waiting for the disk; starts reading the
// window around the rest. The number of bytes read (0 when the first one is not cached).
std::size_t readCachedOrAhead(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset) {
    if (length >= kStreamBytes || !cacheProbes.load(std::memory_order_relaxed)) {
        return 0;
    }
    iovec v{out, length};
    ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n < 0 && errno == EOPNOTSUPP) {
        cacheProbes = false;
        return 0;
    }
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (got < length) {
        const std::uint64_t start = (offset + got) / kReadWindow * kReadWindow;
        (void)::posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(kReadWindow), POSIX_FADV_WILLNEED);
    }
    return got;
}

// pread until `length` bytes or the end of the file; the number read, or -1 with errno set.
long readFully(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset) {
    std::size_t got = readCachedOrAhead(fd, out, length, offset);
    while (got < length) {
        ssize_t r = bandIo(false, fd, out + got, length - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

// pwrite of every byte; 0, or -ENOSPC when the folder's disk is full, or -EIO.
int writeFully(int fd, const std::uint8_t* in, std::size_t length, std::uint64_t offset) {
    for (std::size_t put = 0; put < length;) {
        ssize_t w =
            bandIo(true, fd, const_cast<std::uint8_t*>(in + put), length - put, static_cast<off_t>(offset + put));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return w < 0 && (errno == ENOSPC || errno == EDQUOT) ? -ENOSPC : -EIO;
        }
        put += static_cast<std::size_t>(w);
    }
    return 0;
}

std::atomic<bool> directStreams{true};

// Writes a stream's ciphertext straight to the band's blocks: submitted asynchronously, then
// waited for. Through the page cache it would be copied once more, and every writer of the band
// would hold the band's inode lock for the whole write, so one 8 MiB band took one request at a
// time. Submitted this way the file system holds that lock only while it finds the blocks, and the
// next request for the band is on its way to the disk while this one still is. Returns 0, -ENOSPC,
// -EIO, or kUseCache with nothing written. `cached` is the same file opened for plain I/O.
int writeDirect(int fd, int cached, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
    const aio_context_t ctx = asyncQueue.get();
    if (ctx == 0) {
        return kUseCache;
    }
    iocb cb{};
    cb.aio_fildes = static_cast<std::uint32_t>(fd);
    cb.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb.aio_buf = reinterpret_cast<std::uint64_t>(data);
    cb.aio_nbytes = length;
    cb.aio_offset = static_cast<std::int64_t>(offset);
    iocb* list[1] = {&cb};
    long rc = 0;
    do {
        rc = ::syscall(SYS_io_submit, ctx, 1, list);
    } while (rc < 0 && errno == EINTR);
    if (rc != 1) {
        if (errno == EINVAL || errno == EOPNOTSUPP) {
            directStreams = false;
        }
        return kUseCache; // EAGAIN and the like: this one goes through the cache
    }
    io_event event{};
    do {
        rc = ::syscall(SYS_io_getevents, ctx, 1, 1, &event, nullptr);
    } while (rc < 0 && errno == EINTR);
    if (rc != 1) {
        // Not expected; the queue goes, which waits for the write, before the buffer is reused.
        ::syscall(SYS_io_destroy, ctx);
        asyncQueue.ctx = 0;
        return -EIO;
    }
    if (event.res == static_cast<std::int64_t>(length)) {
        return 0;
    }
    if (event.res >= 0) { // short: the rest through the cache
        const auto put = static_cast<std::size_t>(event.res);
        return writeFully(cached, data + put, length - put, offset + put);
    }
    const int error = static_cast<int>(-event.res);
    if (error == ENOSPC || error == EDQUOT) {
        return -ENOSPC;
    }
    if (error == EINVAL || error == EOPNOTSUPP) {
        directStreams = false;
        return kUseCache;
    }
    return -EIO;
}

// Whether there is room for each open band's second descriptor, raising the soft limit many
// desktops start with (1024) where the hard limit allows. Without that room streams go through the
// cache: a direct descriptor taking the last one would make the next band impossible to open.
bool roomForDirectFiles() {
    static const bool room = [] {
        constexpr rlim_t kNeeded = 2 * kMaxOpenBands + 256;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return false;
        }
        if (limit.rlim_cur < kNeeded && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kNeeded);
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
            (void)::getrlimit(RLIMIT_NOFILE, &limit);
        }
        return limit.rlim_cur >= kNeeded;
    }();
    return room;
}

// The bands present in the folder, by index; names that are not our spelling of an index are
// no bands.
std::set<std::uint64_t> presentBands(const std::string& folder) {
    std::set<std::uint64_t> present;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const unsigned long long index = std::strtoull(e->d_name, &end, 16);
            if (e->d_name[0] != '.' && end && *end == '\0' && bandFileName(index) == e->d_name) {
                present.insert(index);
            }
        }
        ::closedir(d);
    }
    return present;
}

// Makes a band file a whole band long: its missing end is a hole, which reads as zeros as before.
int extendToBand(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -EIO;
    }
    if (static_cast<std::uint64_t>(st.st_size) < kBandSize && ::ftruncate(fd, static_cast<off_t>(kBandSize)) != 0) {
        return errno == ENOSPC || errno == EDQUOT ? -ENOSPC : -EIO;
    }
    return 0;
}

} // namespace larkhold::diskimage::bandfiles
