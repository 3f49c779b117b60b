#include "base/ProcessIdentity.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace larkhold::diskimage {

namespace {

// /proc/<pid>/stat from the state field on, or nothing when there is no such process. The command
// name before it, in parentheses, may hold spaces, so fields are counted after its last ')'.
std::string statFields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return {};
    }
    return text.substr(close + 2);
}

// Field `wanted` (from 3, the state, to 22, the start time) of the stat line, as a number.
std::uint64_t fieldOf(const std::string& fields, int wanted) {
    std::istringstream in(fields);
    std::string field;
    for (int i = 3; i <= wanted && in >> field; ++i) {
        if (i == wanted) {
            return std::strtoull(field.c_str(), nullptr, 10);
        }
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
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    constexpr std::uint64_t kKill = std::uint64_t(1) << (SIGKILL - 1);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if (std::strtoull(line.c_str() + 7, nullptr, 16) & kKill) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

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
