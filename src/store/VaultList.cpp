#include "VaultList.h"

#include "AtomicFile.h"
#include "CloudExclusion.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QUtf8StringView>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace larkhold {

namespace {

constexpr qsizetype kRecordsPerLane = 1000;
constexpr qsizetype kMostLanes = 4;

bool existsOrDangles(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The list says where every vault lives and holds the password hints; a folder we create for it is the
// owner's alone. A folder that already exists keeps the permissions its owner gave it.
void createOwnerOnlyFolder(const QString& folder) {
    if (!existsOrDangles(folder) && QDir().mkpath(folder))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::array<qint64, 7> stampOf(const struct stat& st) {
    return {qint64(st.st_dev),          qint64(st.st_ino),         qint64(st.st_size),        qint64(st.st_mtim.tv_sec),
            qint64(st.st_mtim.tv_nsec), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
}

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the elements of a text's top-level array lie, found without parsing them.
struct ArrayElements {
    qsizetype open = 0;            // the '['
    qsizetype close = 0;           // its ']'
    std::vector<qsizetype> commas; // those between the array's own elements

    qsizetype count() const { return qsizetype(commas.size()) + 1; }
    // Elements [first, end) as an array of their own.
    QByteArray stretch(const QByteArray& data, qsizetype first, qsizetype end) const {
        const qsizetype from = first == 0 ? open + 1 : commas[std::size_t(first - 1)] + 1;
        const qsizetype to = end == count() ? close : commas[std::size_t(end - 1)];
        QByteArray part;
        part.reserve(to - from + 2);
        part.append('[').append(data.constData() + from, to - from).append(']');
        return part;
    }
};

// Nothing unless the text is an array of at least one element and nothing but white space around it. Whether
// the elements are well formed is left to their parse; only the strings are followed, for the brackets and
// commas inside them.
std::optional<ArrayElements> arrayElements(const QByteArray& data) {
    const char* const text = data.constData();
    const qsizetype size = data.size();
    qsizetype i = 0;
    while (i < size && isJsonSpace(text[i]))
        ++i;
    if (i == size || text[i] != '[')
        return std::nullopt;
    ArrayElements found;
    found.open = i;
    qsizetype depth = 0;
    for (; i < size; ++i) {
        const char c = text[i];
        if (c == '"') {
            // The closing quote is the first one behind an even number of backslashes.
            for (;;) {
                const void* quote = std::memchr(text + i + 1, '"', std::size_t(size - i - 1));
                if (!quote)
                    return std::nullopt;
                i = static_cast<const char*>(quote) - text;
                qsizetype backslashes = 0;
                while (text[i - 1 - backslashes] == '\\')
                    ++backslashes;
                if (backslashes % 2 == 0)
                    break;
            }
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0)
                break;
        } else if (c == ',' && depth == 1) {
            found.commas.push_back(i);
        }
    }
    if (i == size)
        return std::nullopt;
    found.close = i;
    bool empty = true;
    for (qsizetype j = found.open + 1; j < found.close && empty; ++j)
        empty = isJsonSpace(text[j]);
    for (qsizetype j = found.close + 1; j < size; ++j) {
        if (!isJsonSpace(text[j]))
            return std::nullopt;
    }
    if (empty)
        return std::nullopt;
    return found;
}

// Records for elements [from, to) of `array` into `records`, the first numbered `number`; stops at the first
// bad one and gives its number and why, or no number (the largest) when all were good.
std::pair<qsizetype, QString> makeRecords(const QJsonArray& array, qsizetype from, qsizetype to, Vault* records,
                                          qsizetype number) {
    for (qsizetype i = from; i < to; ++i) {
        QString why;
        auto v = Vault::fromJson(array.at(i), &why);
        if (!v)
            return {number + (i - from), why};
        records[i - from] = std::move(*v);
    }
    return {std::numeric_limits<qsizetype>::max(), QString()};
}

// The list as this program writes it, read straight into records: an array of flat objects whose values are
// strings, numbers, true, false or null, each record as Vault::fromJson would make it. Half a list's start went
// into the JSON document between the text and the records. Nothing for anything else (a nested value, a key
// given twice, a number not read here exactly as the JSON reader reads it, a record that fails): the general
// reader then decides, and says what is wrong.
class PlainListReader {
public:
    explicit PlainListReader(const QByteArray& data) : at_(data.constData()), end_(data.constData() + data.size()) {}

    std::optional<QList<Vault>> read() {
        QList<Vault> vaults;
        skipSpace();
        if (!take('['))
            return std::nullopt;
        skipSpace();
        if (!take(']')) {
            do {
                skipSpace();
                std::optional<Vault> vault = record();
                if (!vault)
                    return std::nullopt;
                vaults.append(std::move(*vault));
                skipSpace();
            } while (take(','));
            if (!take(']'))
                return std::nullopt;
        }
        skipSpace();
        if (at_ != end_)
            return std::nullopt;
        return vaults;
    }

private:
    enum class Type { absent, null, boolean, whole, real, string };
    struct Value {
        Type type = Type::absent;
        bool flag = false;
        qint64 whole = 0;
        double real = 0;
        QString text;
        // Whether it is there for Vault::fromJson, to which null counts as absent.
        bool present() const { return type != Type::absent && type != Type::null; }
        bool number() const { return type == Type::whole || type == Type::real; }
        double asDouble() const { return type == Type::whole ? double(whole) : real; }
    };
    enum Key {
        id,
        kind,
        name,
        bundlePath,
        maxSizeMB,
        maxSizeGB,
        createdAt,
        excludedFromCloud,
        requireTouchID,
        openInFinderAfterUnlock,
        autoOpenAtLaunch,
        lastOpenedAt,
        passwordHint,
        keyCount,
        unknownKey
    };

    static Key keyFor(std::string_view key) {
        static constexpr std::array<std::string_view, keyCount> names{"id",
                                                                      "kind",
                                                                      "name",
                                                                      "bundlePath",
                                                                      "maxSizeMB",
                                                                      "maxSizeGB",
                                                                      "createdAt",
                                                                      "excludedFromCloud",
                                                                      "requireTouchID",
                                                                      "openInFinderAfterUnlock",
                                                                      "autoOpenAtLaunch",
                                                                      "lastOpenedAt",
                                                                      "passwordHint"};
        for (int k = 0; k < keyCount; ++k) {
            if (names[std::size_t(k)] == key)
                return Key(k);
        }
        return unknownKey;
    }

    bool take(char c) {
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }
    bool takeWord(std::string_view word) {
        if (std::size_t(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }
    void skipSpace() {
        while (at_ != end_ && isJsonSpace(*at_))
            ++at_;
    }

    std::optional<Vault> record() {
        std::array<Value, keyCount> values;
        if (!take('{'))
            return std::nullopt;
        skipSpace();
        if (!take('}')) {
            do {
                skipSpace();
                std::string_view keyText;
                if (!plainKey(keyText))
                    return std::nullopt;
                skipSpace();
                if (!take(':'))
                    return std::nullopt;
                skipSpace();
                const Key key = keyFor(keyText);
                Value ignored;
                Value& value = key == unknownKey ? ignored : values[std::size_t(key)];
                if (value.type != Type::absent || !scalar(value))
                    return std::nullopt;
                skipSpace();
            } while (take(','));
            if (!take('}'))
                return std::nullopt;
        }
        return vaultFrom(values);
    }

    // A key of plain ASCII, without escapes: every key this program writes.
    bool plainKey(std::string_view& key) {
        if (!take('"'))
            return false;
        const char* const start = at_;
        while (at_ != end_ && *at_ != '"') {
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20 || c >= 0x80 || c == '\\')
                return false;
            ++at_;
        }
        if (at_ == end_)
            return false;
        key = std::string_view(start, std::size_t(at_ - start));
        ++at_;
        return true;
    }

    bool scalar(Value& value) {
        if (at_ == end_)
            return false;
        switch (*at_) {
        case '"':
            value.type = Type::string;
            return string(value.text);
        case 't':
            value.type = Type::boolean;
            value.flag = true;
            return takeWord("true");
        case 'f':
            value.type = Type::boolean;
            return takeWord("false");
        case 'n':
            value.type = Type::null;
            return takeWord("null");
        default:
            return number(value);
        }
    }

    // JSON's number grammar. A whole number is one the JSON reader keeps as a 64-bit integer; one outside that
    // range, and minus zero, are left to it.
    bool number(Value& value) {
        const char* const start = at_;
        take('-');
        const char* const digits = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
            ++at_;
        if (at_ == digits || (*digits == '0' && at_ - digits > 1))
            return false;
        bool whole = true;
        if (take('.')) {
            whole = false;
            const char* const fraction = at_;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
                ++at_;
            if (at_ == fraction)
                return false;
        }
        if (take('e') || take('E')) {
            whole = false;
            if (!take('+'))
                take('-');
            const char* const exponent = at_;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
                ++at_;
            if (at_ == exponent)
                return false;
        }
        if (whole) {
            if (*start == '-' && *digits == '0')
                return false;
            value.type = Type::whole;
            const auto [end, error] = std::from_chars(start, at_, value.whole);
            return error == std::errc() && end == at_;
        }
        value.type = Type::real;
        const auto [end, error] = std::from_chars(start, at_, value.real);
        return error == std::errc() && end == at_ && std::isfinite(value.real);
    }

    // Up to the next quote or backslash, as UTF-8; false on a control character or the end of the text.
    bool plainRun(QString& text) {
        const char* const start = at_;
        bool high = false;
        while (at_ != end_ && *at_ != '"' && *at_ != '\\') {
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20)
                return false;
            high = high || c >= 0x80;
            ++at_;
        }
        return at_ != end_ && utf8(start, at_, high, text);
    }

    bool string(QString& text) {
        ++at_;
        if (!plainRun(text))
            return false;
        while (*at_ == '\\') {
            QString more;
            if (!escape(text) || !plainRun(more))
                return false;
            text += more;
        }
        ++at_;
        return true;
    }

    static bool utf8(const char* from, const char* to, bool high, QString& text) {
        const QByteArrayView bytes(from, to - from);
        if (high && !QUtf8StringView(bytes).isValidUtf8())
            return false;
        text = QString::fromUtf8(bytes);
        return true;
    }

    // One escape after the backslash at `at_`. Lone surrogates and U+0000 are left to the JSON reader.
    bool escape(QString& text) {
        ++at_;
        if (at_ == end_)
            return false;
        const char c = *at_++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            text += QLatin1Char(c);
            return true;
        case 'b':
            text += u'\b';
            return true;
        case 'f':
            text += u'\f';
            return true;
        case 'n':
            text += u'\n';
            return true;
        case 'r':
            text += u'\r';
            return true;
        case 't':
            text += u'\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        char16_t unit = 0;
        if (!hex4(unit) || unit == 0 || QChar::isLowSurrogate(unit))
            return false;
        if (QChar::isHighSurrogate(unit)) {
            char16_t low = 0;
            if (!takeWord("\\u") || !hex4(low) || !QChar::isLowSurrogate(low))
                return false;
            text += QChar(unit);
            text += QChar(low);
            return true;
        }
        text += QChar(unit);
        return true;
    }

    bool hex4(char16_t& unit) {
        if (end_ - at_ < 4)
            return false;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            int digit = 0;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            unit = char16_t(unit * 16 + digit);
        }
        return true;
    }

    // The record as Vault::fromJson makes it from the same values; nothing where it would fail.
    static std::optional<Vault> vaultFrom(std::array<Value, keyCount>& values) {
        const auto at = [&values](Key key) -> Value& { return values[std::size_t(key)]; };
        const auto isString = [&](Key key) { return at(key).type == Type::string; };
        const auto stringOrAbsent = [&](Key key) { return !at(key).present() || isString(key); };
        Vault v;
        if (!isString(id))
            return std::nullopt;
        const std::optional<QUuid> uuid = uuidFromString(at(id).text);
        if (!uuid)
            return std::nullopt;
        v.id = *uuid;
        if (at(kind).present()) {
            if (!isString(kind))
                return std::nullopt;
            const std::optional<VaultKind> known = vaultKindFromRawValue(at(kind).text);
            if (!known)
                return std::nullopt;
            v.kind = *known;
        }
        if (!isString(name) || !isString(bundlePath) || !stringOrAbsent(passwordHint))
            return std::nullopt;
        v.name = std::move(at(name).text);
        v.bundlePath = std::move(at(bundlePath).text);
        if (at(passwordHint).present())
            v.passwordHint = std::move(at(passwordHint).text);
        if (at(maxSizeMB).present()) {
            if (at(maxSizeMB).type != Type::whole)
                return std::nullopt;
            v.maxSizeMB = at(maxSizeMB).whole;
        } else {
            qint64 gb = 1;
            if (at(maxSizeGB).present()) {
                if (at(maxSizeGB).type != Type::whole)
                    return std::nullopt;
                gb = at(maxSizeGB).whole;
            }
            if (__builtin_mul_overflow(gb, qint64{1024}, &v.maxSizeMB))
                return std::nullopt;
        }
        if (!at(createdAt).number() || (at(lastOpenedAt).present() && !at(lastOpenedAt).number()))
            return std::nullopt;
        v.createdAt = Date::fromReferenceSeconds(at(createdAt).asDouble());
        if (at(lastOpenedAt).present())
            v.lastOpenedAt = Date::fromReferenceSeconds(at(lastOpenedAt).asDouble());
        for (const auto& [key, flag] :
             {std::pair{excludedFromCloud, &v.excludedFromCloud}, std::pair{requireTouchID, &v.requireTouchID},
              std::pair{openInFinderAfterUnlock, &v.openInFinderAfterUnlock},
              std::pair{autoOpenAtLaunch, &v.autoOpenAtLaunch}}) {
            if (!at(key).present())
                continue;
            if (at(key).type != Type::boolean)
                return std::nullopt;
            *flag = at(key).flag;
        }
        return v;
    }

    const char* at_;
    const char* const end_;
};

// `work` for each lane, the first on this thread; a lane that gets no thread runs here too.
void runLanes(qsizetype lanes, const std::function<void(qsizetype)>& work) {
    std::vector<std::jthread> others;
    std::vector<qsizetype> here{0};
    for (qsizetype lane = 1; lane < lanes; ++lane) {
        try {
            others.emplace_back(work, lane);
        } catch (const std::system_error&) {
            here.push_back(lane);
        }
    }
    for (const qsizetype lane : here)
        work(lane);
}

} // namespace

QString VaultList::defaultFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u'/' +
           QString::fromLatin1(kFolderName);
}

