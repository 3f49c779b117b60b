#include "base/ProcessIdentity.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

// /proc/<pid>/stat from the state field on, or nothing when there is no such process. The command
// name before it, in parentheses, may hold spaces, so fields are counted after its last ')'.
std::string statFields(int pid) {
    const std::string text = procText("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return {};
    }
    return text.substr(close + 2);
}

// Field `wanted` (from 3, the state, to 22, the start time) of the stat line, as a number.
std::uint64_t fieldOf(const std::string& fields, int wanted) {
    std::size_t at = 0;
    for (int i = 3; at < fields.size(); ++i) {
        at = fields.find_first_not_of(" \n", at);
        if (at == std::string::npos) {
            break;
        }
        const std::size_t end = std::min(fields.find_first_of(" \n", at), fields.size());
        if (i == wanted) {
            return std::strtoull(fields.substr(at, end - at).c_str(), nullptr, 10);
        }
        at = end;
    }
    return 0;
}

std::uint64_t startTimeOf(const std::string& fields) {
    return fieldOf(fields, 22);
}

bool alive(const std::string& fields, std::uint64_t startTime) {
    const std::uint64_t now = startTimeOf(fields);
    // A zombie has ended its work even though its entry still exists.
    return now != 0 && now == startTime && fields[0] != 'Z' && fields[0] != 'X';
}

// Whether SIGKILL waits for the process, for the whole of it (ShdPnd) or its first thread (SigPnd).
bool killPending(int pid) {
    const std::string status = procText("/proc/" + std::to_string(pid) + "/status");
    constexpr std::uint64_t kKill = std::uint64_t(1) << (SIGKILL - 1);
    for (const char* name : {"\nSigPnd:", "\nShdPnd:"}) {
        const std::size_t at = status.find(name);
        if (at != std::string::npos && (std::strtoull(status.c_str() + at + 8, nullptr, 16) & kKill)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string procText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::uint64_t processStartTime(int pid) {
    return startTimeOf(statFields(pid));
}

bool processAlive(int pid, std::uint64_t startTime) {
    if (pid <= 0) {
        return false;
    }
    return alive(statFields(pid), startTime);
}

bool processAtWork(int pid, std::uint64_t startTime) {
    if (pid <= 0) {
        return false;
    }
    // The flags (field 9) say PF_EXITING once its first thread has begun to end.
    constexpr std::uint64_t kExiting = 0x4;
    const std::string fields = statFields(pid);
    return alive(fields, startTime) && !(fieldOf(fields, 9) & kExiting) && !killPending(pid);
}

} // namespace larkhold::diskimage
