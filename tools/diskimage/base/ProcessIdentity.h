#pragma once

#include <cstdint>

namespace larkhold::diskimage {

// Process identity that survives pid reuse: the start time from /proc/<pid>/stat (field 22).
std::uint64_t processStartTime(int pid);
// Whether the process `pid` is the one that started at `startTime` and has not ended.
bool processAlive(int pid, std::uint64_t startTime);

} // namespace larkhold::diskimage
