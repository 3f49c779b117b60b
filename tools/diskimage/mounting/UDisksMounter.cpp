#include "base/MountTable.h"
#include "base/Util.h"
#include "mounting/MounterParts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/netlink.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

constexpr auto kPatience = std::chrono::seconds(60);
// udisks' loop setups in a row that may lose their free device to another program.
// Each try is lost only while another program binds the same device, so many tries in a row are
// lost only where programs bind loop devices all the time; the pause before the next grows by a
// step each time, up to a limit: a second and a half at most in all.
constexpr int kLoopSetupAttempts = 48;
constexpr auto kLoopSetupPauseStep = std::chrono::milliseconds(2);
constexpr auto kLoopSetupPauseLimit = std::chrono::milliseconds(40);

// What the user reads when udisks cannot read the disk because the disk service may not admit it.
constexpr const char* kRootRefusedMessage =
    "The system’s disk service is not allowed to read this vault’s disk, so the vault cannot be opened. "
    "An administrator can allow it by adding the line “user_allow_other” to /etc/fuse.conf.";

// What the user reads when udev, which tells udisks what a device holds, will never say it.
constexpr const char* kNoUdevMessage =
    "The system’s device manager (udev) is not running, so the system’s disk service cannot open this vault’s "
    "disk. An administrator can start it (systemd-udevd).";
constexpr const char* kUnprobedMessage =
    "The system’s device manager (udev) does not look into loop devices here, so the system’s disk service cannot "
    "open this vault’s disk. An administrator can allow it in udev’s rules (blkid for loop devices).";

// What the kernel and udev have told of devices since this process began to listen. udev passes
// each of the kernel's device events on once it has handled it, to the listeners in its network
// namespace, where udisks hears them too; so an event the kernel told of that udev did not pass
// on says that no udev serves this system, whatever other udev processes the machine runs (a
// container's, another test's). The kernel tells of the disk folder as it is mounted (its
// backing device), before any loop device is asked for.
class DeviceEvents {
public:
    DeviceEvents() {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (fd_ < 0) {
            return;
        }
        const int size = 1 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = kKernelGroup | kUdevGroup;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    // true once udev has passed an event on; false when an event the kernel told of was not passed
    // on within `patience`; nothing where nothing was heard, or events were lost.
    std::optional<bool> udevPassesOn(std::chrono::steady_clock::duration patience) {
        std::lock_guard lock(mutex_);
        for (;;) {
            take();
            if (udevHeard_) {
                return true;
            }
            if (fd_ < 0 || lost_ || !kernelHeardAt_) {
                return std::nullopt;
            }
            const auto left = *kernelHeardAt_ + patience - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
    }

private:
    static constexpr unsigned kKernelGroup = 1;
    static constexpr unsigned kUdevGroup = 2;

    void take() {
        char buffer[8192];
        for (;;) {
            sockaddr_nl sender{};
            socklen_t length = sizeof sender;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                lost_ = lost_ || errno == ENOBUFS;
                if (errno == ENOBUFS) {
                    continue;
                }
                return;
            }
            // Only the kernel (port 0) and root may send to these groups.
            if (sender.nl_groups == kUdevGroup && sender.nl_pid != 0 && n >= 8 &&
                std::memcmp(buffer, "libudev", 8) == 0) {
                udevHeard_ = true;
            } else if (sender.nl_groups == kKernelGroup && sender.nl_pid == 0 && !kernelHeardAt_) {
                kernelHeardAt_ = std::chrono::steady_clock::now();
            }
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    bool udevHeard_ = false;
    bool lost_ = false;
    std::optional<std::chrono::steady_clock::time_point> kernelHeardAt_;
};

DeviceEvents* deviceEvents = nullptr;

// How long udev may take to pass on an event before it counts as not running: a busy udev handles
// an event in far less, and only a machine without udev waits this long.
constexpr auto kUdevPatience = std::chrono::seconds(20);

// Whether the udev that serves this system runs. Its control socket answers root alone, and stays
// behind when the daemon stops; for anyone else what udev passed on of the kernel's device events
// tells. Unknown where nothing was heard.
std::optional<bool> udevRunning() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, "/run/udev/control", sizeof address.sun_path - 1);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int err = rc == 0 ? 0 : errno;
        ::close(fd);
        if (rc == 0) {
            return true;
        }
        if (err == ENOENT || err == ECONNREFUSED) {
            return false;
        }
    }
    return deviceEvents ? deviceEvents->udevPassesOn(kUdevPatience) : std::nullopt;
}

// ---- As a desktop user: udisks over the system bus ----

constexpr const char* kUDisks = "org.freedesktop.UDisks2";

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
    std::string text() const { return e.message ? e.message : (e.name ? e.name : "unknown error"); }
    bool is(const char* name) const { return sd_bus_error_has_name(&e, name); }
};

