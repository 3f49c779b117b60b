#pragma once

// The band files beneath a BandStore, shared by the parts of the store in this folder (the band
// I/O, the record and the keeping of a repair): the sector cipher, how a band file is read and
// written, and a band as the store holds it open.

#include "bandstore/BandStore.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <set>
#include <shared_mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace larkhold::diskimage {

namespace bandfiles {

inline constexpr std::uint64_t kSectorsPerBand = kBandSize / kSectorSize;
inline constexpr std::size_t kMaxOpenBands = 512;
// Requests at least this long are taken for part of a stream (a file copied in or out, a file
// system writing back).
inline constexpr std::uint64_t kStreamBytes = 256u << 10;

// Ciphertext on its way to a band. Direct writes hand the disk these very pages, and a disk takes
// only so many separate pieces of memory in one request (254 on a virtio disk): a megabyte in
// 4 KiB pages went out as two requests, the second of 8 KiB. Huge pages make it one piece.
inline constexpr std::size_t kHugePage = 2u << 20;

// Each store's keys are told apart by a number of its own (see Ciphers).
extern std::atomic<std::uint64_t> nextGeneration;

class Scratch {
public:
    ~Scratch() { std::free(data_); }
    std::uint8_t* reserve(std::size_t bytes) {
        if (bytes > size_) {
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
            const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            void* p = nullptr;
            if (::posix_memalign(&p, kHugePage, rounded) != 0) {
                return nullptr;
            }
            (void)::madvise(p, rounded, MADV_HUGEPAGE); // where the kernel offers none, pages do
            data_ = static_cast<std::uint8_t*>(p);
            size_ = rounded;
        }
        return data_;
    }
    // Lets the memory go to a write the kernel may still read from, which nothing waits for.
    void abandon() {
        data_ = nullptr;
        size_ = 0;
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// OpenSSL contexts keyed once per thread and per store; only the tweak changes from sector to
// sector, which re-initialising with the IV alone handles cheaply.
struct Ciphers {
    std::uint64_t generation = 0;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
    Scratch scratch;
    ~Ciphers() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

// This thread's contexts, keyed for the store of this generation; nullptr when OpenSSL fails.
Ciphers* ciphers(std::uint64_t generation, const std::uint8_t* key);
// Encrypts or decrypts one sector with its number as the tweak.
bool crypt(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint64_t sector, const std::uint8_t* in, std::uint8_t* out);
bool allZero(const std::uint8_t* p, std::size_t n);

// The longest piece of a sector range that starts at `sector` and stays inside one band.
struct BandRun {
    std::uint64_t sector; // first sector of the piece, on the whole disk
    std::uint64_t index;  // its band
    std::uint64_t within; // its first sector inside the band
    std::uint64_t count;  // sectors in the piece
};

BandRun bandRun(std::uint64_t sector, std::uint64_t sectorsLeft);

// pread until `length` bytes or the end of the file; the number read, or -1 with errno set.
long readFully(int fd, std::uint8_t* out, std::size_t length, std::uint64_t offset);
// pwrite of every byte; 0, or -ENOSPC when the folder's disk is full, or -EIO.
int writeFully(int fd, const std::uint8_t* in, std::size_t length, std::uint64_t offset);

// Whether streams are written to the bands directly; off for good once the folder's file system
// refuses direct or asynchronous writes.
extern std::atomic<bool> directStreams;
// What writeDirect returns when the write is better done through the page cache.
inline constexpr int kUseCache = 1;

// A stream's ciphertext written straight to the band's blocks; 0, -ENOSPC, -EIO, or kUseCache with
// nothing written. `cached` is the same file opened for plain I/O.
int writeDirect(int fd, int cached, const std::uint8_t* data, std::size_t length, std::uint64_t offset);
// fdatasync of every file, all under way at once; for each, 0 or the errno it failed with.
std::vector<int> flushTogether(const std::vector<int>& fds);
// Whether there is room for each open band's second descriptor (see the definition).
bool roomForDirectFiles();

// The bands present in the folder, by index; names that are not our spelling of an index are
// no bands.
std::set<std::uint64_t> presentBands(const std::string& folder);
// Makes a band file a whole band long: its missing end is a hole, which reads as zeros as before.
int extendToBand(int fd);

} // namespace bandfiles

struct BandStore::Band {
    int fd = -1;
    bool removed = false;        // unlinked by discard; writers must reopen
    std::shared_mutex presence;  // writers share it; removing an empty band takes it alone
    std::atomic<int> direct{-1}; // the same file opened for direct I/O, once a stream is written
    std::atomic<bool> noDirect{false};
    ~Band() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (direct >= 0) {
            ::close(direct);
        }
    }
    // The descriptor for direct writes, or -1 where the file cannot be opened that way. Opened
    // through the open descriptor, so it is the same file whatever happens to its name.
    int directFd() {
        if (int d = direct.load(); d >= 0 || noDirect) {
            return d;
        }
        if (!bandfiles::roomForDirectFiles()) {
            noDirect = true;
            return -1;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        int d = ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
        if (d < 0) {
            noDirect = true;
            return -1;
        }
        int expected = -1;
        if (!direct.compare_exchange_strong(expected, d)) {
            ::close(d);
            return expected;
        }
        return d;
    }
};

} // namespace larkhold::diskimage
