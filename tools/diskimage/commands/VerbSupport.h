#pragma once

// What the verbs of the disk-image tool share: the image a verb works on, opened with the password
// from standard input, and its disk served and mounted in this process for the ext4 tools. The
// verbs themselves, by group: ImageVerbs.cpp, ResizeVerbs.cpp, VolumeVerbs.cpp.

#include "bandstore/BandStore.h"
#include "bandstore/Bundle.h"
#include "base/Util.h"
#include "commands/Verbs.h"
#include "mounting/Mounter.h"
#include "service/Daemon.h"
#include "service/DiskServer.h"
#include "service/Runtime.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace larkhold::diskimage {

std::string onePath(const Options& o);

// The password: standard input to its end. A zero byte is refused rather than taken as the end:
// cutting there once made "\0secret" an empty password.
SecureBytes passwordFromStdin(const Options& o);

// The password of a new image, or a new password for one: also never empty.
SecureBytes newPasswordFromStdin(const Options& o);

// An image opened with the password from standard input; a wrong one throws AuthenticationError
// before anything is changed.
struct UnlockedImage {
    std::string path;
    Bundle bundle;
    MasterKey key;
};

// An image whose folder this user cannot write would read, once at work, as one with a part
// missing: said as what it is before anything is opened for writing.
void requireWritableImage(const std::string& path);

UnlockedImage unlockImage(const Options& o);

void refuseIfAttached(const std::string& imagePath, const ImageLock& lock);

// Serves the image's disk in this process for the duration of fn(disk path, server), for the ext4
// tools to work on. A full host disk or a missing band is reported as such, whatever the tool said
// about it; an image with a band missing, or whose band 0 does not hold its own file system, is not
// touched at all, beyond finishing a take-back cut short. A new image (made) has no file system yet.
template <bool made = false, class F> void withDisk(const Bundle& bundle, const MasterKey& key, F fn) {
    requireFuse();
    runtime::WorkFolder folder;
    BandStore store(bundle.bandsPath(), bundle.sizeBytes(), key);
    store.keepRecord(bundle.bandRecordPath(), key.nameKey(), bundle.keepsBandRecord());
    // A take-back cut short is finished first: until it is, bands it removed are still listed.
    if constexpr (!made) {
        carryOnWithKeptBands(bundle, store);
    }
    if (!store.missingBands().empty()) {
        throw ToolError(Failure::missingPart);
    }
    if constexpr (!made) {
        requireOwnFileSystem(store);
    }
    DiskServer server(store);
    listenForDeviceEvents();
    try {
        server.start(folder.path());
        fn(server.diskPath(), server, folder);
        server.stop();
    } catch (...) {
        server.stop();
        if (const std::optional<Failure> failure = storageFailure(store)) {
            throw ToolError(*failure);
        }
        throw;
    }
    if (int rc = store.sync(); rc != 0) {
        throw ToolError(store.ranOutOfSpace() ? Failure::hostDiskFull : Failure::storageFailed);
    }
}

// Mounts the served disk's file system for fn(device, mount point) in a private folder (as root)
// or where udisks puts it, and unmounts it after; returns once the loop device has let the disk go.
template <class F> void withMountedVolume(DiskServer& server, runtime::WorkFolder& work, F fn) {
    auto mounter = makeMounter();
    LoopDevice device = setUpLoopDevice(*mounter, server.diskPath());
    std::string wanted;
    if (mounter->choosesMountPoint()) {
        wanted = work.path() + ".mnt";
        if (::mkdir(wanted.c_str(), 0700) != 0) {
            int err = errno;
            mounter->release(device);
            throwErrno(wanted, err);
        }
    }
    std::string mountPoint;
    try {
        mountPoint = mounter->mount(device, wanted);
    } catch (...) {
        if (!wanted.empty()) {
            ::rmdir(wanted.c_str());
        }
        throw;
    }
    work.noteMountPoint(mountPoint);
    auto unmount = [&] {
        if (!mounter->unmount(device, mountPoint, false)) {
            mounter->unmount(device, mountPoint, true);
        }
        if (!wanted.empty()) {
            ::rmdir(wanted.c_str());
        }
        server.waitUntilIdle(std::chrono::seconds(60));
        work.noteMountPoint({});
    };
    try {
        fn(device, mountPoint);
    } catch (...) {
        unmount();
        throw;
    }
    unmount();
}

// The verbs, each returning the process exit status.
int create(const Options& o);
int attach(const Options& o);
int info(const Options& o);
int chpass(const Options& o);
int imageinfo(const Options& o);
int resize(const Options& o);
int compact(const Options& o);
int undorepair(const Options& o);
int rename(const std::vector<std::string>& args);
int verifyVolume(const std::vector<std::string>& args);

} // namespace larkhold::diskimage