VaultList::VaultList(QString folder) : folder_(std::move(folder)) {}

QString VaultList::filePath() const {
    return folder_ + u'/' + QString::fromLatin1(kFileName);
}

void VaultList::adoptPredecessorFolder() const {
    if (existsOrDangles(folder_))
        return;
    const QString predecessor = QFileInfo(folder_).absoluteDir().filePath(QString::fromLatin1(kPredecessorFolderName));
    if (!QFileInfo(predecessor).isDir())
        return;
    try {
        noReplaceRename(predecessor, folder_);
    } catch (const FileMoveError&) {
        // Without the old folder we start afresh; the predecessor's files stay where they were.
    }
}

void VaultList::prepareFolder() const {
    adoptPredecessorFolder();
    createOwnerOnlyFolder(folder_);
}

VaultListReadAhead VaultList::readAhead(const QString& folder) {
    const QString path = VaultList(folder).filePath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    QFile file;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError || data.size() != st.st_size)
        return {};
    auto vaults = decode(data);
    if (!vaults)
        return {};
    return {path, stampOf(st), std::move(*vaults)};
}

VaultListLoad VaultList::load(const VaultListReadAhead* ahead) {
    prepareFolder();

    const QString path = filePath();
    // Read before the folder was ours: still good if no other writer has replaced or touched the file since.
    if (ahead && !ahead->path.isEmpty() && ahead->path == path) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && stampOf(st) == ahead->stamp)
            return {ahead->vaults, {}};
    }
    if (!existsOrDangles(path))
        return {};

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, setAside(QStringLiteral("it could not be opened: %1").arg(file.errorString()))};
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {{}, setAside(QStringLiteral("it could not be read: %1").arg(file.errorString()))};

    QString why;
    auto vaults = decode(data, &why);
    if (!vaults)
        return {{}, setAside(why)};
    return {std::move(*vaults), {}};
}

