/*
 * Routes the hdiutil, diskutil and mdutil command names to their verbs and provides the steps
 * those verbs share: taking the single image path, reading a password from standard input,
 * checking the image folders are writable, unlocking, and refusing an image that is in use.
 * unlockImage runs these in a fixed order: resolve the path, open the bundle, read the password,
 * unlock, then check writability. hdiutil and diskutil run the chosen verb through runVerb, while
 * mdutil does its work directly.
 */
#include "commands/Commands.h"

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

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace larkhold::diskimage {

std::string onePath(const Options& o) {
    if (o.positional.size() != 1) {
        throw ToolError("expected exactly one image path");
    }
    return o.positional[0];
}

// An empty password gets through here; only newPasswordFromStdin refuses it.
SecureBytes passwordFromStdin(const Options& o) {
    if (!o.stdinpass) {
        throw ToolError("this tool reads passwords only from standard input; pass -stdinpass");
    }
    SecureBytes password = readStandardInput();
    if (std::find(password.begin(), password.end(), std::uint8_t{0}) != password.end()) {
        throw ToolError("a password cannot contain a zero byte");
    }
    return password;
}

SecureBytes newPasswordFromStdin(const Options& o) {
    SecureBytes password = passwordFromStdin(o);
    if (password.empty()) {
        throw ToolError("the password cannot be empty");
    }
    return password;
}

void requireWritableImage(const std::string& path) {
    // Both the image folder and its bands folder are checked; other access errors, such as ENOENT,
    // fall through without an error.
    for (const std::string& folder : {path, path + "/bands"}) {
        if (::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
            // EROFS maps to readOnlyDisk; EACCES and EPERM both map to notPermitted.
            throw ToolError(errno == EROFS ? Failure::readOnlyDisk : Failure::notPermitted,
                            "The folder that holds this vault can only be read.");
        }
    }
}

UnlockedImage unlockImage(const Options& o) {
    std::string path = realPath(onePath(o));
    Bundle bundle = Bundle::open(path);
    SecureBytes password = passwordFromStdin(o);
    // The password is tested before the folders' writability, so on a read-only image an unlock
    // failure comes first.
    MasterKey key = bundle.unlock(password);
    requireWritableImage(path);
    return {std::move(path), std::move(bundle), std::move(key)};
}

void refuseIfAttached(const std::string& imagePath, const ImageLock& lock) {
    // An entry whose service is no longer alive does not count as attached.
    if (auto a = runtime::findByImage(imagePath); a && a->alive()) {
        throw ToolError(Failure::busy, "Resource busy (the image is attached at " + a->mountPoint + ")");
    }
    // The caller must construct the lock before calling; if it is not held, another operation has
    // the image.
    if (!lock.held()) {
        throw ToolError(Failure::busy, "Resource busy (another operation is using the image)");
    }
}

int hdiutil(const std::vector<std::string>& args) {
    static const std::pair<const char*, int (*)(const Options&)> verbs[] = {
        {"attach", attach},       {"chpass", chpass}, {"compact", compact},
        {"create", create},       {"detach", detach}, {"info", info},
        {"imageinfo", imageinfo}, {"resize", resize}, {"undorepair", undorepair}};
    // With no arguments the verb is empty, which matches no entry, so usage is printed and 1
    // returned.
    std::string verb = args.empty() ? "" : args[0];
    auto found = std::find_if(std::begin(verbs), std::end(verbs), [&](const auto& v) { return verb == v.first; });
    if (found == std::end(verbs)) {
        std::fprintf(stderr, "Usage: hdiutil <verb> <options>\nverbs: attach, chpass, compact, create, detach, "
                             "imageinfo, info, resize, undorepair\n");
        return 1;
    }
    // Options are parsed from index 1, after the verb.
    return runVerb("hdiutil", verb, [&] { return found->second(parse(args, 1)); });
}

int diskutil(const std::vector<std::string>& args) {
    std::string verb = args.empty() ? "" : args[0];
    if (verb != "rename" && verb != "verifyVolume") {
        std::fprintf(stderr, "Usage: diskutil rename <mount point> <name> | verifyVolume <mount point>\n");
        return 1;
    }
    // Unlike hdiutil's verbs, these receive the whole argument list, verb included.
    return runVerb("diskutil", verb, [&] { return verb == "rename" ? rename(args) : verifyVolume(args); });
}

int mdutil(const std::vector<std::string>& args) {
    // Exactly three words are accepted, for example "-i off /mnt/vault".
    if (args.size() != 3 || args[0] != "-i" || args[1] != "off") {
        std::fprintf(stderr, "Usage: mdutil -i off <mount point>\n");
        return 1;
    }
    // Desktop indexers (Tracker and friends) skip folders that hold this marker.
    std::string marker = args[2] + "/.trackerignore";
    // Without O_TRUNC an existing marker is left as is, so running this again still succeeds.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "mdutil: %s: %s\n", args[2].c_str(), errnoText(errno).c_str());
        return 1;
    }
    ::close(fd);
    std::printf("%s:\n\tIndexing disabled.\n", args[2].c_str());
    return 0;
}

} // namespace larkhold::diskimage
