/*
 * Turns a registry entry into a small plist file and back, finds the per-user state folder, and
 * maps between image ids and the names of entry and full-mark files. decode finds each value by
 * searching the text for its key rather than parsing XML, so it only reads the layout that encode
 * writes. escapeMarkup and unescape form the pair used for string values.
 */
#include "base/Registry.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace larkhold::diskimage::registry {

namespace {

// Turns the four named entities back into their characters. An '&' with no ';' after it, or with
// an unknown entity, is kept as written and scanning resumes at the next character: "a&amp;b"
// gives "a&b", while "a&x;b" stays "a&x;b".
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        auto end = text.find(';', i);
        std::string entity = text.substr(i + 1, end == std::string::npos ? 0 : end - i - 1);
        if (entity == "amp") {
            out.push_back('&');
        } else if (entity == "lt") {
            out.push_back('<');
        } else if (entity == "gt") {
            out.push_back('>');
        } else if (entity == "quot") {
            out.push_back('"');
        } else {
            out.push_back('&');
            continue;
        }
        // Jumps to the ';' so that the loop's increment moves past it.
        i = end;
    }
    return out;
}

// The value after <key>key</key>, unescaped.
std::string value(const std::string& text, const std::string& key) {
    // The closing tag is part of the search, so "device" does not match the "device-object" key.
    auto k = text.find("<key>" + key + "</key>");
    if (k == std::string::npos) {
        return {};
    }
    // The 11 is the length of "<key>" plus "</key>", so the search starts after the key's closing
    // tag. From there it takes the next element's '>' and the text up to the next "</". For
    // example, "<key>device</key>\n\t<string>/dev/loop3</string>" gives "/dev/loop3", and an empty
    // element gives "".
    auto open = text.find('>', text.find('<', k + key.size() + 11));
    auto close = text.find("</", open);
    if (open == std::string::npos || close == std::string::npos) {
        return {};
    }
    return unescape(text.substr(open + 1, close - open - 1));
}

} // namespace

bool privateFolder(const std::string& path) {
    struct stat st {};
    // lstat refuses a symlink to a folder, and a zero in the 077 bits means that neither group nor
    // others have any access.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::string stateFolderPath() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && privateFolder(xdg)) {
        return std::string(xdg) + "/larkhold";
    }
    const std::string run = "/run/user/" + std::to_string(::getuid());
    if (privateFolder(run)) {
        return run + "/larkhold";
    }
    return "/tmp/larkhold-" + std::to_string(::getuid());
}

std::string registryFolderIn(const std::string& stateFolder) {
    return stateFolder + "/attached";
}

std::string entryFileName(const std::string& id) {
    return id + ".plist";
}

std::string fullMarkFileName(const std::string& id) {
    return id + ".full";
}

namespace {

// Needs at least one character before the suffix and refuses names that start with a dot:
// "abc.plist" gives "abc", while ".plist" and ".abc.plist" give none.
std::optional<std::string> idBefore(const std::string& fileName, const std::string& suffix) {
    if (fileName.size() <= suffix.size() || fileName[0] == '.' ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    return fileName.substr(0, fileName.size() - suffix.size());
}

} // namespace

std::optional<std::string> idOfEntry(const std::string& fileName) {
    return idBefore(fileName, ".plist");
}

std::optional<std::string> idOfFullMark(const std::string& fileName) {
    return idBefore(fileName, ".full");
}

std::string encode(const Entry& entry) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>image-path</key>\n\t<string>" +
           escapeMarkup(entry.imagePath) + "</string>\n\t<key>daemon-pid</key>\n\t<integer>" +
           std::to_string(entry.daemonPid) + "</integer>\n\t<key>daemon-start</key>\n\t<integer>" +
           std::to_string(entry.daemonStart) + "</integer>\n\t<key>mount-point</key>\n\t<string>" +
           escapeMarkup(entry.mountPoint) + "</string>\n\t<key>disk-folder</key>\n\t<string>" +
           escapeMarkup(entry.diskFolder) + "</string>\n\t<key>volume-name</key>\n\t<string>" +
           escapeMarkup(entry.volumeName) + "</string>\n\t<key>device</key>\n\t<string>" + escapeMarkup(entry.device) +
           "</string>\n\t<key>device-object</key>\n\t<string>" + escapeMarkup(entry.deviceObject) +
           "</string>\n\t<key>hidden</key>\n\t" + (entry.hidden ? "<true/>" : "<false/>") + "\n</dict>\n</plist>\n";
}

Entry decode(const std::string& text) {
    Entry a;
    a.imagePath = value(text, "image-path");
    // A missing or malformed number decodes as 0 for both the pid and the start time.
    a.daemonPid = std::atoi(value(text, "daemon-pid").c_str());
    a.daemonStart = std::strtoull(value(text, "daemon-start").c_str(), nullptr, 10);
    a.mountPoint = value(text, "mount-point");
    a.diskFolder = value(text, "disk-folder");
    a.volumeName = value(text, "volume-name");
    a.device = value(text, "device");
    a.deviceObject = value(text, "device-object");
    // Matches only the exact newline-and-tab layout that encode writes; any other spelling reads
    // as not hidden.
    a.hidden = text.find("<key>hidden</key>\n\t<true/>") != std::string::npos;
    return a;
}

std::string escapeMarkup(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace larkhold::diskimage::registry