// The list is the only record of where the user's vaults are. Starting empty is the best we can
// do, but the next save must not destroy the file: it may hold a record that a later version
// or a careful hand can still recover.
QString VaultList::setAside(const QString& reason) {
    const QString path = filePath();
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString base = path + QStringLiteral(".unreadable-") + stamp;
    QString moveFailure;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString aside = attempt == 1 ? base : base + u'-' + QString::number(attempt);
        try {
            noReplaceRename(path, aside);
            return QStringLiteral("Larkhold could not read its list of vaults (%1), so the list starts empty. "
                                  "The old file was kept as “%2” in %3. Your vault files are untouched; add "
                                  "them to the list again.")
                .arg(reason, QFileInfo(aside).fileName(), folder_);
        } catch (const FileMoveError& e) {
            moveFailure = e.message();
            if (e.errorCode() != EEXIST)
                break;
        }
    }
    saveBlockedReason_ = QStringLiteral("Changes to the list of vaults are not saved, so that the unreadable file "
                                        "“%1” is kept. Move or repair that file, then restart Larkhold.")
                             .arg(path);
    return QStringLiteral("Larkhold could not read its list of vaults (%1) and could not set the file aside (%2), "
                          "so the list starts empty. %3")
        .arg(reason, moveFailure, saveBlockedReason_);
}

