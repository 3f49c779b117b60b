#pragma once

#include <functional>
#include <string>

namespace larkhold::diskimage {

// One line of a process's mountinfo, the fields this program uses.
struct MountEntry {
    std::string id;         // the mount's id, unique within the running system
    std::string parent;     // the id of the mount it sits on
    std::string device;     // major:minor of the file system
    std::string root;       // the folder of that file system the mount shows, as listed (escaped)
    std::string mountPoint; // where it is mounted, as a path (unescaped)
};

// Calls `each` for every mount in /proc/<pid>/mountinfo ("self" for this process), in the order
// the kernel lists them (a mount comes after the one it covers), until `each` returns false.
// Lists nothing when the table cannot be read: the process has gone, or may not be looked at.
void forEachMount(const std::string& pid, const std::function<bool(const MountEntry&)>& each);

} // namespace larkhold::diskimage
