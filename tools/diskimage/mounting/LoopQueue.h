#pragma once

// The kernel's queue settings of the loop device a volume is served through.

#include <string>
#include <utility>
#include <vector>

namespace larkhold::diskimage {

// A loop device's queue settings as they were before this service changed them.
struct QueueSettings {
    std::string device;
    std::vector<std::pair<const char*, std::string>> found;
};

// The disk service answers a read in the time the band files' disk takes, whatever its length up to
// a FUSE request's limit (1 MiB), and serves many at once: a read-ahead of 32 MiB lets a sequential
// read keep the disk busy. The request size is left as it is: a change to it stops the kernel's queue
// for a moment at every unlock and lock (some 30 ms), for little.
QueueSettings tuneLoopDevice(const std::string& device);

// A loop device keeps its queue settings once it is let go, and whoever takes it next would read
// with this service's read-ahead, which slows a loop device without direct I/O down sixfold. So a
// device that is free again gets back what it had; one already taken again is left alone.
void restoreLoopDevice(const QueueSettings& before);

} // namespace larkhold::diskimage
