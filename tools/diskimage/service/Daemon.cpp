#include "service/Daemon.h"

#include "base/MountTable.h"
#include "base/Util.h"
#include "mounting/MountWatch.h"
#include "mounting/Mounter.h"
#include "service/DiskServer.h"
#include "service/Runtime.h"
#include "service/Service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace larkhold::diskimage {

namespace {

// ext4's "going down" request; flag 0 writes everything out first, then refuses all further I/O.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, std::uint32_t);

// sync(2) waits for every file system on the machine, in the kernel, where no signal ends it: for
// another vault's writes held until its host disk has room, or for a dead FUSE server. A thread of
// this process waiting there would keep the process from ending, and with it the image's lock and
// the disk's FUSE connection, so that the vault could not be unlocked again. The sync runs as a
// program of its own, which holds nothing of this process (no descriptor, and no key: it is not a
// copy of this memory), is waited for a while, and then left to finish by itself.
void syncEverythingLeavingIt(std::chrono::seconds patience) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char name[] = "sync";
    char* argv[] = {name, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int rc = ENOENT;
    for (const char* program : {"/usr/bin/sync", "/bin/sync"}) {
        if ((rc = ::posix_spawn(&pid, program, &actions, &attributes, argv, envp)) == 0) {
            break;
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // Without the program, the file system is written out as it is unmounted, if it ever is.
        return;
    }
    reapChild(pid, static_cast<int>(std::chrono::milliseconds(patience).count()));
}

// Does the pieces of work at the same time, the last one in place and each other one on a thread of
// its own (in place too where none can be had), and returns once all are done: the caller, already
// running, starts its piece at once, where a new thread may first wait for a processor on a busy
// machine. For a process that ends next: its threads are not let end by themselves, since a thread
// that ends hands its stack back to the system, which has every processor the process ran on drop
// its address cache, and the end of the process waits for that.
void allAtOnceBeforeTheEnd(std::initializer_list<std::function<void()>> works) {
    if (works.size() == 0) {
        return;
    }
    struct Progress {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;
    };
    auto progress = std::make_shared<Progress>();
    progress->left = works.size() - 1;
    for (auto it = works.begin(); it + 1 < works.end(); ++it) {
        const auto& work = *it;
        try {
            std::thread([progress, work] {
                work();
                {
                    std::lock_guard lock(progress->mutex);
                    --progress->left;
                }
                progress->done.notify_all();
                for (;;) {
                    ::pause();
                }
            }).detach();
        } catch (const std::system_error&) {
            work();
            std::lock_guard lock(progress->mutex);
            --progress->left;
        }
    }
    (*(works.end() - 1))();
    std::unique_lock lock(progress->mutex);
    progress->done.wait(lock, [&] { return progress->left == 0; });
}

void closeInheritedFiles(std::initializer_list<int> keep) {
    std::vector<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != ::dirfd(d) && std::find(keep.begin(), keep.end(), fd) == keep.end()) {
                open.push_back(fd);
            }
        }
        ::closedir(d);
    }
    for (int fd : open) {
        ::close(fd);
    }
}

} // namespace