std::optional<QString> VaultList::save(const QList<Vault>& vaults) const {
    if (!saveBlockedReason_.isEmpty())
        return saveBlockedReason_;
    const QByteArray data = encode(vaults);
    // Removed while we ran: the list is written again rather than lost.
    createOwnerOnlyFolder(folder_);
    try {
        writeFileAtomically(
            filePath(),
            ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()), static_cast<std::size_t>(data.size())),
            WriteMode::replace);
    } catch (const std::exception& e) {
        return QStringLiteral("The list of vaults could not be saved: %1").arg(QString::fromUtf8(e.what()));
    }
    return std::nullopt;
}

QByteArray VaultList::encode(const QList<Vault>& vaults) {
    QJsonArray array;
    for (const Vault& v : vaults)
        array.append(v.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

std::optional<QList<Vault>> VaultList::decode(const QByteArray& data, QString* whyNot) {
    auto failed = [whyNot](const QString& reason) -> std::optional<QList<Vault>> {
        if (whyNot)
            *whyNot = reason;
        return std::nullopt;
    };
    if (std::optional<QList<Vault>> vaults = PlainListReader(data).read())
        return vaults;
    auto lanesFor = [](qsizetype count) {
        return std::clamp<qsizetype>(std::min<qsizetype>(std::thread::hardware_concurrency(), count / kRecordsPerLane),
                                     1, kMostLanes);
    };

    // A long list's parse takes longer than making its records: each lane parses its own stretch of the
    // text, and a list whose stretches cannot be told apart, or one of which does not parse, is parsed whole,
    // so that what is wrong with it is told as of the whole text.
    if (const std::optional<ArrayElements> elements = arrayElements(data);
        elements && lanesFor(elements->count()) > 1) {
        const qsizetype count = elements->count();
        const qsizetype lanes = lanesFor(count);
        QList<Vault> vaults(count);
        Vault* const records = vaults.data();
        std::vector<std::pair<qsizetype, QString>> firstFailure(std::size_t(lanes), {count, QString()});
        std::vector<char> unparsed(std::size_t(lanes), 0);
        runLanes(lanes, [&](qsizetype lane) {
            const qsizetype first = count * lane / lanes;
            const qsizetype end = count * (lane + 1) / lanes;
            QJsonParseError error{};
            const QJsonDocument part = QJsonDocument::fromJson(elements->stretch(data, first, end), &error);
            const QJsonArray array = part.array();
            if (error.error != QJsonParseError::NoError || !part.isArray() || array.size() != end - first) {
                unparsed[std::size_t(lane)] = 1;
                return;
            }
            firstFailure[std::size_t(lane)] = makeRecords(array, 0, end - first, records + first, first);
        });
        if (std::find(unparsed.cbegin(), unparsed.cend(), 1) == unparsed.cend()) {
            for (const auto& [index, why] : firstFailure) {
                if (index < count)
                    return failed(QStringLiteral("entry %1: %2").arg(index + 1).arg(why));
            }
            return vaults;
        }
    }

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return failed(QStringLiteral("it is not valid JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
    if (!doc.isArray())
        return failed(QStringLiteral("it does not hold a list"));
    const QJsonArray array = doc.array();
    const qsizetype count = array.size();
    QList<Vault> vaults(count);
    Vault* const records = vaults.data();
    const qsizetype lanes = lanesFor(count);
    std::vector<std::pair<qsizetype, QString>> firstFailure(std::size_t(lanes), {count, QString()});
    runLanes(lanes, [&](qsizetype lane) {
        const qsizetype first = count * lane / lanes;
        const qsizetype end = count * (lane + 1) / lanes;
        firstFailure[std::size_t(lane)] = makeRecords(array, first, end, records + first, first);
    });
    for (const auto& [index, why] : firstFailure) {
        if (index < count)
            return failed(QStringLiteral("entry %1: %2").arg(index + 1).arg(why));
    }
    return vaults;
}

} // namespace larkhold
