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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

// A create that was killed leaves its hidden work folder beside the image it was making. The
// creator holds a lock on that folder while it works, so one nobody holds is a leftover.
void removeStaleCreations(const std::string& parent) {
    std::vector<std::string> stale;
    if (DIR* d = ::opendir(parent.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            auto at = name.rfind(".creating-");
            if (name[0] == '.' && at != std::string::npos && at > 0 && name.size() == at + 10 + 12) {
                stale.push_back(parent + "/" + name);
            }
        }
        ::closedir(d);
    }
    for (const std::string& path : stale) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            removeTree(path);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

} // namespace

int create(const Options& o) {
    std::string path = onePath(o);
    if (o.encryption.empty()) {
        throw ToolError("only encrypted images can be created; pass -encryption AES-256");
    }
    if (o.encryption != "AES-256") {
        throw ToolError("unsupported encryption \"" + o.encryption + "\"");
    }
    if (!o.type.empty() && o.type != "SPARSEBUNDLE") {
        throw ToolError("unsupported image type \"" + o.type + "\"");
    }
    if (o.size.empty()) {
        throw ToolError("a size is required (-size)");
    }
    std::uint64_t size = parseSizeArgument(o.size);
    if (size < kMinimumSize || size > kMaximumSize || size % kSectorSize != 0) {
        throw ToolError("invalid size \"" + o.size + "\": Invalid argument");
    }
    std::string name = o.volname.empty() ? "untitled" : o.volname;
    if (!Bundle::acceptableNewVolumeName(name)) {
        throw ToolError(Failure::invalidName,
                        "invalid volume name \"" + xmlSafeText(name) +
                            "\" (names are UTF-8 text without control characters and do not begin with \".\")");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        throw ToolError(path + ": File exists");
    }
    SecureBytes password = newPasswordFromStdin(o);
    requireFuse();
    runtime::sweepStaleWork();

    // Built under a temporary name and renamed at the end, so a crash never leaves a half-made
    // image under the requested name.
    std::string parent = dirName(path);
    removeStaleCreations(parent);
    std::array<std::uint8_t, 6> r{};
    crypto::randomFill(r);
    std::string work = parent + "/." + baseName(path) + ".creating-" + hex(r);
    if (::mkdir(work.c_str(), 0700) != 0) {
        throwErrno(work, errno);
    }
    int workLock = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (workLock >= 0) {
        ::flock(workLock, LOCK_EX);
    }
    try {
        MasterKey key = MasterKey::generate();
        FileSystemId id{};
        crypto::randomFill(id);
        id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40); // a random UUID, as mkfs.ext4 would make
        id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
        Bundle bundle = Bundle::initialise(work, size, name, password, key, kDefaultKdf, id);
        const std::string uuid = "-U" + fileSystemIdText(id); // the one the vault's identity names
        withDisk<true>(bundle, key, [&](const std::string& disk, DiskServer&, runtime::WorkFolder&) {
            std::string owner = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
            // ext4 with a journal and metadata checksums, read-only on errors; the top folder
            // belongs to the user, so a volume that udisks mounts is the user's to write.
            ChildResult made = runChild({"mkfs.ext4", "-q", "-F", "-b", "4096", "-i", "16384", "-m", "0", "-O",
                                         "metadata_csum", "-e", "remount-ro", "-L", labelFor(name), uuid, "-E",
                                         "lazy_itable_init=1,lazy_journal_init=1,nodiscard,root_owner=" + owner, disk});
            if (made.status != 0) {
                throw ToolError("the file system could not be made: " + withoutTrailingSpace(made.out));
            }
        });
        if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            throwErrno(path, errno);
        }
        fsyncDirectory(parent);
    } catch (...) {
        removeTree(work);
        if (workLock >= 0) {
            ::close(workLock);
        }
        throw;
    }
    if (workLock >= 0) {
        ::close(workLock);
    }
    std::printf("created: %s\n", path.c_str());
    return 0;
}

