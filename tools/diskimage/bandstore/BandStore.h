#pragma once

#include "bandstore/Bundle.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace larkhold::diskimage {

struct ToolError;

// The marker, in the folder of kept bands, of a disk that has been shown as the keeping left it.
inline constexpr const char* kKeptBandsShown = "shown";

// The decrypted virtual disk of one image. Its sectors live in band files of kBandSize bytes
// under bands/, encrypted with AES-256-XTS tweaked by the sector number. A band that does not
// exist, bytes past a band file's end and an all-zero ciphertext sector are holes that read as
// zeros; sectors written with zero plaintext are stored as holes, so a bundle takes only the
// space its data needs. Thread-safe; every method returns 0 or a byte count, or -errno, and
// never throws, so damaged band files surface as I/O errors, not as a crash.
class BandStore {
public:
    BandStore(std::string bandsPath, std::uint64_t sizeBytes, const MasterKey& key);
    ~BandStore();
    BandStore(const BandStore&) = delete;
    BandStore& operator=(const BandStore&) = delete;

    std::uint64_t size() const { return size_; }
    // Keeps the record of written bands at recordPath, sealed with sealKey: every band written
    // from now on is listed there, and a listed band whose file is missing or shorter than a band
    // is an I/O error instead of a hole. Each record is numbered, and the volume's identity file
    // beside it (volume-id) carries the latest number, so that a record older than the identity is
    // recognised. An image of earlier tools without a record gets one of the bands present, which
    // must include band 0: every file system writes its superblock there; one with a record of the
    // previous tools gets it numbered. Throws ToolError(Failure::missingPart), before anything is
    // changed, when band 0 is missing there, or when the record is missing or does not open although
    // the image keeps one (recordExpected), or is older than the identity; ToolError when the
    // record cannot be written.
    void keepRecord(const std::string& recordPath, ByteView sealKey, bool recordExpected = false);
    // The UUID of the file system the identity file names; all zero when it names none yet.
    const FileSystemId& fileSystemId() const { return fileSystem_; }
    // Records the UUID of the file system found on the disk of an image that had none recorded.
    // Throws ToolError.
    void noteFileSystemId(const FileSystemId& id);
    // From now on keeps each band as it is now, before its first change, in `folder` (ciphertext
    // as it lies, so nothing there is plaintext), with the list of the bands there are now; a
    // folder kept before is carried on. takeBackKeptBands() then puts the disk back as it was when
    // the keeping began. For repairs: every band a repair changes can be taken back. Throws
    // ToolError.
    void keepBandsAsTheyAre(const std::string& folder);
    bool keepingBands() const { return keeping_; }
    // Stops keeping and lets what was kept go. Throws ToolError.
    void stopKeepingBands();
    // The list of the kept bands in `folder` when it is this vault's and current with the record as
    // this store found it (see KeptList); nullopt for any other, which holds nothing to carry on or
    // take back.
    std::optional<KeptList> currentKeptList(const std::string& folder) const;
    // Removes a folder of kept bands for good, the record moved on first. Throws ToolError.
    void letKeptFolderGo(const std::string& folder);
    // Notes in the folder that the disk has been shown as it is now (see kKeptBandsShown).
    void markKeptBandsShown();
    // Puts the bands kept in `folder` back, removes the bands made since and lists the bands as
    // they were, then removes the folder. Run again after an interruption, it finishes. Throws
    // ToolError.
    void takeBackKeptBands(const std::string& folder);
    // Listed bands whose file is missing or short; empty without a record.
    std::vector<std::uint64_t> missingBands();
    // Removes the bands past a disk of newSize bytes and what lies past it in the last one, from
    // the record first; for shrinking. Throws ToolError.
    void removeBeyond(std::uint64_t newSize);
    long read(std::uint8_t* out, std::size_t length, std::uint64_t offset);
    long write(const std::uint8_t* in, std::size_t length, std::uint64_t offset);
    // A write whose caller holds on to it when the disk that holds the bands is full, to try it
    // again once there is room: -ENOSPC then counts as no failure and leaves nothing unwritten
    // (the data is still the caller's), though the full disk is told as ever.
    long writeOrKeep(const std::uint8_t* in, std::size_t length, std::uint64_t offset);
    // A write kept by its caller will never be tried again: from then on it counts as one that
    // failed for want of room.
    void giveUpKeptWrite(std::uint64_t offset, std::uint64_t length);
    void giveUpKeptSync() { countFailure(-ENOSPC); }
    // While the caller holds writes that found no room, the disk that holds the bands stays full
    // whatever else gets through (an overwrite needs no new room). Off with `written`: they all got
    // through, which tells room again.
    void holdingKeptWrites(bool holding, bool written = false);
    // Turns the whole sectors inside the range into holes; a band left without data is removed.
    int discard(std::uint64_t offset, std::uint64_t length);
    // Makes every write so far durable.
    int sync();
    // The same for a caller that holds on to the sync when the disk that holds the bands is full,
    // to try it again once there is room: -ENOSPC then counts as no failure. What the host failed
    // to flush is noted as unwritten all the same.
    int syncOrKeep();
    // Wipes the key: every read, write and discard fails from now on.
    void close();
    // While on, every write and discard fails once a read or write has failed: a check that could
    // not read or write one block must not write what it decides next, such as a superblock it
    // made up for the blocks it could not write.
    void refuseWritesAfterAFailure(bool on) { refuseAfterFailure_ = on; }
    // Whether a write failed because the disk that holds the bands is full.
    bool ranOutOfSpace() const { return ranOutOfSpace_; }
    // Whether a read or write failed for a reason other than a full disk (a missing, short or
    // unreadable band).
    bool failedToReadOrWrite() const { return ioFailed_; }
    // Writes, discards and syncs that failed so far, for whoever must tell whether what was
    // written since it last asked reached the disk: those that failed for want of room on the
    // disk that holds the bands, and the others.
    struct Failures {
        std::uint64_t noSpace = 0;
        std::uint64_t other = 0;
        bool operator==(const Failures&) const = default;
    };
    Failures failures() const { return {noSpaceFailures_, otherFailures_}; }
    // Whether some part of the disk was last written by a write or flush that failed, and no
    // write or discard of it has succeeded since: what the file system wrote there is not on the
    // disk, whatever a later sync says (ext4 lets go of pages whose write-back failed).
    bool holdsUnwrittenData() const;
    // Hears, on the thread of the write that changed it, whether the disk that holds the bands is
    // full now: a write or flush failed for want of room, or one succeeded again since. Set before
    // the disk is served.
    void onHostDiskFull(std::function<void(bool)> handler) { onHostDiskFull_ = std::move(handler); }

private:
    struct Band;
    std::shared_ptr<Band> band(std::uint64_t index, bool create, int& error);
    long writeRange(const std::uint8_t* in, std::size_t length, std::uint64_t offset);
    long write(const std::uint8_t* in, std::size_t length, std::uint64_t offset, bool kept);
    int sync(bool kept);
    int discardRange(std::uint64_t offset, std::uint64_t length);
    long writeSectors(const std::uint8_t* in, std::uint64_t firstSector, std::uint64_t count);
    long readSectors(std::uint8_t* out, std::uint64_t firstSector, std::uint64_t count);
    int punch(const Band& band, std::uint64_t offset, std::uint64_t length);
    int writeRecord(const std::set<std::uint64_t>& bands);
    int writeIdentity();
    int keepBand(std::uint64_t index, const Band& band);
    int beginKeptFolder();
    int writeKeptListAt(std::uint64_t recordNumber);
    // What a write of the record, the identity or the kept list that threw answers: -ENOSPC for a
    // full host disk (noted as such), -EIO for anything else.
    int recordWriteFailed(const ToolError& e);
    bool recorded(std::uint64_t index) const { return record_ && recorded_.count(index) != 0; }
    std::mutex& sectorLock(std::uint64_t sector) { return sectorLocks_[sector % sectorLocks_.size()]; }

