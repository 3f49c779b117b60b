#include "base/Util.h"
#include "service/Daemon.h"
#include "service/Runtime.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace larkhold::diskimage {

namespace {

// Markers in the folder of a repair's kept bands.
constexpr char kTakingBack[] = "/taking-back";

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The value of one "Name:   value" line of dumpe2fs -h.
std::string superblockField(const std::string& dump, const std::string& name) {
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            auto start = line.find_first_not_of(' ', name.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

} // namespace

std::optional<Failure> storageFailure(const BandStore& store) {
    if (store.ranOutOfSpace()) {
        return Failure::hostDiskFull;
    }
    return store.failedToReadOrWrite() ? std::optional(Failure::missingPart) : std::nullopt;
}

namespace {

// Whether the backup superblock of group 1 names the vault's own file system, and the group
// descriptors beside it place group 0's bitmaps and inode table where band 0's own do. The tools
// make 4 KiB blocks, 32768 to a group. Band 0 of another vault decrypts to noise throughout, so
// its descriptors match nothing; one whose superblock alone is damaged still has them.
bool ownBackupSuperblock(BandStore& store) {
    constexpr std::uint64_t kBlock = 4096;
    constexpr std::uint64_t kBackup = 32768 * kBlock;
    if (store.size() < kBackup + 2 * kBlock) {
        return false;
    }
    std::vector<std::uint8_t> backup(2 * kBlock), primary(kSectorSize);
    if (store.read(backup.data(), backup.size(), kBackup) != static_cast<long>(backup.size()) ||
        store.read(primary.data(), primary.size(), kBlock) != static_cast<long>(primary.size())) {
        return false;
    }
    const std::uint8_t* sb = backup.data();
    FileSystemId id{};
    std::memcpy(id.data(), sb + 0x68, id.size());
    // The descriptors' first 12 bytes: the block bitmap, inode bitmap and inode table of group 0,
    // which no use of the file system moves.
    return sb[0x38] == 0x53 && sb[0x39] == 0xef && le32(sb + 0x18) == 2 && id == store.fileSystemId() &&
           std::memcmp(backup.data() + kBlock, primary.data(), 12) == 0 &&
           std::any_of(primary.begin(), primary.begin() + 12, [](std::uint8_t b) { return b != 0; });
}

std::uint64_t blockCount(const std::uint8_t* sb) {
    std::uint64_t blocks = le32(sb + 0x04);
    if (le32(sb + 0x60) & 0x80) {
        blocks |= static_cast<std::uint64_t>(le32(sb + 0x150)) << 32;
    }
    return blocks;
}

} // namespace

std::uint64_t fileSystemBlocks(BandStore& store) {
    std::vector<std::uint8_t> sector(kSectorSize);
    if (store.read(sector.data(), sector.size(), 0) != static_cast<long>(sector.size())) {
        return 0;
    }
    const std::uint8_t* sb = sector.data() + 1024;
    return sb[0x38] == 0x53 && sb[0x39] == 0xef ? blockCount(sb) : 0;
}

void requireOwnFileSystem(BandStore& store) {
    // ext4's superblock: 1024 bytes at offset 1024; magic at 0x38, UUID at 0x68, the block count in
    // 0x04 (and 0x150 with the 64bit feature, 0x80 of the incompatible features at 0x60), the
    // block size as 1024 << the value at 0x18.
    std::vector<std::uint8_t> sector(kSectorSize);
    if (store.read(sector.data(), sector.size(), 0) != static_cast<long>(sector.size())) {
        throw ToolError(storageFailure(store).value_or(Failure::missingPart));
    }
    const std::uint8_t* sb = sector.data() + 1024;
    const bool ext4 = sb[0x38] == 0x53 && sb[0x39] == 0xef && le32(sb + 0x18) <= 6;
    FileSystemId found{};
    std::memcpy(found.data(), sb + 0x68, found.size());
    if (knownFileSystem(store.fileSystemId()) && (!ext4 || found != store.fileSystemId())) {
        if (ownBackupSuperblock(store)) {
            return; // only the superblock is damaged: the check repairs it from its backup, kept
        }
        throw ToolError(Failure::missingPart);
    }
    if (!ext4) {
        return; // an image of earlier tools, whose file system is not known: the check decides
    }
    const std::uint64_t blockSize = 1024ull << le32(sb + 0x18);
    const std::uint64_t blocks = blockCount(sb);
    // A file system larger than its disk means the size in Info.plist is wrong; a check would only
    // offer to give up on it.
    if (blocks > store.size() / blockSize) {
        throw ToolError(kSizeMismatchMessage);
    }
    if (!knownFileSystem(store.fileSystemId()) && knownFileSystem(found)) {
        store.noteFileSystemId(found);
    }
}

// A folder of kept bands whose list is missing, does not open or is not current with the record
// holds nothing to take back: its keeping never began (an attach killed before it wrote the list),
// its take-back had finished and was removing it, or it is an older copy put back (a backup, a sync
// client), which would roll the vault back over what was written since. It goes, renamed aside
// first, so that a removal cut short never leaves a folder that looks kept.
bool dropKeptFolderNotCurrent(const Bundle& bundle, const BandStore& store) {
    const std::string folder = bundle.repairKeepPath();
    const std::string aside = folder + ".gone";
    if (exists(aside)) {
        removeTree(aside);
    }
    if (!exists(folder) || store.currentKeptList(folder)) {
        return false;
    }
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
        throw ToolError(Failure::storageFailed);
    }
    fsyncDirectory(bundle.path());
    removeTree(aside);
    return true;
}

void carryOnWithKeptBands(const Bundle& bundle, BandStore& store) {
    const std::string folder = bundle.repairKeepPath();
    if (dropKeptFolderNotCurrent(bundle, store) || !exists(folder)) {
        return;
    }
    if (exists(folder + kTakingBack)) {
        store.takeBackKeptBands(folder);
    } else if (exists(folder + "/" + kKeptBandsShown)) {
        store.letKeptFolderGo(folder);
    } else {
        store.keepBandsAsTheyAre(folder);
    }
}

void takeBackRepair(const Bundle& bundle, BandStore& store) {
    const std::string folder = bundle.repairKeepPath();
    if (dropKeptFolderNotCurrent(bundle, store) || !exists(folder)) {
        throw ToolError("this vault has no repair to take back");
    }
    writeFileAtomically(folder + kTakingBack, {}); // an interrupted take-back is finished, never dropped
    store.takeBackKeptBands(folder);
}

// What every volume is given before it is mounted, from its superblock as `dump` shows it.
void finishFileSystem(const std::string& diskPath, const ChildResult& dump) {
    if (dump.status != 0) {
        return;
    }
    if (superblockField(dump.out, "Errors behavior") != "Remount read-only") {
        runChild({"tune2fs", "-e", "remount-ro", diskPath});
    }
    const std::string features = " " + superblockField(dump.out, "Filesystem features") + " ";
    if (features.find(" has_journal ") == std::string::npos) {
        // Volumes made before the tools used the kernel's ext4 have no journal. One is added
        // when there is room for it; a full volume goes on without one.
        runChild({"tune2fs", "-O", "has_journal", diskPath});
    }
}

std::string prepareFileSystem(const std::string& diskPath, BandStore& store, const std::string& keepFolder) {
    if (!store.missingBands().empty()) {
        throw ToolError(Failure::missingPart);
    }
    requireOwnFileSystem(store);
    // e2fsck: 0 clean, 1 errors corrected, 2 corrected and a reboot advised; 4 and above mean
    // problems were left or the check could not run.
    std::string note;
    // A check that fails to write one block still writes its superblock as it leaves, with only
    // the fields it changed: over a superblock the journal replay just put in place, that leaves
    // one whose checksum matches neither, and the next check would have to repair. Nothing is
    // written after the first failure; what the replay wrote, it writes again next time.
    store.refuseWritesAfterAFailure(true);
    struct Unfence {
        BandStore& store;
        ~Unfence() { store.refuseWritesAfterAFailure(false); }
    } unfence{store}; // the volume mounted next must not have its writes refused for a check's sake
    // What the check changes is kept until it has settled: a preen that finds only what a crash
    // leaves lets it go, a repair keeps it (see below).
    const bool carried = store.keepingBands();
    // A volume that was unmounted cleanly is looked at without writing first: a preen of a sound
    // volume still writes its journal's superblock, and keeping the bands it touches costs an unlock
    // most of its time. Anything the read-only look does not pass goes the way of the preen.
    ChildResult dump = runChild({"dumpe2fs", "-h", diskPath});
    const std::string features = " " + superblockField(dump.out, "Filesystem features") + " ";
    const bool cleanlyUnmounted = !carried && dump.status == 0 &&
                                  superblockField(dump.out, "Filesystem state") == "clean" &&
                                  features.find(" needs_recovery ") == std::string::npos;
    if (cleanlyUnmounted && runChild({"e2fsck", "-n", diskPath}).status == 0 && !storageFailure(store)) {
        finishFileSystem(diskPath, dump);
        return note;
    }
    if (!carried) {
        store.keepBandsAsTheyAre(keepFolder);
    }
    ChildResult preen = runChild({"e2fsck", "-p", diskPath});
    if (preen.status >= 4 || storageFailure(store)) {
        runtime::log("e2fsck -p (status " + std::to_string(preen.status) + ")", preen.out);
    }
    // A check that could not read or write its disk did not find damage: the journal may be
    // unreplayed and blocks unread, and a forced repair would drop the journal and every file it
    // could not read. The attach stops instead, and the next one, once the disk is sound, finds
    // the volume as it was.
    if (const std::optional<Failure> failure = storageFailure(store)) {
        throw ToolError(*failure);
    }
    if (preen.status < 4 && !carried) {
        store.stopKeepingBands();
    }
    if (preen.status >= 4) {
        // What the repair overwrites stays, so that it can be taken back: it may have taken a
        // damage it could not understand for one it could, and given up on the files it held.
        ChildResult repair = runChild({"e2fsck", "-f", "-y", diskPath});
        runtime::log("e2fsck -f -y (status " + std::to_string(repair.status) + ")", repair.out);
        if (const std::optional<Failure> failure = storageFailure(store)) {
            throw ToolError(*failure);
        }
        if (repair.status >= 4) {
            throw ToolError(Failure::damagedFileSystem,
                            "The vault's file system is damaged and could not be repaired.");
        }
        note = "The volume's file system was damaged and has been repaired.";
    }
    finishFileSystem(diskPath, runChild({"dumpe2fs", "-h", diskPath}));
    return note;
}

std::string lostAndFoundReport(const std::string& mountPoint) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir((mountPoint + "/lost+found").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                names.emplace_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    if (names.empty()) {
        return " Nothing was put into the folder lost+found.";
    }
    std::sort(names.begin(), names.end());
    std::string text = " " + std::to_string(names.size()) +
                       (names.size() == 1 ? " item whose place was lost is" : " items whose place was lost are") +
                       " now in the folder lost+found: ";
    for (std::size_t i = 0; i < names.size() && i < 10; ++i) {
        text += (i ? ", " : "") + names[i];
    }
    return text + (names.size() > 10 ? ", …" : "");
}

} // namespace larkhold::diskimage
