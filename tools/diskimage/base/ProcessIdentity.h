#pragma once

#include <cstdint>
#include <string>

namespace larkhold::diskimage {

// Process identity that survives pid reuse: the start time from /proc/<pid>/stat (field 22).
std::uint64_t processStartTime(int pid);
// Whether the process `pid` is the one that started at `startTime` and has not ended.
bool processAlive(int pid, std::uint64_t startTime);
// Whether it is alive and not on its way out: a process that was killed, or is ending, may still be
// there for a while (its exit waits for a file system that does not answer, say), but it serves
// nothing any more, and what it held is about to go.
bool processAtWork(int pid, std::uint64_t startTime);

// A /proc file whole, or nothing when it cannot be read. Read without streams: a lock reads its
// service's files and the mount table, and a stream's parsing took longer than the kernel's writing.
std::string procText(const std::string& path);

} // namespace larkhold::diskimage
