/*
 * Creates, opens and unlocks the bundle folder of a disk image, and reads and writes the small
 * sealed files that describe its bands. `open()` accepts a folder only when its Info.plist names
 * this bundle type with the expected band and sector sizes. `unlock()` derives a wrapping key from
 * the password with Argon2id and opens the GCM box that holds the master key. The volume name is
 * kept in two sealed copies that repair each other. The band record, the kept list and the volume
 * identity share `openSealed`/`writeSealed`, little-endian integers and one band bitmap. Each kind
 * of file has its own associated data, so one kind never opens as another.
 */
#include "bandstore/Bundle.h"

#include "Argon2id.h"
#include "Crypto.h"
#include "base/Util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace larkhold::diskimage {

namespace {

// Key file: magic ‖ iterations ‖ memoryKiB ‖ lanes (little-endian u32) ‖ salt ‖ GCM box of the
// master key. Everything before the box is the box's associated data, so parameters or salt
// that were altered make the password fail instead of deriving a different key silently.
constexpr char kKeyMagic[8] = {'L', 'H', 'V', 'K', 'E', 'Y', 0, 1};
constexpr std::size_t kSaltSize = 32;
// 8 bytes of magic, 12 bytes for the three u32 parameters, then a 32-byte salt: the header is 52
// bytes, and the sealed master key starts there.
constexpr std::size_t kKeyHeaderSize = sizeof kKeyMagic + 12 + kSaltSize;
constexpr std::size_t kKeyFileSize = kKeyHeaderSize + crypto::kGcmOverhead + kMasterKeySize;
// The associated data differs for each sealed file, so a file put in another's place fails to open
// instead of being read as the wrong kind. The two record versions are told apart only by this
// string.
constexpr char kNameAad[] = "larkhold volume name v1";
constexpr char kRecordAad[] = "larkhold band record v1";
constexpr char kNumberedRecordAad[] = "larkhold band record v2";
constexpr char kIdentityAad[] = "larkhold volume identity v1";
constexpr char kKeptListAad[] = "larkhold kept bands v1";

std::string keyPath(const std::string& bundle) {
    return bundle + "/key";
}
std::string namePath(const std::string& bundle) {
    return bundle + "/volume";
}
std::string nameCopyPath(const std::string& bundle) {
    return bundle + "/volume-copy";
}
std::string infoPath(const std::string& bundle) {
    return bundle + "/Info.plist";
}

// Little-endian: 0x01020304 is stored as 04 03 02 01.
void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::uint32_t getU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Checked before any hashing, so a key file with altered parameters cannot make unlock() run an
// unbounded Argon2id. The last term keeps Argon2's rule of at least 8 KiB of memory per lane.
bool withinBounds(const KdfParams& k) {
    return k.iterations >= kMinKdf.iterations && k.iterations <= kMaxKdf.iterations &&
           k.memoryKiB >= kMinKdf.memoryKiB && k.memoryKiB <= kMaxKdf.memoryKiB && k.lanes >= kMinKdf.lanes &&
           k.lanes <= kMaxKdf.lanes && k.memoryKiB >= 8 * k.lanes;
}

SecureBytes deriveWrappingKey(ByteView password, ByteView salt, const KdfParams& kdf) {
    return Argon2id::hash(password, salt, {}, {}, kdf.iterations, kdf.memoryKiB, kdf.lanes, crypto::kKeySize);
}

// Layout: magic at 0, iterations at 8, memory at 12, lanes at 16, salt at 20, box at 52. The salt
// is drawn fresh on every sealing, so each rewrap also changes the salt.
std::vector<std::uint8_t> sealKey(const MasterKey& key, ByteView password, const KdfParams& kdf) {
    std::vector<std::uint8_t> file(kKeyFileSize);
    std::memcpy(file.data(), kKeyMagic, sizeof kKeyMagic);
    putU32(file.data() + 8, kdf.iterations);
    putU32(file.data() + 12, kdf.memoryKiB);
    putU32(file.data() + 16, kdf.lanes);
    crypto::randomFill(std::span(file).subspan(20, kSaltSize));
    SecureBytes wrapping = deriveWrappingKey(password, ByteView(file).subspan(20, kSaltSize), kdf);
    crypto::aesGcmSeal(wrapping, key.bytes(), ByteView(file).first(kKeyHeaderSize),
                       std::span(file).subspan(kKeyHeaderSize));
    return file;
}

// Pulls the integer that follows <key>name</key> out of our own property list.
std::optional<std::uint64_t> plistInteger(const std::string& text, const std::string& name) {
    // A plain text search rather than an XML parse: it finds the key, skips whitespace and expects
    // <integer> right after it.
    auto key = text.find("<key>" + name + "</key>");
    if (key == std::string::npos) {
        return std::nullopt;
    }
    // 11 is the length of "<key>" plus "</key>", so the search starts just past the closing tag.
    auto open = text.find_first_not_of(" \t\r\n", key + name.size() + 11);
    if (open == std::string::npos || text.compare(open, 9, "<integer>") != 0) {
        return std::nullopt;
    }
    auto start = open + 9;
    auto end = text.find("</integer>", start);
    // Rejects an empty integer and anything longer than 20 digits, the most a u64 can have.
    if (end == std::string::npos || end == start || end - start > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (auto i = start; i < end; ++i) {
        // The bound is tested before multiplying, so no digit can make the value wrap. Any value
        // that could overflow is refused rather than parsed.
        if (text[i] < '0' || text[i] > '9' || value > (UINT64_MAX - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return value;
}

// One copy of the sealed volume name, or nullopt when it is missing or damaged.
std::optional<std::string> openName(const std::string& path, const MasterKey& key) {
    try {
        auto box = readFile(path);
        // A box must carry at least one byte of name and at most kMaxVolumeNameBytes; a file of
        // any other size counts as damaged without trying to open it.
        if (box.size() <= crypto::kGcmOverhead || box.size() > crypto::kGcmOverhead + kMaxVolumeNameBytes) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> plain(box.size() - crypto::kGcmOverhead);
        if (!crypto::aesGcmOpen(key.nameKey(), box, asBytes(kNameAad), plain)) {
            return std::nullopt;
        }
        std::string name(plain.begin(), plain.end());
        // A name that opens but fails validVolumeName is treated like a damaged copy, so
        // volumeName() falls back to the other copy.
        return Bundle::validVolumeName(name) ? std::optional(name) : std::nullopt;
    } catch (const ToolError&) {
        return std::nullopt;
    }
}

// Writes the good copy of the name over the other one; a failure leaves the vault as usable as
// it was, so it is not reported.
void copyName(const std::string& from, const std::string& to) {
    try {
        writeFileAtomically(to, readFile(from));
    } catch (const ToolError&) {
    }
}

} // namespace

MasterKey MasterKey::generate() {
    // XTS is only secure with two different halves (and OpenSSL refuses equal ones), so a draw
    // with equal halves, however unlikely, is drawn again rather than left to fail every write.
    for (;;) {
        MasterKey key(crypto::randomBytes(kMasterKeySize));
        ByteView xts = key.xtsKey();
        if (!crypto::equalConstantTime(xts.first(kXtsKeySize / 2), xts.last(kXtsKeySize / 2))) {
            return key;
        }
    }
}

// open() reads back size, band-size and sector-size from this text and looks for the bundle type
// string, so these keys and that string must stay as written here.
std::string Bundle::infoPlist(std::uint64_t sizeBytes) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>band-size</key>\n\t<integer>" +
           std::to_string(kBandSize) +
           "</integer>\n"
           "\t<key>cipher</key>\n\t<string>aes-256-xts</string>\n"
           "\t<key>diskimage-bundle-type</key>\n\t<string>org.larkhold.sparsebundle</string>\n"
           "\t<key>sector-size</key>\n\t<integer>" +
           std::to_string(kSectorSize) +
           "</integer>\n"
           "\t<key>size</key>\n\t<integer>" +
           std::to_string(sizeBytes) +
           "</integer>\n"
           "\t<key>version</key>\n\t<integer>1</integer>\n"
           "</dict>\n</plist>\n";
}

bool Bundle::validVolumeName(const std::string& name) {
    // A slash is kept in the name; only the mount point's folder spells it differently. Control
    // characters are not: the mount point appears in the property lists the application parses,
    // where XML does not allow them, and one bad name would hide every attached volume.
    return !name.empty() && name.size() <= kMaxVolumeNameBytes && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
           });
}

bool Bundle::acceptableNewVolumeName(const std::string& name) {
    // Stricter than validVolumeName: it also refuses a leading dot and invalid UTF-8. volumeName()
    // uses it for the name it builds from the folder.
    return validVolumeName(name) && name[0] != '.' && validUtf8(name);
}

// Checks run from cheapest to most specific: the folder exists, Info.plist parses, then the layout
// matches the constants this code was built for.
Bundle Bundle::open(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throwErrno(path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        throw ToolError(path + ": not a disk image");
    }
    auto bytes = readFile(infoPath(path));
    std::string text(bytes.begin(), bytes.end());
    auto size = plistInteger(text, "size");
    auto band = plistInteger(text, "band-size");
    auto sector = plistInteger(text, "sector-size");
    if (!size || !band || !sector || text.find("org.larkhold.sparsebundle") == std::string::npos) {
        throw ToolError(path + ": not a disk image (Info.plist is not recognised)");
    }
    if (*band != kBandSize || *sector != kSectorSize || *size < kMinimumSize || *size > kMaximumSize ||
        *size % kSectorSize != 0) {
        throw ToolError(path + ": unsupported disk image layout");
    }
    Bundle b;
    b.path_ = path;
    b.sizeBytes_ = *size;
    struct stat any {};
    // The image counts as keeping a record when any of the record, the name copy or the identity
    // exists. lstat also counts a dangling link as present.
    b.keepsBandRecord_ = ::lstat(b.bandRecordPath().c_str(), &any) == 0 ||
                         ::lstat(nameCopyPath(path).c_str(), &any) == 0 || ::lstat(b.identityPath().c_str(), &any) == 0;
    return b;
}

// mkdir fails with EEXIST when bands/ already exists, so an existing image is never initialised
// over. Info.plist is written last, so open() refuses a bundle whose setup was interrupted. The
// record and the identity both start at number 0.
Bundle Bundle::initialise(const std::string& path, std::uint64_t sizeBytes, const std::string& volumeName,
                          ByteView password, const MasterKey& key, KdfParams kdf, const FileSystemId& fileSystemId) {
    Bundle b;
    b.path_ = path;
    b.sizeBytes_ = sizeBytes;
    if (::mkdir(b.bandsPath().c_str(), 0700) != 0) {
        throwErrno(b.bandsPath(), errno);
    }
    writeBandRecord(b.bandRecordPath(), key.nameKey(), {}, 0);
    writeVolumeIdentity(b.identityPath(), key.nameKey(), {fileSystemId, 0});
    writeFileAtomically(keyPath(path), sealKey(key, password, kdf));
    b.setVolumeName(key, volumeName);
    std::string info = infoPlist(sizeBytes);
    writeFileAtomically(infoPath(path), asBytes(info));
    return b;
}

MasterKey Bundle::unlock(ByteView password) const {
    auto file = readFile(keyPath(path_));
    // The size and magic are checked first, so a truncated or foreign file is reported as damaged
    // rather than as a wrong password.
    if (file.size() != kKeyFileSize || std::memcmp(file.data(), kKeyMagic, sizeof kKeyMagic) != 0) {
        throw ToolError(keyPath(path_) + ": the key file is damaged");
    }
    KdfParams kdf{getU32(file.data() + 8), getU32(file.data() + 12), getU32(file.data() + 16)};
    if (!withinBounds(kdf)) {
        throw ToolError(keyPath(path_) + ": the key file asks for unsupported password-hash parameters");
    }
    SecureBytes wrapping = deriveWrappingKey(password, ByteView(file).subspan(20, kSaltSize), kdf);
    SecureBytes master(kMasterKeySize);
    // The header is the associated data, so a wrong password and an altered header both end here
    // as AuthenticationError.
    if (!crypto::aesGcmOpen(wrapping, ByteView(file).subspan(kKeyHeaderSize), ByteView(file).first(kKeyHeaderSize),
                            master)) {
        throw AuthenticationError();
    }
    return MasterKey(std::move(master));
}

// Always seals with kDefaultKdf, so a password change also moves an old key file onto the default
// parameters.
void Bundle::rewrap(const MasterKey& key, ByteView newPassword) const {
    writeFileAtomically(keyPath(path_), sealKey(key, newPassword, kDefaultKdf));
}

std::string Bundle::volumeName(const MasterKey& key) const {
    const auto first = openName(namePath(path_), key);
    const auto second = openName(nameCopyPath(path_), key);
    // True when the copy is missing or differs: the primary wins and overwrites it. When only the
    // copy opens, it restores the primary. A failed copy is ignored.
    if (first && second != first) {
        copyName(namePath(path_), nameCopyPath(path_)); // also gives images of earlier tools their copy
    } else if (second && !first) {
        copyName(nameCopyPath(path_), namePath(path_));
    }
    if (first || second) {
        return first ? *first : *second;
    }
    // Neither copy opens: the folder's name without its extension ("Work" for Work.sparsebundle).
    // It is not stored, so a copy that comes back (a sync that had not finished) wins again.
    std::string name = baseName(path_);
    // With dot > 0, a name like ".x" keeps its dot; acceptableNewVolumeName then rejects it and
    // "Untitled" is used.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return acceptableNewVolumeName(name) ? name : std::string("Untitled");
}

void Bundle::setVolumeName(const MasterKey& key, const std::string& name) const {
    if (!validVolumeName(name)) {
        throw ToolError("invalid volume name");
    }
    // The primary is written first. If the copy's write is interrupted, the next volumeName() sees
    // the two differ and lets the new primary win.
    std::vector<std::uint8_t> box(name.size() + crypto::kGcmOverhead);
    crypto::aesGcmSeal(key.nameKey(), asBytes(name), asBytes(kNameAad), box);
    writeFileAtomically(namePath(path_), box);
    writeFileAtomically(nameCopyPath(path_), box);
}

void Bundle::setSize(std::uint64_t sizeBytes) {
    std::string info = infoPlist(sizeBytes);
    // The member changes only after the file is written, so a throw leaves sizeBytes_ matching the
    // Info.plist on disk.
    writeFileAtomically(infoPath(path_), asBytes(info));
    sizeBytes_ = sizeBytes;
}

namespace {

void putU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Reads from the highest byte down, undoing putU64.
std::uint64_t getU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

// The plaintext of a sealed file, or nullopt when it is missing, too short or does not open.
std::optional<std::vector<std::uint8_t>> openSealed(const std::string& path, ByteView key, const char* aad,
                                                    std::size_t least) {
    std::vector<std::uint8_t> box;
    try {
        box = readFile(path);
    } catch (const ToolError&) {
        return std::nullopt;
    }
    if (box.size() < crypto::kGcmOverhead + least) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> plain(box.size() - crypto::kGcmOverhead);
    if (!crypto::aesGcmOpen(key, box, asBytes(aad), plain)) {
        return std::nullopt;
    }
    return plain;
}

void writeSealed(const std::string& path, ByteView key, const char* aad, ByteView plain) {
    std::vector<std::uint8_t> box(plain.size() + crypto::kGcmOverhead);
    crypto::aesGcmSeal(key, plain, asBytes(aad), box);
    writeFileAtomically(path, box);
}

} // namespace

// Plaintext: the record's number (numbered records only), then an 8-byte count of bands, so that
// an empty record still has content, then one bit per band, band 0 in the lowest bit of the first
// byte. The two kinds are told apart by their associated data.
namespace {

// A set of band indices from `at` on: their count, then one bit for each.
std::optional<std::set<std::uint64_t>> decodeBands(const std::vector<std::uint8_t>& plain, std::size_t at) {
    // Callers pass a `least` that covers at + 8, so the count is always within the plaintext.
    const std::uint64_t count = getU64(plain.data() + at);
    at += 8;
    // The count must fit in the bytes left and stay within the most bands a disk of kMaximumSize
    // can have. For example, count 10 needs 2 bitmap bytes.
    if (count > (plain.size() - at) * 8 || count > kMaximumSize / kBandSize) {
        return std::nullopt;
    }
    std::set<std::uint64_t> bands;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Bits past count in the last byte are ignored.
        if (plain[at + i / 8] >> (i % 8) & 1) {
            bands.insert(i);
        }
    }
    return bands;
}

void encodeBands(std::vector<std::uint8_t>& plain, const std::set<std::uint64_t>& bands) {
    // The count is the highest index plus one, not the number of bands. For {0, 3, 9} it is 10,
    // and the bitmap is 0x09 then 0x02.
    const std::uint64_t count = bands.empty() ? 0 : *bands.rbegin() + 1;
    const std::size_t at = plain.size();
    plain.resize(at + 8 + (count + 7) / 8, 0);
    putU64(plain.data() + at, count);
    for (std::uint64_t index : bands) {
        plain[at + 8 + index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
    }
}

} // namespace

std::optional<BandRecord> readBandRecord(const std::string& path, ByteView key) {
    BandRecord record;
    // The numbered form needs 16 bytes (number and count) and is tried first. The older form needs
    // only the count, and its number is not read from the file.
    auto plain = openSealed(path, key, kNumberedRecordAad, 16);
    std::size_t at = 0;
    if (plain) {
        record.number = getU64(plain->data());
        at = 8;
    } else if (!(plain = openSealed(path, key, kRecordAad, 8))) {
        return std::nullopt;
    }
    auto bands = decodeBands(*plain, at);
    if (!bands) {
        return std::nullopt;
    }
    record.bands = std::move(*bands);
    return record;
}

void writeBandRecord(const std::string& path, ByteView key, const std::set<std::uint64_t>& bands,
                     std::uint64_t number) {
    // The numbered form is always written, so a record of the older form becomes numbered on its
    // next write.
    std::vector<std::uint8_t> plain(8, 0);
    putU64(plain.data(), number);
    encodeBands(plain, bands);
    writeSealed(path, key, kNumberedRecordAad, plain);
}

// Plaintext: the record number, the session, then the bands.
std::optional<KeptList> readKeptList(const std::string& path, ByteView key) {
    // The record number and the session come before the bitmap, so the bands start at this offset.
    constexpr std::size_t head = 8 + sizeof(SessionId);
    auto plain = openSealed(path, key, kKeptListAad, head + 8);
    if (!plain) {
        return std::nullopt;
    }
    KeptList list;
    list.recordNumber = getU64(plain->data());
    std::memcpy(list.session.data(), plain->data() + 8, list.session.size());
    auto bands = decodeBands(*plain, head);
    if (!bands) {
        return std::nullopt;
    }
    list.bands = std::move(*bands);
    return list;
}

void writeKeptList(const std::string& path, ByteView key, const KeptList& list) {
    std::vector<std::uint8_t> plain(8 + sizeof(SessionId), 0);
    putU64(plain.data(), list.recordNumber);
    std::memcpy(plain.data() + 8, list.session.data(), list.session.size());
    encodeBands(plain, list.bands);
    writeSealed(path, key, kKeptListAad, plain);
}

// Plaintext: the file system's UUID, then the number of the latest band record.
std::optional<VolumeIdentity> readVolumeIdentity(const std::string& path, ByteView key) {
    auto plain = openSealed(path, key, kIdentityAad, 24);
    // Exactly 24 bytes, with the record number at byte 16 after the UUID; any other length counts
    // as not opening.
    if (!plain || plain->size() != 24) {
        return std::nullopt;
    }
    VolumeIdentity identity;
    std::memcpy(identity.fileSystem.data(), plain->data(), identity.fileSystem.size());
    identity.recordNumber = getU64(plain->data() + 16);
    return identity;
}

void writeVolumeIdentity(const std::string& path, ByteView key, const VolumeIdentity& identity) {
    std::array<std::uint8_t, 24> plain{};
    std::memcpy(plain.data(), identity.fileSystem.data(), identity.fileSystem.size());
    putU64(plain.data() + 16, identity.recordNumber);
    writeSealed(path, key, kIdentityAad, plain);
}

// An all-zero UUID is how the identity says no file system is recorded yet.
bool knownFileSystem(const FileSystemId& id) {
    return std::any_of(id.begin(), id.end(), [](std::uint8_t b) { return b != 0; });
}

std::string fileSystemIdText(const FileSystemId& id) {
    std::string text = hex(id);
    // Dashes go in from the back, so earlier positions do not shift: 32 hex digits become the
    // 8-4-4-4-12 UUID form.
    for (std::size_t at : {20u, 16u, 12u, 8u}) {
        text.insert(at, "-");
    }
    return text;
}

std::string bandFileName(std::uint64_t index) {
    char name[24];
    // Lowercase hex without leading zeros: band 255 is "ff".
    std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(index));
    return name;
}

std::uint64_t parseSizeArgument(const std::string& text) {
    // At least one digit plus the unit letter, and no more than 20 characters.
    if (text.size() < 2 || text.size() > 20) {
        throw ToolError("invalid size \"" + text + "\"");
    }
    // k, m, g, t: 1024 to the power of 1, 2, 3, 4.
    const auto power =
        std::string_view("kmgt").find(static_cast<char>(std::tolower(static_cast<unsigned char>(text.back()))));
    if (power == std::string_view::npos) {
        throw ToolError("invalid size \"" + text + "\"");
    }
    // For example, "10g" gives power 2, so the unit is 1 << 30 and the value is 10 GiB.
    const std::uint64_t unit = 1ull << (10 * (power + 1));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        // The bound is tested before each multiplication, and again after the last digit, so value
        // * unit never exceeds kMaximumSize.
        if (text[i] < '0' || text[i] > '9' || value > (kMaximumSize / unit)) {
            throw ToolError("invalid size \"" + text + "\"");
        }
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (value > kMaximumSize / unit) {
        throw ToolError("invalid size \"" + text + "\"");
    }
    return value * unit;
}

} // namespace larkhold::diskimage
