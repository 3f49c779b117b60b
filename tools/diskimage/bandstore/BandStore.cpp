#include "Crypto.h"
#include "bandstore/BandFiles.h"
#include "base/Util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace larkhold::diskimage {

using namespace bandfiles;

BandStore::BandStore(std::string bandsPath, std::uint64_t sizeBytes, const MasterKey& key)
    : bandsPath_(std::move(bandsPath)), size_(sizeBytes), generation_(nextGeneration++) {
    std::memcpy(key_.data(), key.xtsKey().data(), kXtsKeySize);
    lockInMemory(key_.data(), key_.size());
    crypto::randomFill(session_);
}

BandStore::~BandStore() {
    sync();
    wipe(key_.data(), key_.size());
    wipe(recordKey_.data(), recordKey_.size());
}

std::shared_ptr<BandStore::Band> BandStore::band(std::uint64_t index, bool create, int& error) {
    error = 0;
    std::lock_guard lock(bandsMutex_);
    if (auto it = open_.find(index); it != open_.end()) {
        return it->second;
    }
    std::string path = bandsPath_ + "/" + bandFileName(index);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && recorded(index)) {
        // Written once and gone now (a copy or sync not finished): neither a hole to read as
        // zeros nor a band to start afresh, which would lose the rest of it for good.
        error = EIO;
        return nullptr;
    }
    if (fd < 0 && errno == ENOENT && create) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            bandsCreated_ = true;
            if (record_) {
                // A whole band long from the start, so that one cut short later is recognised.
                if (int rc = extendToBand(fd); rc != 0) {
                    ::close(fd);
                    ::unlink(path.c_str());
                    error = -rc;
                    return nullptr;
                }
                recorded_.insert(index);
                recordDirty_ = true;
            }
        } else {
            // A band that cannot be made must fail the write: taking it for a hole would report
            // data as written that is gone (a missing bands folder gives ENOENT here too).
            error = errno == ENOSPC || errno == EDQUOT ? ENOSPC : EIO;
            return nullptr;
        }
    }
    if (fd < 0) {
        error = errno == ENOENT ? 0 : EIO;
        return nullptr;
    }
    if (record_ && recorded_.count(index) == 0) {
        // A band the record does not know yet: it is taken in, a whole band long.
        if (extendToBand(fd) == 0) {
            recorded_.insert(index);
            recordDirty_ = true;
        }
    } else if (record_) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kBandSize) {
            ::close(fd); // cut short: its end is lost, not a hole
            error = EIO;
            return nullptr;
        }
    }
    if (open_.size() >= kMaxOpenBands) {
        // Close the bands nobody is using; each is flushed first when it holds unsynced writes, so
        // that sync() still covers them. A band in use stays: closing it under a writer would let
        // a second Band for the same file appear, which discard could unlink beneath the writer.
        // Nobody else can take a band without this lock, so a count of one stays one.
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->second.use_count() != 1) {
                ++it;
                continue;
            }
            if (dirty_.erase(it->first) != 0 && ::fdatasync(it->second->fd) != 0) {
                syncFailed_ = true;
                noteWrite(it->first * kBandSize, (it->first + 1) * kBandSize, true);
            }
            it = open_.erase(it);
        }
    }
    auto b = std::make_shared<Band>();
    b->fd = fd;
    open_[index] = b;
    return b;
}

