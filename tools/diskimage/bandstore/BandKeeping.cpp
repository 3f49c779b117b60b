#include "bandstore/BandFiles.h"
#include "base/Util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace larkhold::diskimage {

using namespace bandfiles;

namespace {

constexpr char kKeptPart[] = ".part";

// Aside first, durably: removed in directory order, the folder could lose its list before its
// marker, and look like a take-back that cannot finish.
void removeKeptFolder(const std::string& folder) {
    const std::string aside = folder + ".gone";
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
        throw ToolError(Failure::storageFailed);
    }
    fsyncDirectory(dirName(folder));
    removeTree(aside);
}

// Copies a band's file as it lies, its holes kept as holes, and makes the copy durable under
// its name. 0, -ENOSPC or -EIO.
int copyBandFile(int from, const std::string& folder, const std::string& name) {
    const std::string part = folder + "/" + name + kKeptPart;
    const int to = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (to < 0) {
        return errno == ENOSPC || errno == EDQUOT ? -ENOSPC : -EIO;
    }
    struct stat st {};
    int rc = ::fstat(from, &st) == 0 ? 0 : -EIO;
    std::vector<std::uint8_t> buffer(1u << 20);
    for (off_t at = 0; rc == 0 && at < st.st_size;) {
        const off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0) {
            rc = errno == ENXIO ? 0 : -EIO;
            break;
        }
        const off_t hole = ::lseek(from, data, SEEK_HOLE);
        if (hole < 0) {
            rc = -EIO;
            break;
        }
        for (off_t pos = data; rc == 0 && pos < hole;) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buffer.size())));
            const ssize_t got = ::pread(from, buffer.data(), n, pos);
            if (got <= 0) {
                rc = got < 0 && errno == EINTR ? 0 : -EIO;
                continue;
            }
            rc = writeFully(to, buffer.data(), static_cast<std::size_t>(got), static_cast<std::uint64_t>(pos));
            pos += got;
        }
        at = hole;
    }
    if (rc == 0 && ::ftruncate(to, st.st_size) != 0) {
        rc = errno == ENOSPC || errno == EDQUOT ? -ENOSPC : -EIO;
    }
    if (rc == 0 && ::fdatasync(to) != 0) {
        rc = errno == ENOSPC || errno == EDQUOT ? -ENOSPC : -EIO;
    }
    ::close(to);
    if (rc == 0 && ::rename(part.c_str(), (folder + "/" + name).c_str()) != 0) {
        rc = -EIO;
    }
    if (rc == 0) {
        try {
            fsyncDirectory(folder);
        } catch (const ToolError&) {
            rc = -EIO;
        }
    }
    if (rc != 0) {
        ::unlink(part.c_str());
    }
    return rc;
}

} // namespace

int BandStore::beginKeptFolder() {
    if (keptBegun_) {
        return 0;
    }
    try {
        removeTree(keptPath_); // a folder without its list was never begun: nothing was kept in it
        makeDirectories(keptPath_ + "/bands", 0700);
    } catch (const ToolError&) {
        return -EIO;
    }
    keptSession_ = session_;
    if (int rc = writeKeptListAt(recordNumber_); rc != 0) {
        return rc;
    }
    try {
        fsyncDirectory(dirName(keptPath_));
    } catch (const ToolError&) {
        return -EIO;
    }
    keptBegun_ = true;
    return 0;
}

int BandStore::writeKeptListAt(std::uint64_t recordNumber) {
    try {
        writeKeptList(keptPath_ + "/bands.record", ByteView(recordKey_.data(), recordKey_.size()),
                      {keptBefore_, keptSession_, recordNumber});
        return 0;
    } catch (const ToolError& e) {
        return recordWriteFailed(e);
    }
}

std::optional<KeptList> BandStore::currentKeptList(const std::string& folder) const {
    auto list = readKeptList(folder + "/bands.record", ByteView(recordKey_.data(), recordKey_.size()));
    // As found: the record this store may have written since (bands it found unlisted) came after.
    if (!list || (list->recordNumber != foundRecordNumber_ && list->recordNumber != foundRecordNumber_ + 1)) {
        return std::nullopt;
    }
    return list;
}

