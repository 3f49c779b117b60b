#include "bandstore/BandFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>

namespace larkhold::diskimage::bandfiles {

std::atomic<std::uint64_t> nextGeneration{1};

thread_local Ciphers tls;

namespace {

// A ring of io_uring with one request in flight: submitted, then waited for. Made with the
// flags that keep completions on the submitting thread, where the kernel has them.
class Ring {
public:
    ~Ring() {
        if (fd_ >= 0) {
            unmap();
            ::close(fd_); // the kernel takes the ring down later, without this thread waiting
        }
    }

    bool open() {
        for (const unsigned flags : {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, 0u}) {
            io_uring_params p{};
            p.flags = flags;
            fd_ = static_cast<int>(::syscall(SYS_io_uring_setup, 2, &p));
            if (fd_ >= 0) {
                if (map(p)) {
                    return true;
                }
                unmap();
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            if (errno != EINVAL) {
                return false; // none here (ENOSYS), or not for this process (EPERM)
            }
        }
        return false;
    }

    // The write's result as the kernel gives it (bytes written, or -errno), or kNotQueued when
    // the request never reached the kernel.
    static constexpr long kNotQueued = 1L << 62;
    long write(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
        const unsigned tail = *sqTail_;
        const unsigned slot = tail & *sqMask_;
        io_uring_sqe& sqe = sqes_[slot];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_WRITE;
        sqe.fd = fd;
        sqe.addr = reinterpret_cast<std::uint64_t>(data);
        sqe.len = static_cast<std::uint32_t>(length);
        sqe.off = offset;
        sqArray_[slot] = slot;
        std::atomic_ref(*sqTail_).store(tail + 1, std::memory_order_release);
        unsigned toSubmit = 1;
        for (;;) {
            const long rc = ::syscall(SYS_io_uring_enter, fd_, toSubmit, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
            const bool taken = std::atomic_ref(*sqHead_).load(std::memory_order_acquire) == tail + 1;
            if (!taken) {
                if (rc < 0 && errno == EINTR) {
                    continue;
                }
                std::atomic_ref(*sqTail_).store(tail, std::memory_order_release); // never taken
                return kNotQueued;
            }
            toSubmit = 0;
            const unsigned head = *cqHead_;
            if (std::atomic_ref(*cqTail_).load(std::memory_order_acquire) != head) {
                const long res = cqes_[head & *cqMask_].res;
                std::atomic_ref(*cqHead_).store(head + 1, std::memory_order_release);
                return res;
            }
            if (rc < 0 && errno != EINTR && errno != EAGAIN && errno != EBUSY) {
                // Taken, with no way left to wait for it: the ring goes, and the buffer is left to
                // the write, which may still read it.
                unmap();
                ::close(fd_);
                fd_ = -1;
                tls.scratch.abandon();
                return -EIO;
            }
        }
    }

    bool isOpen() const { return fd_ >= 0; }

private:
    bool map(const io_uring_params& p) {
        sqSize_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
        cqSize_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
        const bool single = p.features & IORING_FEAT_SINGLE_MMAP;
        if (single) {
            sqSize_ = cqSize_ = std::max(sqSize_, cqSize_);
        }
        sq_ = ::mmap(nullptr, sqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
        if (sq_ == MAP_FAILED) {
            sq_ = nullptr;
            return false;
        }
        cq_ = single ? sq_
                     : ::mmap(nullptr, cqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                              IORING_OFF_CQ_RING);
        sqesSize_ = p.sq_entries * sizeof(io_uring_sqe);
        void* sqes = ::mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
        if (cq_ == MAP_FAILED || sqes == MAP_FAILED) {
            cq_ = cq_ == MAP_FAILED ? nullptr : cq_;
            sqes_ = sqes == MAP_FAILED ? nullptr : static_cast<io_uring_sqe*>(sqes);
            return false;
        }
        sqes_ = static_cast<io_uring_sqe*>(sqes);
        auto* sq = static_cast<char*>(sq_);
        auto* cq = static_cast<char*>(cq_);
        sqHead_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
        sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
        sqMask_ = reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
        sqArray_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
        cqHead_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
        cqTail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
        cqMask_ = reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
        cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
        return true;
    }

    void unmap() {
        if (sqes_) {
            ::munmap(sqes_, sqesSize_);
        }
        if (cq_ && cq_ != sq_) {
            ::munmap(cq_, cqSize_);
        }
        if (sq_) {
            ::munmap(sq_, sqSize_);
        }
        sq_ = cq_ = nullptr;
        sqes_ = nullptr;
    }

    int fd_ = -1;
    void* sq_ = nullptr;
    void* cq_ = nullptr;
    io_uring_sqe* sqes_ = nullptr;
    std::size_t sqSize_ = 0, cqSize_ = 0, sqesSize_ = 0;
    unsigned *sqHead_ = nullptr, *sqTail_ = nullptr, *sqMask_ = nullptr, *sqArray_ = nullptr;
    unsigned *cqHead_ = nullptr, *cqTail_ = nullptr, *cqMask_ = nullptr;
    io_uring_cqe* cqes_ = nullptr;
};

// Each thread's queue for asynchronous direct writes, made on its first stream write: an io_uring
// ring, or where the kernel offers none, a Linux AIO context. The difference shows at the end: a
// ring is taken down after its thread has gone, while taking down an AIO context waits for two RCU
// grace periods, tens of milliseconds on a busy machine, and the process's end, which a lock waits
// for, waits for every context still there.
class AsyncQueue {
public:
    ~AsyncQueue() {
        if (ctx_ != 0) {
            ::syscall(SYS_io_destroy, ctx_);
        }
    }

    long write(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
        if (kind_ == Kind::untried) {
            kind_ = ring_.open() ? Kind::ring : ::syscall(SYS_io_setup, 1, &ctx_) == 0 ? Kind::aio : Kind::none;
        }
        if (kind_ == Kind::ring && !ring_.isOpen()) {
            kind_ = ring_.open() ? Kind::ring : Kind::none;
        }
        switch (kind_) {
        case Kind::ring: {
            const long rc = ring_.write(fd, data, length, offset);
            if (rc == Ring::kNotQueued) {
                errno = EAGAIN;
                return kNotQueued;
            }
            return rc;
        }
        case Kind::aio:
            return aioWrite(fd, data, length, offset);
        default:
            errno = EAGAIN; // no queue for this thread: its streams go through the cache
            return kNotQueued;
        }
    }

    // What write returns when nothing was submitted; errno says why.
    static constexpr long kNotQueued = Ring::kNotQueued;

private:
    long aioWrite(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t offset) {
        iocb cb{};
        cb.aio_fildes = static_cast<std::uint32_t>(fd);
        cb.aio_lio_opcode = IOCB_CMD_PWRITE;
        cb.aio_buf = reinterpret_cast<std::uint64_t>(data);
        cb.aio_nbytes = length;
        cb.aio_offset = static_cast<std::int64_t>(offset);
        iocb* list[1] = {&cb};
        long rc = 0;
        do {
            rc = ::syscall(SYS_io_submit, ctx_, 1, list);
        } while (rc < 0 && errno == EINTR);
        if (rc != 1) {
            return kNotQueued;
        }
        io_event event{};
        do {
            rc = ::syscall(SYS_io_getevents, ctx_, 1, 1, &event, nullptr);
        } while (rc < 0 && errno == EINTR);
        if (rc != 1) {
            // Not expected; the queue goes, which waits for the write, before the buffer is reused.
            ::syscall(SYS_io_destroy, ctx_);
            ctx_ = 0;
            kind_ = Kind::untried;
            return -EIO;
        }
        return static_cast<long>(event.res);
    }

    enum class Kind { untried, ring, aio, none };
    Kind kind_ = Kind::untried;
    Ring ring_;
    aio_context_t ctx_ = 0;
};
thread_local AsyncQueue asyncQueue;

} // namespace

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
    const long res = asyncQueue.write(fd, data, length, offset);
    if (res == AsyncQueue::kNotQueued) {
        if (errno == EINVAL || errno == EOPNOTSUPP) {
            directStreams = false;
        }
        return kUseCache; // EAGAIN and the like: this one goes through the cache
    }
    if (res == static_cast<long>(length)) {
        return 0;
    }
    if (res >= 0) { // short: the rest through the cache
        const auto put = static_cast<std::size_t>(res);
        return writeFully(cached, data + put, length - put, offset + put);
    }
    const int error = static_cast<int>(-res);
    if (error == ENOSPC || error == EDQUOT) {
        return -ENOSPC;
    }
    if (error == EINVAL || error == EOPNOTSUPP) {
        directStreams = false;
        return kUseCache;
    }
    return -EIO;
}

// Each fdatasync waits for the journal to commit and the disk to flush its cache. Asked one after
// another, a sync of many bands waited for that once per band; asked together, one commit serves
// them all.
std::vector<int> flushTogether(const std::vector<int>& fds) {
    constexpr std::size_t kFlushers = 8;
    std::vector<int> errors(fds.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto flush = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < fds.size();) {
            errors[i] = ::fdatasync(fds[i]) == 0 ? 0 : errno;
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t n = 1; n < std::min(kFlushers, fds.size()); ++n) {
        try {
            helpers.emplace_back(flush);
        } catch (const std::system_error&) {
            break; // no thread to be had: fewer flush at once
        }
    }
    flush();
    for (std::thread& t : helpers) {
        t.join();
    }
    return errors;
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