long BandStore::readSectors(std::uint8_t* out, std::uint64_t firstSector, std::uint64_t count) {
    Ciphers* c = ciphers(generation_, key_.data());
    if (!c) {
        return -EIO;
    }
    for (std::uint64_t done = 0; done < count;) {
        const BandRun run = bandRun(firstSector + done, count - done);
        std::uint8_t* dest = out + done * kSectorSize;
        const std::size_t bytes = run.count * kSectorSize;
        int error = 0;
        auto b = band(run.index, false, error);
        if (error) {
            return -error;
        }
        if (!b) {
            std::memset(dest, 0, bytes);
            done += run.count;
            continue;
        }
        // Read straight into the caller's buffer and decrypted where it lies: a second buffer
        // would only add its size to what passes through the caches.
        const long got = readFully(b->fd, dest, bytes, run.within * kSectorSize);
        if (got < 0 || (static_cast<std::size_t>(got) < bytes && record_)) {
            return -EIO;
        }
        std::memset(dest + got, 0, bytes - static_cast<std::size_t>(got));
        for (std::uint64_t i = 0; i < run.count; ++i) {
            std::uint8_t* sector = dest + i * kSectorSize;
            if (!allZero(sector, kSectorSize) && !crypt(c->dec, false, run.sector + i, sector, sector)) {
                return -EIO;
            }
        }
        done += run.count;
    }
    return static_cast<long>(count * kSectorSize);
}

int BandStore::punch(const Band& b, std::uint64_t offset, std::uint64_t length) {
    if (::fallocate(b.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP) {
        return -EIO;
    }
    // A folder on a file system without hole punching still gets zero sectors, which read as holes.
    static const std::vector<std::uint8_t> zeros(kSectorSize * 64, 0);
    for (std::uint64_t done = 0; done < length;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), length - done));
        if (int rc = writeFully(b.fd, zeros.data(), n, offset + done); rc != 0) {
            return rc;
        }
        done += n;
    }
    return 0;
}

