#include "bandstore/BandFiles.h"
#include "base/Util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace larkhold::diskimage {

using namespace bandfiles;

int BandStore::writeRecord(const std::set<std::uint64_t>& bands) {
    // The list of kept bands moves on first, so that it is never behind a record written while
    // it was kept (see KeptList); a crash before the record leaves it one ahead.
    std::lock_guard keptLock(keptMutex_);
    if (keptBegun_) {
        if (int rc = writeKeptListAt(recordNumber_ + 1); rc != 0) {
            return rc;
        }
    }
    // The record first, then the identity with its number: a crash in between leaves a record
    // newer than the identity, which is whole; only an older one is a record put back.
    try {
        writeBandRecord(recordPath_, ByteView(recordKey_.data(), recordKey_.size()), bands, recordNumber_ + 1);
        ++recordNumber_;
        lastRecorded_ = bands;
    } catch (const ToolError& e) {
        return recordWriteFailed(e);
    }
    return writeIdentity();
}

int BandStore::recordWriteFailed(const ToolError& e) {
    if (e.kind == Failure::hostDiskFull) {
        ranOutOfSpace_ = true;
        return -ENOSPC;
    }
    return -EIO;
}

int BandStore::writeIdentity() {
    try {
        writeVolumeIdentity(identityPath_, ByteView(recordKey_.data(), recordKey_.size()),
                            {fileSystem_, recordNumber_});
        return 0;
    } catch (const ToolError& e) {
        return recordWriteFailed(e);
    }
}

void BandStore::keepRecord(const std::string& recordPath, ByteView sealKey, bool recordExpected) {
    recordPath_ = recordPath;
    identityPath_ = dirName(recordPath) + "/volume-id";
    std::memcpy(recordKey_.data(), sealKey.data(), std::min(sealKey.size(), recordKey_.size()));
    lockInMemory(recordKey_.data(), recordKey_.size());
    const auto listed = readBandRecord(recordPath, sealKey);
    struct stat st {};
    const bool identityThere = ::lstat(identityPath_.c_str(), &st) == 0;
    VolumeIdentity identity{};
    const bool identityOpens = identityThere && [&] {
        auto read = readVolumeIdentity(identityPath_, sealKey);
        identity = read.value_or(VolumeIdentity{});
        return read.has_value();
    }();
    const std::set<std::uint64_t> present = presentBands(bandsPath_);
    // Without its record, or with an older one, the bands present say nothing of the bands that
    // should be: a band lost would read as zeros. Only an image of earlier tools is rebuilt.
    if (!listed && (recordExpected || identityThere || present.count(0) == 0)) {
        throw ToolError(Failure::missingPart);
    }
    if ((identityThere || (listed && listed->number)) &&
        (!identityOpens || !listed || !listed->number || *listed->number < identity.recordNumber)) {
        throw ToolError(Failure::missingPart);
    }
    fileSystem_ = identity.fileSystem;
    std::set<std::uint64_t> bands = listed ? listed->bands : std::set<std::uint64_t>{};
    // Records of earlier tools get a number, and an identity that fell behind its record catches up.
    bool changed = !listed || !listed->number || !identityOpens;
    recordNumber_ = listed && listed->number ? *listed->number : 0;
    foundRecordNumber_ = recordNumber_;
    lastRecorded_ = listed ? listed->bands : std::set<std::uint64_t>{};
    const bool identityBehind = identity.recordNumber < recordNumber_;
    // Bands present but not listed: made before the record existed, or just before a crash that
    // kept the record from being written.
    for (std::uint64_t index : present) {
        if (bands.count(index) != 0) {
            continue;
        }
        const std::string path = bandsPath_ + "/" + bandFileName(index);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        const int rc = fd < 0 ? -EIO : extendToBand(fd);
        if (fd >= 0) {
            ::close(fd);
        }
        if (rc == -ENOSPC) {
            throw ToolError(Failure::hostDiskFull);
        }
        if (rc == 0) {
            bands.insert(index);
            changed = true;
        }
    }
    {
        std::lock_guard lock(bandsMutex_);
        recorded_ = bands;
        record_ = true;
    }
    std::lock_guard recordLock(recordMutex_);
    int rc = changed ? writeRecord(bands) : identityBehind ? writeIdentity() : 0;
    if (rc != 0) {
        throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
    }
}

void BandStore::noteFileSystemId(const FileSystemId& id) {
    std::lock_guard recordLock(recordMutex_);
    fileSystem_ = id;
    if (int rc = writeIdentity(); rc != 0) {
        throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
    }
}

std::vector<std::uint64_t> BandStore::missingBands() {
    std::set<std::uint64_t> bands;
    {
        std::lock_guard lock(bandsMutex_);
        bands = recorded_;
    }
    std::vector<std::uint64_t> missing;
    for (std::uint64_t index : bands) {
        struct stat st {};
        const std::string path = bandsPath_ + "/" + bandFileName(index);
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) < kBandSize) {
            missing.push_back(index);
        }
    }
    return missing;
}

void BandStore::removeBeyond(std::uint64_t newSize) {
    const std::uint64_t keep = (newSize + kBandSize - 1) / kBandSize;
    std::lock_guard recordLock(recordMutex_);
    std::vector<std::uint64_t> beyond;
    for (std::uint64_t index : presentBands(bandsPath_)) {
        if (index >= keep) {
            beyond.push_back(index);
        }
    }
    // Bands that a repair may be taken back to are kept before they go.
    for (std::uint64_t index : beyond) {
        Band doomed;
        doomed.fd = ::open((bandsPath_ + "/" + bandFileName(index)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (int rc = doomed.fd < 0 ? 0 : keepBand(index, doomed); rc != 0) {
            throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
        }
    }
    if (newSize % kBandSize != 0) {
        Band last;
        last.fd =
            ::open((bandsPath_ + "/" + bandFileName(newSize / kBandSize)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (int rc = last.fd < 0 ? 0 : keepBand(newSize / kBandSize, last); rc != 0) {
            throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
        }
    }
    if (record_) {
        std::set<std::uint64_t> kept;
        {
            std::lock_guard lock(bandsMutex_);
            kept.insert(recorded_.begin(), recorded_.lower_bound(keep));
        }
        // Out of the record first: a band listed but gone would make the vault unreadable.
        if (int rc = writeRecord(kept); rc != 0) {
            throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
        }
        std::lock_guard lock(bandsMutex_);
        recorded_ = std::move(kept);
    }
    {
        std::lock_guard lock(bandsMutex_);
        for (std::uint64_t index : beyond) {
            open_.erase(index);
            dirty_.erase(index);
            ::unlink((bandsPath_ + "/" + bandFileName(index)).c_str());
        }
    }
    if (newSize % kBandSize != 0) {
        // The last band keeps its length; what lies past the new end becomes a hole.
        Band last;
        last.fd =
            ::open((bandsPath_ + "/" + bandFileName(newSize / kBandSize)).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (last.fd >= 0) {
            (void)punch(last, newSize % kBandSize, kBandSize - newSize % kBandSize);
        }
    }
    fsyncDirectory(bandsPath_);
}

} // namespace larkhold::diskimage
