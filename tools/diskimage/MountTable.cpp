/*
 * Reads a process's mount table line by line, takes the first five fields of each line, unescapes
 * the mount point, and hands each entry to a callback that can stop the walk early.
 */
#include "MountTable.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace larkhold::diskimage {

namespace {

// mountinfo spells space, tab, newline and backslash in octal.
std::string decodeMountPath(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            // A backslash starts a three-digit octal code: "\040" gives 32, a space, and i then
            // skips past the digits.
            out.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

} // namespace

void forEachMount(const std::string& pid, const std::function<bool(const MountEntry&)>& each) {
    std::ifstream in("/proc/" + pid + "/mountinfo");
    MountEntry entry;
    std::string at;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        fields >> entry.id >> entry.parent >> entry.device >> entry.root >> at;
        entry.mountPoint = decodeMountPath(at);
        // A false return ends the walk, and the remaining lines are never read.
        if (!each(entry)) {
            return;
        }
    }
}

} // namespace larkhold::diskimage