int attach(const Options& o) {
    std::string given = onePath(o);
    SecureBytes password = passwordFromStdin(o);
    std::string path = realPath(given);
    Bundle bundle = Bundle::open(path);
    requireFuse();
    MasterKey key = bundle.unlock(password);
    requireWritableImage(path);
    // The service that the attach starts must not carry the password in its memory.
    SecureBytes().swap(password);
    runtime::sweepStaleWork();
    auto report = [&](const AttachedImage& a) {
        std::fputs((o.plist ? attachPlist(a) : a.diskFolder + "/disk\t" + a.mountPoint + "\n").c_str(), stdout);
    };
    // Another attach of the same image may be at work: wait for it (up to two minutes) and show
    // its volume, or take over once it gave up.
    ImageLock lock(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        auto a = runtime::findByImage(path);
        if (a && a->alive() && a->mountedInItsFolder()) {
            report(*a);
            return 0;
        }
        if (lock.tryAgain()) {
            if (a && a->alive()) {
                throw ToolError(Failure::busy, "Resource busy (the image's disk service is ending; try again)");
            }
            if (a) {
                // Only the holder of the image's lock clears up after its dead service: another
                // attach that holds it may already be starting a new service in the same folder.
                runtime::cleanUpAfterDeadDaemon(*a);
            }
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw ToolError(Failure::busy, "Resource busy (another operation is using the image)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string name = bundle.volumeName(key);
    StartedVolume started = startDaemon(bundle, std::move(key), path, name, o.nobrowse, lock.fd());
    report(started.image);
    if (!started.note.empty()) {
        std::fprintf(stderr, "hdiutil: attach: %s\n", started.note.c_str());
    }
    return 0;
}

int info(const Options& o) {
    std::vector<AttachedImage> live;
    for (auto& a : runtime::attachedImages()) {
        if (a.alive() && a.stillInItsFolder()) {
            live.push_back(a);
        }
    }
    if (o.plist) {
        std::fputs(infoPlist(live).c_str(), stdout);
        return 0;
    }
    for (auto& a : live) {
        std::printf("================================================\nimage-path      : %s\n%s\t%s\n",
                    a.imagePath.c_str(), (a.diskFolder + "/disk").c_str(), a.mountPoint.c_str());
    }
    return 0;
}

int chpass(const Options& o) {
    std::string path = realPath(onePath(o));
    if (!o.oldStdinpass || !o.newStdinpass) {
        throw ToolError("this tool reads passwords only from standard input; pass -oldstdinpass -newstdinpass");
    }
    Bundle bundle = Bundle::open(path);
    SecureBytes input = readStandardInput();
    auto first = std::find(input.begin(), input.end(), std::uint8_t{0});
    if (first == input.end()) {
        throw ToolError("expected the old and the new password, each followed by a zero byte");
    }
    auto second = std::find(first + 1, input.end(), std::uint8_t{0});
    if (second == input.end() || second + 1 != input.end()) {
        throw ToolError("expected the old and the new password, each followed by a zero byte");
    }
    SecureBytes oldPassword(input.begin(), first);
    SecureBytes newPassword(first + 1, second);
    if (newPassword.empty()) {
        throw ToolError("the password cannot be empty");
    }
    MasterKey key = bundle.unlock(oldPassword);
    bundle.rewrap(key, newPassword);
    return 0;
}

int imageinfo(const Options& o) {
    const Bundle bundle = unlockImage(o).bundle;
    std::printf("Format: sparse bundle\nEncryption: AES-256-XTS\nSize: %llu\nBand size: %llu\n",
                static_cast<unsigned long long>(bundle.sizeBytes()), static_cast<unsigned long long>(kBandSize));
    return 0;
}

// Takes back the repair an attach made: the disk goes back to what it was before the repair, and
// loses what was written since. While the image is not attached, until it is attached again after
// the repaired volume was shown.
int undorepair(const Options& o) {
    auto [path, bundle, key] = unlockImage(o);
    ImageLock lock(path);
    refuseIfAttached(path, lock);
    struct stat st {};
    if (::lstat(bundle.repairKeepPath().c_str(), &st) != 0) {
        throw ToolError("this vault has no repair to take back");
    }
    BandStore store(bundle.bandsPath(), bundle.sizeBytes(), key);
    store.keepRecord(bundle.bandRecordPath(), key.nameKey(), bundle.keepsBandRecord());
    takeBackRepair(bundle, store);
    std::printf("The repair of %s was taken back.\n", path.c_str());
    return 0;
}

} // namespace larkhold::diskimage