int Service::run(int statusFd) {
    int signals = blockSignals();
    // This process serves the disk that the kernel writes back to; reclaiming memory for its
    // own I/O must not wait for that very write-back. Needs CAP_SYS_RESOURCE; best effort.
    ::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0);
    std::string note;
    bool createdFolder = false;
    startSyncThread();
    try {
        mounter_ = makeMounter();
        makeDirectories(image_.diskFolder, 0700);
        // Whoever shows the volume learns without asking while the disk that holds it is full.
        // Writes that need space fail at once too (as a desktop user a moment later, and only on
        // a loop device with direct I/O), before the mark says why.
        store_.onHostDiskFull([this](bool full) {
            gate_.hostDiskFull(full);
            runtime::noteHostDiskFull(image_.imagePath, full);
        });
        server_.onIdle([this] {
            std::uint64_t one = 1;
            (void)::write(idle_, &one, sizeof one);
        });
        try {
            store_.keepRecord(bundle_.bandRecordPath(), key_.nameKey(), bundle_.keepsBandRecord());
            carryOnWithKeptBands(bundle_, store_);
            server_.start(image_.diskFolder);
            note = prepareFileSystem(server_.diskPath(), store_, bundle_.repairKeepPath());
            std::optional<runtime::MountLock> mounts;
            std::string wanted;
            if (mounter_->choosesMountPoint()) {
                // Held until the volume is mounted in the folder, so no other volume is given it.
                mounts.emplace();
                runtime::forgetVolumesThatLeftTheirFolders();
                wanted = runtime::createMountPoint(runtime::mountRoot(image_.hidden), image_.volumeName);
                createdFolder = true;
            }
            mountVolume(wanted);
            // From now on ext4 has accepted what it writes to the disk: a write the full host
            // disk turns away waits for room. Before, the attach's check and mount must fail.
            server_.holdWritesWithoutRoom(true);
        } catch (const ToolError& e) {
            if (const std::optional<Failure> failure = storageFailure(store_)) {
                throw ToolError(*failure);
            }
            throw;
        }
        if (!note.empty()) {
            note += lostAndFoundReport(image_.mountPoint);
            note += " What the repair changed is kept until the vault is next unlocked.";
        }
        // The repaired volume has been shown; the next use of the vault lets what it kept go.
        // Should the note not be written, the keeping goes on until a later attach shows it.
        try {
            store_.markKeptBandsShown();
        } catch (const ToolError&) {
        }
        image_.daemonPid = ::getpid();
        image_.daemonStart = processStartTime(image_.daemonPid);
        runtime::save(image_);
        // A mount this process cannot see (udisks mounting in another namespace) is not watched.
        {
            std::lock_guard lock(stateMutex_);
            watchMount_ = ownMountInFolder();
        }
    } catch (const std::exception& e) {
        // The kind travels with the sentence, so that the attach exits as a failure of that kind.
        const auto* failure = dynamic_cast<const ToolError*>(&e);
        runtime::noteHostDiskFull(image_.imagePath, false);
        writeAll(statusFd, "error " + std::to_string(failure ? failure->exitCode() : 1) + "\n" + e.what());
        ::close(statusFd);
        if (mounted_) {
            gate_.beforeUnmount();
            mounter_->unmount(device_, image_.mountPoint, true);
        }
        if (createdFolder) {
            ::rmdir(image_.mountPoint.c_str());
        }
        // A loop device that clears itself lets the disk go a moment later. Whatever keeps it
        // longer (udisks answering a failed LoopSetup with the descriptor still open) is not
        // waited for: this process holds the image's lock, and the next attach would wait.
        if (!server_.waitUntilIdle(std::chrono::seconds(5))) {
            store_.sync();
            if (fuseUnmount(image_.diskFolder, false)) {
                fuseUnmount(image_.diskFolder, true);
            }
            ::rmdir(image_.diskFolder.c_str());
            server_.letGoOfConnection();
            _exit(1);
        }
        restoreLoopDevice(tuned_);
        server_.stop();
        ::rmdir(image_.diskFolder.c_str());
        return 1;
    }
    {
        // Whatever failed while the volume was checked and mounted was told by the attach.
        std::lock_guard lock(stateMutex_);
        toldFailures_ = store_.failures();
    }
    writeAll(statusFd, "ok\n" + note);
    ::close(statusFd);
    // Looked up now, so that the kernel knows the file when a lock opens it.
    struct stat writeOutFile {};
    (void)::stat((image_.diskFolder + "/write-out").c_str(), &writeOutFile);
    finishOperation();
    switch (supervise(signals)) {
    case Ending::forced:
        forcedStop(); // does not return
    case Ending::leftBehind:
        endBehindTheVolume(); // does not return
    case Ending::unmounted:
        break;
    }
    shutdown(); // does not return
}

int Service::blockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

