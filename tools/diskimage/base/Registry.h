#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The registry of attached images: one entry for each image a disk service holds, in the per-user
// state folder. The tools write and read it, and the application reads it to list attached vaults
// without running a tool. This is the one place that knows where it lives and how an entry reads;
// it needs nothing but the C++ library, so that the application can take it in as it is.
namespace larkhold::diskimage::registry {

// Whether `path` is a folder (not a link to one) of this user that nobody else may enter.
bool privateFolder(const std::string& path);

// The per-user state folder: $XDG_RUNTIME_DIR/larkhold, or /run/user/<uid>/larkhold, or
// /tmp/larkhold-<uid> when neither runtime folder is this user's private one. Neither made nor
// resolved here.
std::string stateFolderPath();

// The registry's folder within the state folder.
std::string registryFolderIn(const std::string& stateFolder);

// The file name of the entry of the image with this id, and of the mark beside it that the disk
// holding the image is full.
std::string entryFileName(const std::string& id);
std::string fullMarkFileName(const std::string& id);
// The id of the image whose entry, or whose mark, the file name is; none for any other file of
// the folder (a temporary file being written is one).
std::optional<std::string> idOfEntry(const std::string& fileName);
std::optional<std::string> idOfFullMark(const std::string& fileName);

// One entry. Holds no secret: the service keeps the key. An entry without an image path is none.
struct Entry {
    std::string imagePath;         // resolved path of the image folder
    int daemonPid = 0;             // the disk service, which holds the image for as long as it
    std::uint64_t daemonStart = 0; // runs; the start time tells it from a reused pid (ProcessIdentity.h)
    std::string mountPoint;        // where the volume's file system is mounted
    std::string diskFolder;        // private FUSE folder with the decrypted disk
    std::string volumeName;        // the name the volume is mounted under
    std::string device;            // the loop device, /dev/loopN
    std::string deviceObject;      // its udisks object, when udisks set it up
    bool hidden = false;
};

// An entry as its file holds it, and back.
std::string encode(const Entry& entry);
Entry decode(const std::string& text);

// Escapes the characters XML gives a meaning to, and nothing else: the registry keeps paths as
// they are.
std::string escapeMarkup(const std::string& text);

} // namespace larkhold::diskimage::registry