// Whether a loop setup failed as one does that another program beat to its free device. udisks
// passes on what its loop library said, under a name of that library's own: the device could
// not be bound (busy), or a step of the setup failed. Older and other versions of udisks say
// only that it failed.
bool lostItsFreeDevice(const BusError& error) {
    return error.is("org.gtk.GDBus.UnmappedGError.Quark._g_2dbd_2dloop_2derror_2dquark.Code0") ||
           error.is("org.gtk.GDBus.UnmappedGError.Quark._g_2dbd_2dloop_2derror_2dquark.Code1") ||
           error.is("org.freedesktop.UDisks2.Error.Failed");
}

struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

class UDisksMounter final : public Mounter {
public:
    UDisksMounter() {
        listenForDeviceEvents();
        int rc = sd_bus_open_system(&bus_);
        if (rc < 0) {
            throw ToolError("the system bus is not reachable, so udisks cannot mount the volume: " + errnoText(-rc));
        }
    }
    ~UDisksMounter() override { sd_bus_flush_close_unref(bus_); }

    bool choosesMountPoint() const override { return false; }
    bool privileged() const override { return false; }

    LoopDevice setUp(int diskFd) override {
        // A udev that stopped leaves its control socket behind; without it a loop device never
        // appears to udisks, which says so only after a long wait.
        if (::access("/run/udev/control", F_OK) == 0 && udevRunning() == false) {
            throw ToolError(Failure::loopDeviceUnseen, kNoUdevMessage);
        }
        Message reply;
        for (int attempt = 1;; ++attempt) {
            Message call;
            newCall(call, "/org/freedesktop/UDisks2/Manager", "Manager", "LoopSetup");
            check(sd_bus_message_append(call.m, "h", diskFd));
            check(sd_bus_message_append(call.m, "a{sv}", 1, "no-part-scan", "b", 1));
            BusError error;
            if (sd_bus_call(bus_, call.m, timeout(), &error.e, &reply.m) >= 0) {
                break;
            }
            // udisks may have set the device up and then given up waiting to see it (udev slow, or
            // gone): it stays bound to the disk unless let go of here.
            const bool wasBound = letGoOfLoopDevicesOver(diskFd);
            // udisks takes the first free loop device and binds it a moment later, with no second
            // try: another program setting up a loop device meanwhile (a second attach as root,
            // a container) takes it first. Nothing was bound then, and a new setup finds another.
            if (!wasBound && attempt < kLoopSetupAttempts && lostItsFreeDevice(error)) {
                std::this_thread::sleep_for(std::min(kLoopSetupPauseStep * attempt, kLoopSetupPauseLimit));
                continue;
            }
            refused("udisks could not set up the disk: ", error);
        }
        const char* object = nullptr;
        check(sd_bus_message_read(reply.m, "o", &object));
        LoopDevice device{{}, object, -1};
        try {
            device.path = devicePath(device.object);
            requireWholeDisk(device, diskFd);
        } catch (...) {
            release(device);
            throw;
        }
        return device;
    }

    std::string mount(const LoopDevice& device, const std::string&) override {
        try {
            return mountOnce(device);
        } catch (...) {
            release(device);
            throw;
        }
    }

