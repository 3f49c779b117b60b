/*
 * Answers where mounts are, in two ways. forEachMount reads /proc/<pid>/mountinfo through
 * procText, splits it by hand and hands each line to a callback; deviceAtFolder builds on it to
 * learn whether a block device is what a folder shows. mountAt and mountStillAt instead ask the
 * kernel directly, through statx's unique mount id and the raw statmount syscall, so one mount can
 * be checked again without reading the whole table.
 */
#include "base/MountTable.h"

#include "base/ProcessIdentity.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

// mountinfo spells space, tab, newline and backslash in octal.
std::string decodeMountPath(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash and the three octal digits after it become one byte, so "\040" turns back
        // into a space.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// statmount(2), Linux 6.8, which the system headers may predate. The same number on every
// architecture.
constexpr long kStatmount = 457;
constexpr unsigned kStatxMountIdUnique = 0x4000;
constexpr std::uint64_t kStatmountSbBasic = 0x1;
constexpr std::uint64_t kStatmountMountPoint = 0x10;

struct MountIdRequest {
    std::uint32_t size;
    std::uint32_t spare;
    std::uint64_t mountId;
    std::uint64_t param;
};

// The fixed part of the kernel's answer, as far as it is read here; the strings follow it.
struct StatmountHead {
    std::uint32_t size;
    std::uint32_t spare1;
    std::uint64_t mask;
    std::uint32_t sbDevMajor;
    std::uint32_t sbDevMinor;
    std::uint64_t sbMagic;
    std::uint32_t sbFlags;
    std::uint32_t fsType;
    std::uint64_t mountId;
    std::uint64_t parentId;
    std::uint32_t mountIdOld;
    std::uint32_t parentIdOld;
    std::uint64_t attributes;
    std::uint64_t propagation;
    std::uint64_t peerGroup;
    std::uint64_t master;
    std::uint64_t propagateFrom;
    std::uint32_t mountRoot;
    std::uint32_t mountPoint;
    std::uint64_t spare2[50];
};
static_assert(sizeof(StatmountHead) == 512);

} // namespace

std::optional<MountId> mountAt(const std::string& path) {
    struct statx st {};
    // AT_SYMLINK_NOFOLLOW and AT_NO_AUTOMOUNT make the answer describe the mount at the path
    // itself, not one a link or an automount would lead to; the mask check is needed because older
    // kernels return success without filling in the unique id.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMountIdUnique, &st) != 0 ||
        !(st.stx_mask & kStatxMountIdUnique)) {
        return std::nullopt;
    }
    return MountId{st.stx_mnt_id, makedev(st.stx_dev_major, st.stx_dev_minor)};
}

std::optional<bool> mountStillAt(const MountId& mount, const std::string& mountPoint) {
    const MountIdRequest request{sizeof(MountIdRequest), 0, mount.id, kStatmountSbBasic | kStatmountMountPoint};
    constexpr std::size_t kSize = sizeof(StatmountHead) + 2 * PATH_MAX;
    // The buffer is made of uint64_t so the header at its start is aligned for the memcpy below;
    // the 2 * PATH_MAX beyond the header leaves room for the strings that follow it.
    const auto buffer = std::make_unique<std::uint64_t[]>(kSize / sizeof(std::uint64_t));
    if (::syscall(kStatmount, &request, buffer.get(), kSize, 0) != 0) {
        if (errno == ENOENT) {
            return false; // unmounted, or no longer in this namespace
        }
        return std::nullopt;
    }
    StatmountHead head;
    std::memcpy(&head, buffer.get(), sizeof head);
    if ((head.mask & (kStatmountSbBasic | kStatmountMountPoint)) != (kStatmountSbBasic | kStatmountMountPoint) ||
        head.size <= sizeof head + head.mountPoint || head.size > kSize) {
        return std::nullopt;
    }
    const char* strings = reinterpret_cast<const char*>(buffer.get()) + sizeof head;
    const std::size_t room = head.size - sizeof head - head.mountPoint;
    // strnlen keeps the read within the reported size even if the string lacks its terminator.
    const std::string at(strings + head.mountPoint, strnlen(strings + head.mountPoint, room));
    return at == mountPoint && makedev(head.sbDevMajor, head.sbDevMinor) == mount.device;
}

void forEachMount(const std::string& pid, const std::function<bool(const MountEntry&)>& each) {
    // Split by hand: a lock reads the table, and a stream's parsing of each line took longer than the
    // kernel's writing of all of them.
    const std::string text = procText("/proc/" + pid + "/mountinfo");
    // One entry is reused for every line, so the callback's reference is only good during its
    // call; this is why type is cleared for each line.
    MountEntry entry;
    for (std::size_t lineStart = 0; lineStart < text.size();) {
        // When no newline follows the last line, find gives npos and the line runs to the end of
        // the text.
        const std::size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
        const std::string_view line(text.data() + lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        std::size_t at = 0;
        // Skips blanks and returns the next field; at the end of the line it returns an empty
        // view.
        const auto field = [&]() -> std::string_view {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
                ++at;
            }
            const std::size_t from = at;
            while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
                ++at;
            }
            return line.substr(from, at - from);
        };
        entry.id = field();
        // A blank line gives an empty id and is skipped.
        if (entry.id.empty()) {
            continue;
        }
        entry.parent = field();
        entry.device = field();
        entry.root = field();
        entry.mountPoint = decodeMountPath(std::string(field()));
        // The options and a varying number of optional fields, ended by "-", come before the type.
        entry.type.clear();
        // If a line has no "-", type stays empty.
        for (std::string_view f = field(); !f.empty(); f = field()) {
            if (f == "-") {
                entry.type = field();
                break;
            }
        }
        if (!each(entry)) {
            return;
        }
    }
}

bool deviceMountedAt(const std::string& device, const std::string& mountPoint) {
    return deviceAtFolder(device, mountPoint) == DeviceAtFolder::shown;
}

DeviceAtFolder deviceAtFolder(const std::string& device, const std::string& mountPoint) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return DeviceAtFolder::absent;
    }
    // The same "major:minor" form as mountinfo's third field, for example "8:1".
    const std::string wanted = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // The last mount on the folder is the one its path reaches.
    std::string top;
    bool there = false;
    forEachMount("self", [&](const MountEntry& m) {
        if (m.mountPoint == mountPoint) {
            top = m.device;
            there = there || m.device == wanted;
        }
        return true;
    });
    // With 8:1 mounted on the folder and 253:0 on top of it, a search for 8:1 finds top 253:0 and
    // there true, so it is covered; with no mount on the folder, top stays empty and the answer is
    // absent.
    return top == wanted ? DeviceAtFolder::shown : there ? DeviceAtFolder::covered : DeviceAtFolder::absent;
}

} // namespace larkhold::diskimage