long BandStore::writeSectors(const std::uint8_t* in, std::uint64_t firstSector, std::uint64_t count) {
    Ciphers* c = ciphers(generation_, key_.data());
    if (!c) {
        return -EIO;
    }
    for (std::uint64_t done = 0; done < count;) {
        const BandRun run = bandRun(firstSector + done, count - done);
        const std::uint8_t* src = in + done * kSectorSize;
        bool anyData = false;
        for (std::uint64_t i = 0; i < run.count && !anyData; ++i) {
            anyData = !allZero(src + i * kSectorSize, kSectorSize);
        }
        int error = 0;
        auto b = band(run.index, anyData, error);
        if (error) {
            return -error;
        }
        if (!b) { // all zeros into a band that does not exist: already a hole
            done += run.count;
            continue;
        }
        std::shared_lock presence(b->presence);
        if (b->removed) {
            continue; // discarded meanwhile; look the band up again
        }
        if (int rc = keepBand(run.index, *b); rc != 0) {
            return rc;
        }
        std::uint8_t* scratch = c->scratch.reserve(run.count * kSectorSize);
        if (!scratch) {
            return -EIO;
        }
        // Runs of zero and non-zero sectors: the first become holes, the second ciphertext.
        std::uint64_t i = 0;
        while (i < run.count) {
            bool zero = allZero(src + i * kSectorSize, kSectorSize);
            std::uint64_t j = i + 1;
            while (j < run.count && allZero(src + j * kSectorSize, kSectorSize) == zero) {
                ++j;
            }
            std::uint64_t offset = (run.within + i) * kSectorSize;
            std::uint64_t bytes = (j - i) * kSectorSize;
            if (zero) {
                struct stat st {};
                if (::fstat(b->fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > offset) {
                    if (int rc = punch(*b, offset, bytes); rc != 0) {
                        return rc;
                    }
                }
            } else {
                for (std::uint64_t k = i; k < j; ++k) {
                    if (!crypt(c->enc, true, run.sector + k, src + k * kSectorSize, scratch + (k - i) * kSectorSize)) {
                        return -EIO;
                    }
                }
                int rc = kUseCache;
                if (bytes >= kStreamBytes && directStreams.load(std::memory_order_relaxed)) {
                    if (const int d = b->directFd(); d >= 0) {
                        rc = writeDirect(d, b->fd, scratch, bytes, offset);
                    }
                }
                if (rc == kUseCache) {
                    rc = writeFully(b->fd, scratch, bytes, offset);
                    if (rc == 0 && bytes >= kStreamBytes) {
                        // A stream's pages go to the disk now, while the next ones are encrypted, rather
                        // than all at the next sync (an uncached write starts that itself; plain I/O
                        // has to ask).
                        (void)::sync_file_range(b->fd, static_cast<off_t>(offset), static_cast<off_t>(bytes),
                                                SYNC_FILE_RANGE_WRITE);
                    }
                }
                if (rc != 0) {
                    return rc;
                }
            }
            i = j;
        }
        {
            std::lock_guard lock(bandsMutex_);
            dirty_.insert(run.index);
        }
        done += run.count;
    }
    return static_cast<long>(count * kSectorSize);
}

void BandStore::close() {
    closed_ = true;
    wipe(key_.data(), key_.size());
    wipe(recordKey_.data(), recordKey_.size());
}

long BandStore::read(std::uint8_t* out, std::size_t length, std::uint64_t offset) {
    if (closed_) {
        return -EIO;
    }
    if (offset >= size_) {
        return 0;
    }
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    std::uint64_t first = offset / kSectorSize;
    std::uint64_t last = (offset + length + kSectorSize - 1) / kSectorSize;
    if (offset % kSectorSize == 0 && length % kSectorSize == 0) {
        const long r = readSectors(out, first, last - first);
        if (r == -EIO) {
            ioFailed_ = true;
        }
        return r;
    }
    std::vector<std::uint8_t> buffer((last - first) * kSectorSize);
    long r = readSectors(buffer.data(), first, last - first);
    if (r == -EIO) {
        ioFailed_ = true;
    }
    if (r >= 0) {
        std::memcpy(out, buffer.data() + (offset - first * kSectorSize), length);
        r = static_cast<long>(length);
    }
    wipe(buffer.data(), buffer.size());
    return r;
}

long BandStore::write(const std::uint8_t* in, std::size_t length, std::uint64_t offset) {
    return write(in, length, offset, false);
}

long BandStore::writeOrKeep(const std::uint8_t* in, std::size_t length, std::uint64_t offset) {
    return write(in, length, offset, true);
}

void BandStore::giveUpKeptWrite(std::uint64_t offset, std::uint64_t length) {
    if (offset >= size_) {
        return;
    }
    countFailure(-ENOSPC);
    noteWrite(offset, offset + std::min(length, size_ - offset), true);
}

long BandStore::write(const std::uint8_t* in, std::size_t length, std::uint64_t offset, bool kept) {
    if (closed_) {
        return -EIO;
    }
    if (refuseAfterFailure_ && (ranOutOfSpace_ || ioFailed_)) {
        return ranOutOfSpace_ ? -ENOSPC : -EIO;
    }
    if (offset >= size_ || length > size_ - offset) {
        return -ENOSPC;
    }
    long r = writeRange(in, length, offset);
    if (r == -ENOSPC) {
        ranOutOfSpace_ = true;
    } else if (r == -EIO) {
        ioFailed_ = true;
    }
    const bool keptForLater = kept && r == -ENOSPC;
    if (r < 0 && !keptForLater) {
        countFailure(r);
    }
    if (!keptForLater) {
        noteWrite(offset, offset + length, r < 0);
    }
    if (r == -ENOSPC || (r >= 0 && hostDiskFull_.load(std::memory_order_relaxed) && !holdingKept_)) {
        noteHostDiskFull(r < 0);
    }
    return r;
}

void BandStore::holdingKeptWrites(bool holding, bool written) {
    holdingKept_ = holding;
    if (!holding && written && hostDiskFull_) {
        noteHostDiskFull(false);
    }
}

void BandStore::noteWrite(std::uint64_t from, std::uint64_t to, bool failed) {
    if (from >= to || (!failed && !anyUnwritten_.load(std::memory_order_acquire))) {
        return;
    }
    std::lock_guard lock(unwrittenMutex_);
    // The ranges that overlap or touch [from, to) are cut back to what lies outside it, then the
    // range itself goes in when it failed.
    auto it = unwritten_.upper_bound(from);
    if (it != unwritten_.begin()) {
        --it;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> outside;
    while (it != unwritten_.end() && it->first <= to) {
        if (it->second < from) {
            ++it;
            continue;
        }
        if (it->first < from) {
            outside.emplace_back(it->first, from);
        }
        if (it->second > to) {
            outside.emplace_back(to, it->second);
        }
        it = unwritten_.erase(it);
    }
    for (const auto& [first, end] : outside) {
        unwritten_[first] = end;
    }
    if (failed) {
        // Joined with the pieces just left on either side.
        std::uint64_t first = from;
        std::uint64_t end = to;
        if (auto after = unwritten_.find(to); after != unwritten_.end()) {
            end = after->second;
            unwritten_.erase(after);
        }
        if (auto before = unwritten_.lower_bound(from);
            before != unwritten_.begin() && std::prev(before)->second == from) {
            first = std::prev(before)->first;
            unwritten_.erase(std::prev(before));
        }
        unwritten_[first] = end;
    }
    anyUnwritten_.store(!unwritten_.empty(), std::memory_order_release);
}

bool BandStore::holdsUnwrittenData() const {
    std::lock_guard lock(unwrittenMutex_);
    return !unwritten_.empty();
}

void BandStore::noteHostDiskFull(bool full) {
    hostDiskFull_ = full;
    // Told in order: whoever tells last reads the state as it is now.
    std::lock_guard lock(fullToldMutex_);
    const bool now = hostDiskFull_.load();
    if (now != fullTold_ && onHostDiskFull_) {
        fullTold_ = now;
        onHostDiskFull_(now);
    }
}

long BandStore::writeRange(const std::uint8_t* in, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        std::uint64_t pos = offset + done;
        std::uint64_t sector = pos / kSectorSize;
        std::uint64_t within = pos % kSectorSize;
        if (within == 0 && length - done >= kSectorSize) {
            std::uint64_t whole = (length - done) / kSectorSize;
            long r = writeSectors(in + done, sector, whole);
            if (r < 0) {
                return r;
            }
            done += whole * kSectorSize;
            continue;
        }
        // A piece of one sector: read, patch and write it back under the sector's lock.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSectorSize - within, length - done));
        std::array<std::uint8_t, kSectorSize> plain{};
        std::lock_guard lock(sectorLock(sector));
        long r = readSectors(plain.data(), sector, 1);
        if (r >= 0) {
            std::memcpy(plain.data() + within, in + done, n);
            r = writeSectors(plain.data(), sector, 1);
        }
        wipe(plain.data(), plain.size());
        if (r < 0) {
            return r;
        }
        done += n;
    }
    return static_cast<long>(length);
}

int BandStore::discard(std::uint64_t offset, std::uint64_t length) {
    if (closed_ || (refuseAfterFailure_ && (ranOutOfSpace_ || ioFailed_))) {
        return -EIO;
    }
    const int rc = discardRange(offset, length);
    if (rc != 0) {
        countFailure(rc);
    } else if (offset < size_) {
        noteWrite(offset, offset + std::min(length, size_ - offset), false); // it holds nothing now
    }
    return rc;
}

int BandStore::discardRange(std::uint64_t offset, std::uint64_t length) {
    if (offset >= size_) {
        return 0;
    }
    length = std::min(length, size_ - offset);
    std::uint64_t first = (offset + kSectorSize - 1) / kSectorSize;
    std::uint64_t end = (offset + length) / kSectorSize;
    while (first < end) {
        const BandRun run = bandRun(first, end - first);
        const std::uint64_t index = run.index;
        int error = 0;
        auto b = band(index, false, error);
        if (error) {
            return -error;
        }
        if (b) {
            std::unique_lock presence(b->presence);
            if (!b->removed) {
                if (int rc = keepBand(index, *b); rc != 0) {
                    return rc;
                }
                if (int rc = punch(*b, run.within * kSectorSize, run.count * kSectorSize); rc != 0) {
                    return rc;
                }
                errno = 0;
                if (::lseek(b->fd, 0, SEEK_DATA) < 0 && errno == ENXIO) {
                    std::lock_guard recordLock(recordMutex_);
                    bool unlisted = !record_;
                    if (record_) {
                        // Out of the record before the file goes: a band listed but gone would
                        // make the vault unreadable. Should that fail, the empty band stays.
                        std::set<std::uint64_t> without;
                        {
                            std::lock_guard lock(bandsMutex_);
                            without = recorded_;
                        }
                        without.erase(index);
                        unlisted = writeRecord(without) == 0;
                    }
                    std::lock_guard lock(bandsMutex_);
                    std::string path = bandsPath_ + "/" + bandFileName(index);
                    if (unlisted && ::unlink(path.c_str()) == 0) {
                        b->removed = true;
                        open_.erase(index);
                        dirty_.erase(index);
                        recorded_.erase(index);
                        bandsCreated_ = true; // the folder changed; sync() flushes it
                    } else if (unlisted) {
                        recordDirty_ = true; // still there, so listed again at the next sync
                    }
                }
            }
        }
        first += run.count;
    }
    return 0;
}

int BandStore::sync() {
    return sync(false);
}

int BandStore::syncOrKeep() {
    return sync(true);
}

int BandStore::sync(bool kept) {
    if (closed_) {
        return -EIO; // and the record, sealed with the wiped key, must not be written
    }
    // The record lists a new band only once the band and its folder entry are durable; the list
    // is taken before they are flushed, and syncs one at a time.
    std::unique_lock<std::mutex> recordLock;
    if (record_) {
        recordLock = std::unique_lock(recordMutex_);
    }
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Band>>> bands;
    bool folder = false;
    std::optional<std::set<std::uint64_t>> listed;
    {
        std::lock_guard lock(bandsMutex_);
        if (recordDirty_) {
            listed = recorded_;
            recordDirty_ = false;
        }
        for (auto index : dirty_) {
            if (auto it = open_.find(index); it != open_.end()) {
                bands.emplace_back(index, it->second);
            }
        }
        dirty_.clear();
        folder = bandsCreated_;
        bandsCreated_ = false;
    }
    int rc = 0;
    if (syncFailed_.exchange(false)) {
        rc = -EIO; // a band closed since the last sync could not be flushed
    }
    // Every band's write-back starts before the first wait, so the disk gets them all at once
    // instead of one band at a time; the fdatasync that follows still decides what is durable.
    for (auto& [index, b] : bands) {
        (void)::sync_file_range(b->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    std::vector<int> fds;
    for (auto& [index, b] : bands) {
        fds.push_back(b->fd);
    }
    const std::vector<int> flushed = flushTogether(fds);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const std::uint64_t index = bands[i].first;
        if (const int error = flushed[i]; error != 0) {
            rc = error == ENOSPC || error == EDQUOT ? -ENOSPC : -EIO;
            // Which of its pages the host dropped is not told: the whole band may be unwritten.
            noteWrite(index * kBandSize, std::min((index + 1) * kBandSize, size_), true);
        }
    }
    if (rc == -ENOSPC) {
        noteHostDiskFull(true);
    }
    if (folder) {
        try {
            fsyncDirectory(bandsPath_);
        } catch (const ToolError&) {
            rc = -EIO;
        }
    }
    if (listed) {
        int recorded = rc == 0 ? writeRecord(*listed) : rc;
        if (recorded != 0) {
            std::lock_guard lock(bandsMutex_);
            recordDirty_ = true;
            rc = recorded;
        }
    }
    if (rc != 0 && !(kept && rc == -ENOSPC)) {
        countFailure(rc);
    }
    return rc;
}

} // namespace larkhold::diskimage