    std::string mountOnce(const LoopDevice& device) {
        // udisks probes a new device before it offers it as a file system; until then the
        // interface is missing.
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        // lazytime: reading a file never waits for the journal, which waits for room while the
        // disk that holds the bands is full. A udisks set up to refuse it mounts without.
        bool lazytime = true;
        for (;;) {
            Message call;
            newCall(call, device.object, "Filesystem", "Mount");
            if (lazytime) {
                check(sd_bus_message_append(call.m, "a{sv}", 1, "options", "s", "lazytime"));
            } else {
                check(sd_bus_message_append(call.m, "a{sv}", 0));
            }
            BusError error;
            Message reply;
            if (sd_bus_call(bus_, call.m, timeout(), &error.e, &reply.m) >= 0) {
                const char* where = nullptr;
                check(sd_bus_message_read(reply.m, "s", &where));
                std::string mountPoint = where;
                // Cleared once unmounted; set only now, since udisks' own probing opens and
                // closes the device before it is mounted.
                Message autoclear;
                newCall(autoclear, device.object, "Loop", "SetAutoclear");
                check(sd_bus_message_append(autoclear.m, "ba{sv}", 1, 0));
                BusError ignored;
                sd_bus_call(bus_, autoclear.m, timeout(), &ignored.e, nullptr);
                return mountPoint;
            }
            if (lazytime && error.is("org.freedesktop.UDisks2.Error.OptionNotPermitted")) {
                lazytime = false;
                continue;
            }
            bool notYet = error.is(SD_BUS_ERROR_UNKNOWN_METHOD) || error.is(SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
                          error.is(SD_BUS_ERROR_UNKNOWN_OBJECT);
            if (const char* never = notYet ? udevVerdict(device) : nullptr) {
                throw ToolError(Failure::loopDeviceUnseen, never);
            }
            if (!notYet || std::chrono::steady_clock::now() > deadline) {
                refused("the file system could not be mounted: ", error);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool unmount(const LoopDevice& device, const std::string&, bool lazy) override {
        Message call;
        newCall(call, device.object, "Filesystem", "Unmount");
        check(sd_bus_message_append(call.m, "a{sv}", 1, "force", "b", lazy ? 1 : 0));
        BusError error;
        if (sd_bus_call(bus_, call.m, timeout(), &error.e, nullptr) >= 0) {
            return true;
        }
        return error.is("org.freedesktop.UDisks2.Error.NotMounted");
    }

    void release(const LoopDevice& device) override {
        if (!device.object.empty()) {
            deleteLoop(device);
        }
    }

    // Whether udisks let the device go (or never had it).
    bool deleteLoop(const LoopDevice& device) {
        Message call;
        if (sd_bus_message_new_method_call(bus_, &call.m, kUDisks, device.object.c_str(),
                                           "org.freedesktop.UDisks2.Loop", "Delete") < 0 ||
            sd_bus_message_append(call.m, "a{sv}", 0) < 0) {
            return false;
        }
        BusError error;
        return sd_bus_call(bus_, call.m, timeout(), &error.e, nullptr) >= 0;
    }

    // The kernel grows a mounted ext4 only for a process with CAP_SYS_RESOURCE, which udisksd lacks
    // where its service manager or container withholds it; udisks then reports the failure only
    // after the limit has changed. Where the daemon cannot be seen, the file system grows offline.
    bool growsOnline() const override {
        BusError error;
        Message reply;
        if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &error.e, &reply.m, "s", kUDisks) < 0) {
            return false;
        }
        std::uint32_t pid = 0;
        if (sd_bus_message_read(reply.m, "u", &pid) < 0 || pid == 0) {
            return false;
        }
        // A daemon in another process namespace has a different number here.
        const std::string proc = "/proc/" + std::to_string(pid);
        if (withoutTrailingSpace(fileText(proc + "/comm")) != "udisksd") {
            return false;
        }
        return hasResourceCapability(fileText(proc + "/status"));
    }

    void grow(const LoopDevice& device, const std::string&, unsigned long long bytes) override {
        Message call;
        newCall(call, device.object, "Filesystem", "Resize");
        check(sd_bus_message_append(call.m, "ta{sv}", static_cast<std::uint64_t>(bytes), 0));
        BusError error;
        if (sd_bus_call(bus_, call.m, timeout(), &error.e, nullptr) < 0) {
            refused("the file system could not grow: ", error);
        }
    }

    void setLabel(const LoopDevice& device, const std::string& label) override {
        Message call;
        newCall(call, device.object, "Filesystem", "SetLabel");
        check(sd_bus_message_append(call.m, "sa{sv}", label.c_str(), 0));
        BusError error;
        if (sd_bus_call(bus_, call.m, timeout(), &error.e, nullptr) < 0) {
            refused("the new name could not be given to the file system: ", error);
        }
    }

private:
    // polkit's refusals in the user's words (never "authentication", which reads as a wrong
    // password); anything else in udisks' own, of a kind of its own: they may name a device.
    [[noreturn]] static void refused(const std::string& what, const BusError& error) {
        if (error.is("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed")) {
            throw ToolError(Failure::authorizationCancelled,
                            "The request for permission was cancelled, so the vault’s disk was left as it was.");
        }
        // The caller always allows polkit to ask: it answers so only where no agent could.
        if (error.is("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain")) {
            throw ToolError(Failure::noAuthenticationAgent,
                            "Your password is needed to use the vault’s disk, but no password prompt of the "
                            "system (a polkit agent) is running to ask for it. Log in to a desktop session, or ask "
                            "an administrator.");
        }
        if (error.is("org.freedesktop.UDisks2.Error.NotAuthorized")) {
            throw ToolError(Failure::notAuthorized,
                            "This computer does not allow you to use the vault’s disk. An administrator can allow "
                            "it in the polkit rules for udisks2.");
        }
        if (error.is(SD_BUS_ERROR_SERVICE_UNKNOWN) || error.is(SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
            throw ToolError(Failure::diskServiceNotRunning,
                            "The system’s disk service is not running. An administrator must start udisks2.");
        }
        throw ToolError(Failure::diskServiceFailed, what + error.text());
    }

    static std::uint64_t timeout() { return std::chrono::duration_cast<std::chrono::microseconds>(kPatience).count(); }

    static void check(int rc) {
        if (rc < 0) {
            throw ToolError("cannot talk to udisks: " + errnoText(-rc));
        }
    }

    void newCall(Message& call, const std::string& object, const char* interface, const char* method) {
        std::string name = std::string(kUDisks) + "." + interface;
        check(sd_bus_message_new_method_call(bus_, &call.m, kUDisks, object.c_str(), name.c_str(), method));
        // polkit may ask the user for a password; udisks waits for the answer.
        check(sd_bus_message_set_allow_interactive_authorization(call.m, 1));
    }

    // The loop devices the kernel has bound to the open disk file, let go of through udisks, which
    // alone may: it knows a device once udev has told it of it, so a slow udev is waited for.
    // Whether any was bound.
    bool letGoOfLoopDevicesOver(int diskFd) {
        char link[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(diskFd)).c_str(), link, sizeof link - 1);
        if (n <= 0) {
            return false;
        }
        const std::string disk(link, static_cast<std::size_t>(n));
        DIR* blocks = ::opendir("/sys/block");
        if (!blocks) {
            return false;
        }
        std::vector<std::string> bound;
        while (const dirent* entry = ::readdir(blocks)) {
            const std::string name = entry->d_name;
            if (name.rfind("loop", 0) == 0 &&
                withoutTrailingSpace(fileText("/sys/block/" + name + "/loop/backing_file")) == disk) {
                bound.push_back(name);
            }
        }
        ::closedir(blocks);
        for (const std::string& name : bound) {
            const LoopDevice device{"/dev/" + name, "/org/freedesktop/UDisks2/block_devices/" + name, -1};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!deleteLoop(device) && std::chrono::steady_clock::now() < deadline &&
                   withoutTrailingSpace(fileText("/sys/block/" + name + "/loop/backing_file")) == disk) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return !bound.empty();
    }

    // The kernel may size a loop device at 0 bytes when the one who set it up cannot read the disk
    // file's attributes: udisks (root) is refused by a FUSE mount that admits only its owner. Such a
    // device holds no file system, and udisks would never offer to mount it.
    static void requireWholeDisk(const LoopDevice& device, int diskFd) {
        struct stat disk {};
        if (::fstat(diskFd, &disk) != 0) {
            throwErrno("the vault's disk", errno);
        }
        const std::string name = device.path.substr(device.path.rfind('/') + 1);
        const std::string sectors = withoutTrailingSpace(fileText("/sys/class/block/" + name + "/size"));
        if (sectors.empty() ||
            std::strtoull(sectors.c_str(), nullptr, 10) * 512 == static_cast<std::uint64_t>(disk.st_size)) {
            return;
        }
        if (!fuseAdmitsRoot()) {
            throw ToolError(Failure::fuseRefusesSystem, kRootRefusedMessage);
        }
        throw ToolError("The system’s disk service could not read this vault’s disk, so the vault cannot be opened.");
    }

    // udisks offers a device's file system once udev's blkid has found it, and LoopSetup returns
    // only after udisks has seen udev's look at the new device. A device set up without the offer
    // gets it soon when udev found the file system, and never when udev is not running or its rules
    // do not look into loop devices: udev's record of the device tells which once its queue is
    // empty. Where udev's folder cannot be seen, nothing is known and the caller waits.
    static const char* udevVerdict(const LoopDevice& device) {
        if (::access("/run/udev", F_OK) != 0) {
            return nullptr;
        }
        if (udevRunning() == false) {
            return kNoUdevMessage;
        }
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (::access("/run/udev/queue", F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        struct stat node {};
        if (::stat(device.path.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
            return nullptr;
        }
        const std::string record = fileText("/run/udev/data/b" + std::to_string(major(node.st_rdev)) + ":" +
                                            std::to_string(minor(node.st_rdev)));
        return record.find("E:ID_FS_USAGE=filesystem\n") == std::string::npos ? kUnprobedMessage : nullptr;
    }

    std::string devicePath(const std::string& object) {
        BusError error;
        Message reply;
        if (sd_bus_get_property(bus_, kUDisks, object.c_str(), "org.freedesktop.UDisks2.Block", "Device", &error.e,
                                &reply.m, "ay") < 0) {
            throw ToolError("udisks did not say which device it set up: " + error.text());
        }
        const void* bytes = nullptr;
        std::size_t size = 0;
        check(sd_bus_message_read_array(reply.m, 'y', &bytes, &size));
        std::string path(static_cast<const char*>(bytes), size);
        if (auto nul = path.find('\0'); nul != std::string::npos) {
            path.resize(nul);
        }
        return path;
    }

    sd_bus* bus_ = nullptr;
};

} // namespace

void listenForDeviceEvents() {
    if (!deviceEvents && backendChoice() == "udisks") {
        deviceEvents = new DeviceEvents; // for the life of the process
    }
}

std::unique_ptr<Mounter> makeUDisksMounter() {
    return std::make_unique<UDisksMounter>();
}

} // namespace larkhold::diskimage
