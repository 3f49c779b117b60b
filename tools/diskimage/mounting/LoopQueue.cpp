/*
 * Reads and writes a loop device's queue settings under /sys/block/<name>/queue. tuneLoopDevice
 * records read_ahead_kb before raising it, and restoreLoopDevice takes that record to put the
 * value back once the device is free again.
 */
#include "mounting/LoopQueue.h"

#include "base/Util.h"

#include <fcntl.h>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

std::string queuePath(const std::string& device, const char* name) {
    // Only the name after the last slash is kept, so "/dev/loop3" with "read_ahead_kb" gives
    // "/sys/block/loop3/queue/read_ahead_kb"; a name with no slash gets npos + 1, which is 0, and
    // is used whole.
    return "/sys/block/" + device.substr(device.rfind('/') + 1) + "/queue/" + name;
}

// Sets one of a block device's queue settings; best effort, since only root may and the defaults work.
void setQueueSetting(const std::string& device, const char* name, const std::string& value) {
    const int fd = ::open(queuePath(device, name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        writeAll(fd, value);
        ::close(fd);
    }
}

std::string queueSetting(const std::string& device, const char* name) {
    std::string value;
    if (const int fd = ::open(queuePath(device, name).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        readToEnd(fd, value, 64);
        ::close(fd);
    }
    // Strips the newline sysfs ends a value with; for an empty value npos + 1 is 0 and it stays
    // empty.
    value.erase(value.find_last_not_of("\n") + 1);
    return value;
}

} // namespace

QueueSettings tuneLoopDevice(const std::string& device) {
    QueueSettings before{device, {}};
    // A setting that could not be read is not recorded, so restoring leaves it as it is.
    if (std::string value = queueSetting(device, "read_ahead_kb"); !value.empty()) {
        before.found.emplace_back("read_ahead_kb", std::move(value));
    }
    // The value is in KiB: 32 << 10 is 32768 KiB, 32 MiB.
    setQueueSetting(device, "read_ahead_kb", std::to_string(32 << 10));
    return before;
}

void restoreLoopDevice(const QueueSettings& before) {
    // A default record with no device does nothing. The sysfs "loop" folder means the device is
    // bound to a file again, so it is someone else's now.
    if (before.device.empty() ||
        ::access(("/sys/block/" + before.device.substr(before.device.rfind('/') + 1) + "/loop").c_str(), F_OK) == 0) {
        return;
    }
    for (const auto& [name, value] : before.found) {
        setQueueSetting(before.device, name, value);
    }
}

} // namespace larkhold::diskimage