int BandStore::keepBand(std::uint64_t index, const Band& band) {
    if (!keeping_.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard lock(keptMutex_);
    if (!keeping_ || keptBefore_.count(index) == 0 || kept_.count(index) != 0) {
        return 0; // made since, or kept already
    }
    int rc = beginKeptFolder();
    if (rc == 0) {
        rc = copyBandFile(band.fd, keptPath_ + "/bands", bandFileName(index));
    }
    if (rc == 0) {
        kept_.insert(index);
    } else if (rc == -ENOSPC) {
        ranOutOfSpace_ = true;
    }
    return rc;
}

void BandStore::keepBandsAsTheyAre(const std::string& folder) {
    std::lock_guard recordLock(recordMutex_);
    std::set<std::uint64_t> recorded;
    {
        std::lock_guard bandsLock(bandsMutex_);
        recorded = recorded_;
    }
    std::lock_guard lock(keptMutex_);
    keptPath_ = folder;
    kept_.clear();
    if (auto before = currentKeptList(folder)) {
        keptBefore_ = before->bands;
        keptSession_ = before->session;
        kept_ = presentBands(folder + "/bands");
        // Current again with the record as it is now.
        if (int rc = writeKeptListAt(recordNumber_); rc != 0) {
            throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
        }
        keptBegun_ = true;
    } else {
        // The folder is made once the first band is kept: a check that changes nothing leaves none.
        keptBefore_ = std::move(recorded);
        keptBegun_ = false;
    }
    keeping_ = true;
}

void BandStore::stopKeepingBands() {
    bool begun = false;
    {
        std::lock_guard lock(keptMutex_);
        keeping_ = false;
        begun = keptBegun_;
        keptBegun_ = false;
    }
    if (!begun) {
        return;
    }
    try {
        letKeptFolderGo(keptPath_);
    } catch (const ToolError&) {
        // The record could not move on (a host disk filled meanwhile): what a preen kept for the
        // length of one check goes all the same, rather than stopping the attach it settled.
        removeTree(keptPath_);
        fsyncDirectory(dirName(keptPath_));
    }
}

void BandStore::letKeptFolderGo(const std::string& folder) {
    // The record moves on first, past the number the list names, so that a copy of the folder put
    // back later is not current any more. It lists what it listed: bands made since are listed
    // only once they are durable, by the next sync.
    {
        std::lock_guard recordLock(recordMutex_);
        const std::set<std::uint64_t> bands = lastRecorded_;
        if (int rc = record_ ? writeRecord(bands) : 0; rc != 0) {
            throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
        }
    }
    removeKeptFolder(folder);
}

void BandStore::markKeptBandsShown() {
    std::lock_guard lock(keptMutex_);
    if (!keeping_) {
        return;
    }
    if (int rc = beginKeptFolder(); rc != 0) {
        throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
    }
    writeFileAtomically(keptPath_ + "/" + kKeptBandsShown, {});
}

void BandStore::takeBackKeptBands(const std::string& folder) {
    const auto before = currentKeptList(folder);
    if (!before) {
        throw ToolError(Failure::missingPart);
    }
    {
        std::lock_guard keptLock(keptMutex_);
        keeping_ = false;
        keptBegun_ = false;
    }
    std::lock_guard recordLock(recordMutex_);
    std::unique_lock lock(bandsMutex_);
    open_.clear();
    dirty_.clear();
    if (DIR* d = ::opendir((folder + "/bands").c_str())) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                names.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
        for (const std::string& name : names) {
            const std::string from = folder + "/bands/" + name;
            if (name.size() > sizeof kKeptPart - 1 &&
                name.compare(name.size() - (sizeof kKeptPart - 1), std::string::npos, kKeptPart) == 0) {
                ::unlink(from.c_str()); // a copy that was never finished: its band was not changed
            } else if (::rename(from.c_str(), (bandsPath_ + "/" + name).c_str()) != 0) {
                throw ToolError(Failure::storageFailed);
            }
        }
    }
    for (std::uint64_t index : presentBands(bandsPath_)) {
        if (before->bands.count(index) == 0 && ::unlink((bandsPath_ + "/" + bandFileName(index)).c_str()) != 0) {
            throw ToolError(Failure::storageFailed);
        }
    }
    fsyncDirectory(bandsPath_);
    recorded_ = before->bands;
    recordDirty_ = false;
    lock.unlock();
    if (int rc = writeRecord(before->bands); rc != 0) {
        throw ToolError(rc == -ENOSPC ? Failure::hostDiskFull : Failure::storageFailed);
    }
    removeKeptFolder(folder);
}

} // namespace larkhold::diskimage
