#pragma once

#include <cstdint>

namespace larkhold::diskimage {

// Process identity that survives pid reuse: the start time from /proc/<pid>/stat (field 22).
std::uint64_t processStartTime(int pid);
// Whether the process `pid` is the one that started at `startTime` and has not ended.
bool processAlive(int pid, std::uint64_t startTime);
// Whether it is alive and not on its way out: a process that was killed, or is ending, may still be
// there for a while (its exit waits for a file system that does not answer, say), but it serves
// nothing any more, and what it held is about to go.
bool processAtWork(int pid, std::uint64_t startTime);

} // namespace larkhold::diskimage
