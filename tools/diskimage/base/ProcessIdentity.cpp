#include "base/ProcessIdentity.h"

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

// Field 22 of the stat line, the start time; the state is field 3.
std::uint64_t startTimeOf(const std::string& fields) {
    std::istringstream in(fields);
    std::string field;
    for (int i = 3; i <= 22 && in >> field; ++i) {
        if (i == 22) {
            return std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return 0;
}

} // namespace

std::uint64_t processStartTime(int pid) {
    return startTimeOf(statFields(pid));
}

bool processAlive(int pid, std::uint64_t startTime) {
    if (pid <= 0) {
        return false;
    }
    const std::string fields = statFields(pid);
    const std::uint64_t now = startTimeOf(fields);
    // A zombie has ended its work even though its entry still exists.
    return now != 0 && now == startTime && fields[0] != 'Z';
}

} // namespace larkhold::diskimage
