/*
 * Implements diskutil rename and verifyVolume, both on an attached volume found by its mount
 * point. Neither opens the image itself. Each talks to the image's service through a control file
 * in the volume's disk folder: rename writes the new name to "name", and verifyVolume reads a
 * report from "check". The errno the service answers with is turned into a ToolError, and a
 * verification that finds faults returns 1.
 */
#include "Crypto.h"
#include "bandstore/BandStore.h"
#include "bandstore/Bundle.h"
#include "base/Util.h"
#include "commands/VerbSupport.h"
#include "commands/Verbs.h"
#include "mounting/Mounter.h"
#include "service/Daemon.h"
#include "service/DiskServer.h"
#include "service/Runtime.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace larkhold::diskimage {

namespace {

// A volume that is listed but whose service is no longer alive counts as not found, just like one
// that is not listed at all.
AttachedImage attachedVolume(const std::string& mountPoint) {
    auto a = findVolume(mountPoint);
    if (!a || !a->alive()) {
        throw ToolError(Failure::notFound, "Could not find disk: " + mountPoint);
    }
    return *a;
}

} // namespace

int rename(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        throw ToolError("usage: diskutil rename <mount point> <new name>");
    }
    AttachedImage a = attachedVolume(args[1]);
    const std::string& name = args[2];
    if (!Bundle::acceptableNewVolumeName(name)) {
        throw ToolError(Failure::invalidName,
                        "invalid volume name \"" + xmlSafeText(name) +
                            "\" (names are UTF-8 text without control characters and do not begin with \".\")");
    }
    // The service stores the name and moves the volume to its new folder when the control file
    // is closed; what close() reports is the outcome.
    int fd = ::open((a.diskFolder + "/name").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("the volume's disk service", errno);
    }
    bool written = ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
    int err = written ? 0 : errno;
    // A short write keeps its own errno. Only when the write succeeded does a failing close()
    // supply the error, since close is where the service reports the rename's outcome.
    if (::close(fd) != 0 && written) {
        err = errno;
    }
    if (err == EBUSY) {
        throw ToolError(Failure::busy, "the volume is busy, so it keeps its name: Resource busy");
    }
    if (err == EPERM) {
        throw ToolError(Failure::notAuthorized, "This computer does not allow you to rename the vault’s disk. An "
                                                "administrator can allow it in the polkit rules for udisks2.");
    }
    if (err == ECANCELED) {
        throw ToolError(Failure::authorizationCancelled,
                        "The request for permission was cancelled, so the vault keeps its name.");
    }
    if (err != 0) {
        // On any other error the image is looked up again. If its service has ended or its volume
        // is no longer mounted, the volume was lost on the way to its new name, rather than simply
        // keeping the old one.
        auto now = runtime::findByImage(a.imagePath);
        if (!now || !now->alive() || !isMountPoint(now->mountPoint)) {
            throw ToolError("the volume could not be mounted under its new name and was detached");
        }
        throwErrno("the new name could not be stored", err);
    }
    std::printf("Volume on %s renamed to %s\n", a.mountPoint.c_str(), name.c_str());
    return 0;
}

int verifyVolume(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        throw ToolError("usage: diskutil verifyVolume <mount point>");
    }
    AttachedImage a = attachedVolume(args[1]);
    std::printf("Started file system verification on %s\n", a.mountPoint.c_str());
    std::fflush(stdout);
    // The image's service checks the volume while nothing can change it. A service busy with
    // another check or a rename is asked again.
    ChildResult r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        int fd = ::open((a.diskFolder + "/check").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            std::string report;
            readToEnd(fd, report);
            ::close(fd);
            auto newline = report.find('\n');
            // The report must start with "status " and contain a newline. The number after those 7
            // characters is the check's exit status, and everything after the first newline is its
            // output. For example, "status 4\nerrors…" gives status 4.
            if (report.rfind("status ", 0) != 0 || newline == std::string::npos) {
                throw ToolError("the volume's disk service gave no report");
            }
            r.status = std::atoi(report.c_str() + 7);
            r.out = report.substr(newline + 1);
            break;
        }
        // While the service is busy the open fails with EBUSY. It is asked again every 50 ms until
        // 60 seconds have passed, and then the EBUSY is thrown like any other error.
        if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
            throwErrno("the volume's disk service", errno);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fputs(r.out.c_str(), stdout);
    if (!r.out.empty() && r.out.back() != '\n') {
        std::fputc('\n', stdout);
    }
    std::printf("File system check exit code is %d.\n", r.status);
    if (r.status == 0) {
        std::printf("Finished file system verification on %s\n", a.mountPoint.c_str());
        return 0;
    }
    std::printf("The volume %s was found corrupt and needs to be repaired.\n", a.mountPoint.c_str());
    return 1;
}

} // namespace larkhold::diskimage