void Service::mountVolume(const std::string& wanted) {
    restoreLoopDevice(std::exchange(tuned_, {})); // the device of an earlier mount, now free
    const LoopDevice device = setUpLoopDevice(*mounter_, server_.diskPath());
    if (mounter_->privileged()) {
        tuned_ = tuneLoopDevice(device.path);
    }
    std::string mountPoint = mounter_->mount(device, wanted);
    struct stat st {};
    const dev_t number = ::stat(device.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    if (number != 0) {
        gate_.mounted(number, realPath(server_.diskPath()), mountPoint, mounter_->privileged());
    }
    std::lock_guard lock(stateMutex_);
    device_ = device;
    deviceNumber_ = number;
    mountId_.reset();
    mounted_ = true;
    lockUnmountsNext_ = false;
    image_.mountPoint = mountPoint;
    image_.device = device.path;
    image_.deviceObject = device.object;
}

void Service::endBehindTheVolume() {
    server_.holdWritesWithoutRoom(false); // the key goes: nothing held can wait for room any more
    std::lock_guard operation(operationMutex_);
    bool reached = false;
    if (mounter_->privileged()) {
        // As root the file system is reached where it is still mounted, or through a file still
        // open in it, written out, and shut down: from then on it refuses reads as well, also
        // of what it holds in memory.
        int dir = openWhereStillMounted(device_.path);
        if (dir < 0) {
            dir = openAFileStillOpenOn(device_.path);
        }
        if (dir >= 0) {
            reached = true;
            ::syncfs(dir);
            gate_.beforeUnmount(); // the file system may outlive this service elsewhere
            std::uint32_t flags = 0;
            ::ioctl(dir, kExt4Shutdown, &flags);
            ::close(dir);
        }
    }
    if (!reached) {
        // sync(2) is the only way left to that file system.
        syncEverythingLeavingIt(std::chrono::seconds(60));
    }
    store_.sync();
    endService();
}

bool Service::clearAwayBeforeTheEnd() {
    std::unique_lock operation(operationMutex_, std::try_to_lock);
    if (!operation.owns_lock()) {
        return false;
    }
    {
        std::lock_guard lock(stateMutex_);
        if (busy_ || !lockUnmountsNext_ || ownMountInFolder()) {
            return false;
        }
    }
    clearedAway_ = true;
    allAtOnceBeforeTheEnd({
        [this] { removeMountFolder(); },
        [this] { runtime::forget(image_.imagePath, ::getpid()); },
        [this] {
            // Lazily, since the loop device may still hold the disk: the connection then ends
            // once it lets go.
            diskFolderLetGo_ = !fuseUnmount(image_.diskFolder, true);
            ::rmdir(image_.diskFolder.c_str());
        },
    });
    return true;
}

void Service::endService() {
    store_.close();
    key_.forget();
    if (clearedAway_ && diskFolderLetGo_) {
        server_.letGoOfConnection();
        _exit(0);
    }
    // A folder or file removed from the host disk may wait there until its blocks are freed (some
    // systems discard them at once, milliseconds each). These removals need nothing of each other,
    // so they wait at the same time; all are done before the process ends, which is what a lock
    // waits for. The disk's, two steps, goes last, on this thread.
    allAtOnceBeforeTheEnd({
        [this] { removeMountFolder(); },
        [this] { runtime::forget(image_.imagePath, ::getpid()); },
        [this] {
            // Never waits for the disk's last user: a loop device that still holds it gets I/O
            // errors once this process is gone, and the kernel clears it when the last open file
            // is closed.
            if (fuseUnmount(image_.diskFolder, false)) {
                fuseUnmount(image_.diskFolder, true);
            }
            ::rmdir(image_.diskFolder.c_str());
        },
    });
    server_.letGoOfConnection();
    _exit(0);
}

void Service::beginOperation() {
    std::lock_guard lock(stateMutex_);
    busy_ = true;
}

void Service::finishOperation() {
    {
        std::lock_guard lock(stateMutex_);
        busy_ = false;
    }
    std::uint64_t one = 1;
    (void)::write(idle_, &one, sizeof one);
}

void Service::forcedStop() {
    // Never waits for room: what the full host disk turned away fails now, noted as unwritten, and
    // whatever waited behind it (a write-out, a check) ends.
    server_.holdWritesWithoutRoom(false);
    std::lock_guard operation(operationMutex_);
    if (mounted_) {
        // Reached through its folder only where that shows it; otherwise wherever it is still
        // mounted, or through a file still open in it. What covers the folder is left alone.
        int dir = openOnVolume(image_.mountPoint);
        if (dir < 0 && mounter_->privileged()) {
            dir = openWhereStillMounted(device_.path);
        }
        if (dir < 0 && mounter_->privileged()) {
            dir = openAFileStillOpenOn(device_.path);
        }
        if (dir >= 0) {
            ::syncfs(dir);
        }
        gate_.beforeUnmount();
        mounter_->unmount(device_, image_.mountPoint, true);
        if (dir >= 0 && mounter_->privileged()) {
            std::uint32_t flags = 0;
            ::ioctl(dir, kExt4Shutdown, &flags);
        }
        if (dir >= 0) {
            ::close(dir);
        }
    }
    store_.sync();
    endService();
}

void Service::shutdown() {
    gate_.unmounted();
    restoreLoopDevice(tuned_);
    // What the unmount wrote last was flushed as it went; this covers the record of the bands.
    // Nothing uses the disk any more, so the server's threads, which would each have to be woken
    // and waited for, are left to end with the process. Nobody waits for an answer any more: a lock
    // wrote the files out and checked that before it unmounted, so what a failure here may cost is
    // the unmount's own last writes, which the next attach's journal replay makes good.
    (void)store_.sync();
    endService();
}

StartedVolume startDaemon(const Bundle& bundle, MasterKey key, const std::string& imagePath,
                          const std::string& volumeName, bool hidden, int lockFd) {
    AttachedImage image;
    image.imagePath = imagePath;
    image.diskFolder = runtime::diskFolderFor(imagePath);
    image.volumeName = volumeName;
    image.hidden = hidden;

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        throwErrno("pipe", errno);
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        throwErrno("fork", errno);
    }
    if (pid == 0) {
        ::close(status[0]);
        ::setsid();
        if (::chdir("/") != 0) {
            _exit(1);
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) {
            ::close(null);
        }
        // Whatever else the caller let this process inherit (the ends of its output pipes, say)
        // must not stay open for the service's lifetime, or the caller would wait for its end.
        closeInheritedFiles({lockFd, status[1]});
        int rc = 1;
        {
            Service service(bundle, std::move(key), image);
            rc = service.run(status[1]);
        }
        _exit(rc);
    }
    ::close(status[1]);
    std::string reply;
    readToEnd(status[0], reply);
    ::close(status[0]);
    if (reply.rfind("ok\n", 0) == 0) {
        if (auto saved = runtime::findByImage(imagePath)) {
            return {*saved, reply.substr(3)};
        }
        throw ToolError("the volume was mounted but its record is missing");
    }
    ::waitpid(pid, nullptr, WNOHANG);
    if (reply.rfind("error ", 0) == 0 && reply.find('\n') != std::string::npos) {
        const auto newline = reply.find('\n');
        throw ToolError(static_cast<Failure>(std::atoi(reply.c_str() + 6)), reply.substr(newline + 1));
    }
    throw ToolError("the disk service ended unexpectedly");
}

} // namespace larkhold::diskimage
