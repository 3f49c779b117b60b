#include "mounting/Mounter.h"

#include "base/MountTable.h"
#include "base/Util.h"
#include "mounting/MounterParts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace larkhold::diskimage {

std::string fileText(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        readToEnd(fd, text, 1 << 16);
        ::close(fd);
    }
    return text;
}

bool hasResourceCapability(const std::string& status) {
    auto at = status.find("CapEff:");
    return at != std::string::npos && (std::strtoull(status.c_str() + at + 7, nullptr, 16) >> 24 & 1) != 0;
}

std::string backendChoice() {
    const char* env = std::getenv("LARKHOLD_VOLUME_BACKEND");
    if (env && *env) {
        return env;
    }
    return ::geteuid() == 0 ? "kernel" : "udisks";
}

namespace {

// ---- As root: the kernel's loop driver and mount(2) ----

class KernelMounter final : public Mounter {
public:
    bool choosesMountPoint() const override { return true; }
    bool privileged() const override { return true; }

    LoopDevice setUp(int diskFd) override {
        int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            throwErrno("/dev/loop-control", errno);
        }
        // Another process may take the free device between asking and configuring it; the
        // configure call then fails with EBUSY and the next free one is tried.
        for (int attempt = 0; attempt < 64; ++attempt) {
            int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                int err = errno;
                ::close(control);
                throwErrno("no free loop device", err);
            }
            std::string path = "/dev/loop" + std::to_string(number);
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            loop_config config{};
            config.fd = static_cast<std::uint32_t>(diskFd);
            config.block_size = 4096;
            // Direct I/O: the decrypted disk is cached once, by the file system above, and a write
            // counts as done only when the disk service has taken it.
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
            std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), "larkhold-disk", LO_NAME_SIZE - 1);
            int rc = ::ioctl(fd, LOOP_CONFIGURE, &config);
            if (rc != 0 && errno == EINVAL) {
                config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
                rc = ::ioctl(fd, LOOP_CONFIGURE, &config);
            }
            if (rc == 0) {
                ::close(control);
                return {path, {}, fd};
            }
            int err = errno;
            ::close(fd);
            if (err != EBUSY) {
                ::close(control);
                throwErrno("the loop device could not be set up", err);
            }
        }
        ::close(control);
        throw ToolError("no free loop device");
    }

    std::string mount(const LoopDevice& device, const std::string& wanted) override {
        // lazytime: reading a file never waits for the journal, which waits for room while the
        // disk that holds the bands is full.
        int rc = ::mount(device.path.c_str(), wanted.c_str(), "ext4", MS_NOSUID | MS_NODEV | MS_LAZYTIME,
                         "errors=remount-ro");
        int err = errno;
        releaseHold(device); // the mount now holds the device, or nothing does and it clears itself
        if (rc != 0) {
            throw ToolError("the file system could not be mounted: " + errnoText(err));
        }
        return wanted;
    }

    bool unmount(const LoopDevice& device, const std::string& mountPoint, bool lazy) override {
        // Only the volume's own file system is unmounted, never one mounted over its folder.
        if (!device.path.empty()) {
            if (const DeviceAtFolder at = deviceAtFolder(device.path, mountPoint); at != DeviceAtFolder::shown) {
                return at == DeviceAtFolder::absent;
            }
        }
        if (::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW | (lazy ? MNT_DETACH : 0)) == 0) {
            return true;
        }
        return errno == EINVAL || errno == ENOENT; // not (or no longer) mounted
    }

    void release(const LoopDevice& device) override { releaseHold(device); }

    bool growsOnline() const override { return hasResourceCapability(fileText("/proc/self/status")); }

    void grow(const LoopDevice& device, const std::string&, unsigned long long) override {
        ChildResult r = runChild({"resize2fs", device.path});
        if (r.status != 0) {
            throw ToolError("the file system could not grow: " + withoutTrailingSpace(r.out));
        }
    }

    void setLabel(const LoopDevice&, const std::string&) override {}

private:
    static void releaseHold(const LoopDevice& device) {
        if (device.hold >= 0) {
            ::close(device.hold);
            device.hold = -1;
        }
    }
};

} // namespace

std::unique_ptr<Mounter> makeMounter() {
    const std::string backend = backendChoice();
    if (backend == "kernel") {
        return std::make_unique<KernelMounter>();
    }
    if (backend == "udisks") {
        return makeUDisksMounter();
    }
    throw ToolError("unknown volume backend \"" + backend + "\" (LARKHOLD_VOLUME_BACKEND)");
}

LoopDevice setUpLoopDevice(Mounter& mounter, const std::string& diskPath) {
    // udisks hands this very open file to the kernel, which gives the loop device direct I/O when
    // the file was opened for it (as root the tool asks for direct I/O itself): the decrypted disk
    // is cached once, and the device serves its requests side by side, so that a read never waits
    // behind a write held until the host disk has room. Where the disk cannot be opened so, the
    // device does without.
    int fd = mounter.privileged() ? -1 : ::open(diskPath.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    if (fd < 0) {
        fd = ::open(diskPath.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
        throwErrno(diskPath, errno);
    }
    LoopDevice device;
    try {
        device = mounter.setUp(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return device;
}

std::string labelFor(const std::string& volumeName) {
    std::size_t end = std::min<std::size_t>(volumeName.size(), 16);
    while (end > 0 && end < volumeName.size() && (static_cast<unsigned char>(volumeName[end]) & 0xC0) == 0x80) {
        --end; // never cut a character in two
    }
    return volumeName.substr(0, end);
}

void abandonVolume(const LoopDevice& device, const std::string& mountPoint) {
    try {
        auto mounter = makeMounter();
        if (!mountPoint.empty() && isMountPoint(mountPoint)) {
            mounter->unmount(device, mountPoint, true);
        }
    } catch (const std::exception&) {
    }
}

} // namespace larkhold::diskimage
