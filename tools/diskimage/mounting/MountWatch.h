#pragma once

// What the disk service watches its volume by, beyond the mount table: the mount namespace it was
// attached in (a volume in a namespace of its own is there only while some process is), and the
// ways left to reach its file system once it has left its folder.

#include <string>
#include <sys/types.h>

namespace larkhold::diskimage {

// What tells one mount namespace from another: the mount of the process's top folder, whose id no
// other namespace shares (a namespace made by copying gets copies with ids of their own). Read from
// mountinfo, which stays readable where the namespace links of other processes (init's in a
// container) do not. Empty when it cannot be read.
std::string mountNamespace(const std::string& pid);

// The namespace a process's link names, one stat and no table to read; 0 where that link may not be
// looked at.
ino_t namespaceLink(const std::string& pid);

// This process's mount namespace, both ways it can be told.
struct OwnNamespace {
    ino_t link = namespaceLink("self");
    std::string top = mountNamespace("self");

    bool holds(const std::string& pid) const {
        if (const ino_t other = namespaceLink(pid); other != 0 && link != 0) {
            return other == link;
        }
        return !top.empty() && mountNamespace(pid) == top;
    }
};

// Another process of this process's mount namespace, watched through a pidfd that turns readable
// when it ends.
struct Companion {
    bool found = false;
    int pid = 0;
    int pidfd = -1; // -1 with one found: it cannot be watched, and is looked for again in a while
};

// Of several, the one that started first: the process that made the namespace usually outlives what
// it runs, so the one watched seldom has to be looked for again.
Companion companionInMountNamespace(const OwnNamespace& own);

// `path` opened for reading, or -1 unless what it leads to lies on the file system of `device`
// (the device number): a path can be taken over by a mount between any look and the open.
int openOnDevice(const std::string& path, dev_t device, int flags);

// The top folder of the file system on `device`, opened through a process of any mount namespace
// that still has it mounted; -1 when there is none.
int openWhereStillMounted(const std::string& device);

// A file of the file system on `device` that some process still holds open, opened again through
// that process; -1 when there is none. A volume unmounted lazily is mounted nowhere, and its open
// files are the only way left to it. Only regular files and folders are opened, which never block.
int openAFileStillOpenOn(const std::string& device);

} // namespace larkhold::diskimage
