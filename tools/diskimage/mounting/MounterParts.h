#pragma once

// What the two ways of mounting share (Mounter.cpp, as root; UDisksMounter.cpp, as a desktop user).

#include "mounting/Mounter.h"

#include <memory>
#include <string>

namespace larkhold::diskimage {

// A small file of /proc or /sys as text; empty when it cannot be read.
std::string fileText(const std::string& path);
// Bit 24 of the effective set in /proc/<pid>/status: CAP_SYS_RESOURCE, which the kernel requires
// for growing a mounted ext4 and some containers withhold from root.
bool hasResourceCapability(const std::string& status);
// "kernel" or "udisks": LARKHOLD_VOLUME_BACKEND, else the kernel's own calls as root.
std::string backendChoice();
std::unique_ptr<Mounter> makeUDisksMounter();

} // namespace larkhold::diskimage