    std::string bandsPath_;
    std::uint64_t size_;
    std::array<std::uint8_t, kXtsKeySize> key_{};
    std::mutex bandsMutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Band>> open_;
    std::set<std::uint64_t> dirty_;
    bool bandsCreated_ = false;            // the folder changed since the last sync
    std::atomic<bool> syncFailed_ = false; // a band closed since the last sync failed to flush
    std::atomic<bool> ranOutOfSpace_ = false;
    std::atomic<bool> ioFailed_ = false;
    std::atomic<std::uint64_t> noSpaceFailures_ = 0;
    std::atomic<std::uint64_t> otherFailures_ = 0;
    void countFailure(long rc) { ++(rc == -ENOSPC ? noSpaceFailures_ : otherFailures_); }
    // Ranges [first, second) of the disk whose last write failed (see holdsUnwrittenData).
    mutable std::mutex unwrittenMutex_;
    std::map<std::uint64_t, std::uint64_t> unwritten_;
    std::atomic<bool> anyUnwritten_ = false; // unwritten_ is not empty: writes need not lock to tell
    void noteWrite(std::uint64_t from, std::uint64_t to, bool failed);
    std::atomic<bool> hostDiskFull_ = false;
    std::atomic<bool> holdingKept_ = false;
    std::mutex fullToldMutex_;
    bool fullTold_ = false;
    std::function<void(bool)> onHostDiskFull_;
    void noteHostDiskFull(bool full);
    std::atomic<bool> closed_ = false;
    std::atomic<bool> refuseAfterFailure_ = false;
    // The record of written bands. recorded_ is guarded by bandsMutex_; recordMutex_ orders the
    // writes of the record file, so that an older list never lands after a newer one.
    bool record_ = false;
    std::string recordPath_;
    std::array<std::uint8_t, kNameKeySize> recordKey_{};
    std::set<std::uint64_t> recorded_;
    bool recordDirty_ = false;
    std::mutex recordMutex_;
    std::string identityPath_;
    std::uint64_t recordNumber_ = 0;      // changed under recordMutex_ and keptMutex_
    std::uint64_t foundRecordNumber_ = 0; // as keepRecord() found it
    SessionId session_{};                 // of this store: each attach and operation has its own
    // The bands the record file lists, guarded by recordMutex_.
    std::set<std::uint64_t> lastRecorded_;
    FileSystemId fileSystem_{};
    // The bands kept as they were (see keepBandsAsTheyAre): those listed then, and of them the
    // ones already kept. Guarded by keptMutex_.
    std::atomic<bool> keeping_ = false;
    std::mutex keptMutex_;
    std::string keptPath_;
    std::set<std::uint64_t> keptBefore_;
    std::set<std::uint64_t> kept_;
    bool keptBegun_ = false;  // the folder and its list exist
    SessionId keptSession_{}; // the session the keeping began in
    std::array<std::mutex, 64> sectorLocks_;
    std::uint64_t generation_;
};

} // namespace larkhold::diskimage
