#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace larkhold::diskimage {

// One line of a process's mountinfo, the fields this program uses.
struct MountEntry {
    std::string id;         // the mount's id, unique within the running system
    std::string parent;     // the id of the mount it sits on
    std::string device;     // major:minor of the file system
    std::string root;       // the folder of that file system the mount shows, as listed (escaped)
    std::string mountPoint; // where it is mounted, as a path (unescaped)
    std::string type;       // the file system's type (ext4, fuse.gocryptfs, …)
};

// Calls `each` for every mount in /proc/<pid>/mountinfo ("self" for this process), in the order
// the kernel lists them (a mount comes after the one it covers), until `each` returns false.
// Lists nothing when the table cannot be read: the process has gone, or may not be looked at.
void forEachMount(const std::string& pid, const std::function<bool(const MountEntry&)>& each);

// The kernel's unique id of the mount `path` leads to (the last one mounted there), and the device
// of its file system; none where the kernel does not tell (before Linux 6.8).
struct MountId {
    std::uint64_t id = 0;
    dev_t device = 0;
};
std::optional<MountId> mountAt(const std::string& path);

// Whether the mount with this id is in this process's namespace, still with `mountPoint` as its
// folder and a file system on `device`, found with one question to the kernel instead of the whole
// table. True, false, or none where the kernel does not tell (before Linux 6.8).
std::optional<bool> mountStillAt(const MountId& mount, const std::string& mountPoint);

// Whether the block device is the file system mounted last at mountPoint, in this mount namespace.
bool deviceMountedAt(const std::string& device, const std::string& mountPoint);
// Where the block device's file system is at mountPoint, in this mount namespace: what the folder
// shows, mounted there beneath another mount, or not mounted there at all.
enum class DeviceAtFolder { shown, covered, absent };
DeviceAtFolder deviceAtFolder(const std::string& device, const std::string& mountPoint);

} // namespace larkhold::diskimage
