/*
 * Tests for the vault list store, in four groups. The first checks how Vault::fromJson and toJson
 * read and write one record: defaults, the legacy gigabyte size, range checks, strict types and
 * lenient nulls. The second checks how VaultList::encode and decode turn a whole list into text
 * and back, failing as a unit and agreeing with Qt's JSON reader record by record. The third
 * checks the on-disk VaultList in a fresh temporary folder: permissions, setting aside unreadable
 * files, read-ahead and adopting a predecessor folder. The last checks the capped ActivityLog;
 * records are built from minimalRecord with the with/without helpers, and ImmutableFolder forces
 * file-system failures.
 */
#include "VaultList.h"

#include "ActivityEvent.h"
#include "Defaults.h"
#include "TestFiles.h"
#include "Vault.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace larkhold;
using test::readFile;
using test::writeFile;

namespace {

// Canonical upper-case, hyphenated form; idString() is compared against it, so lower-case input
// must come back in this form.
const char* kId = "6F1C2B7A-0D4E-4C1B-9E55-3A7B2C9D0E11";

// Holds just the four keys a record needs; dropping any one of them fails the record (see
// WrongValuesFailTheRecord). The .25 fraction is exact in binary, so createdAt can be compared
// with ==.
QJsonObject minimalRecord() {
    return QJsonObject{
        {"id", kId}, {"name", "Taxes"}, {"bundlePath", "/home/u/Taxes.sparsebundle"}, {"createdAt", 700000000.25}};
}

// Passing why collects fromJson's reason for a failure; nullptr skips it.
std::optional<Vault> read(const QJsonObject& o, QString* why = nullptr) {
    return Vault::fromJson(o, why);
}

// Takes the object by value, so the caller's record is untouched and calls nest: with(with(r, "a",
// 1), "b", 2) carries both keys. insert replaces a key already present.
QJsonObject with(QJsonObject o, const QString& key, const QJsonValue& value) {
    o.insert(key, value);
    return o;
}

// Same copy rule as with(); removing a key that is not there returns the object unchanged.
QJsonObject without(QJsonObject o, const QString& key) {
    o.remove(key);
    return o;
}

// Remainders of n by 2, 3, 4 and 5 drive the fields, so a run of n = 0..7 gives every flag and
// optional both ways. For example, n = 3 gives pocket, 3077 MB, excluded from the cloud, Touch ID,
// open in Finder, no auto-open, a last-opened date and no hint.
Vault sampleVault(int n) {
    Vault v;
    // A fresh random id per call, so tests compare against the list they built rather than
    // building a second one.
    v.id = QUuid::createUuid();
    v.kind = n % 2 ? VaultKind::pocket : VaultKind::standard;
    // Curly quotes, a dash and an umlaut carry non-ASCII text through encode and decode.
    v.name = QStringLiteral("Vault “%1” — ü").arg(n);
    v.bundlePath = QStringLiteral("/home/u/Vaults/Vault %1.sparsebundle").arg(n);
    // The +5 keeps every size off a whole number of gigabytes.
    v.maxSizeMB = 1024 * n + 5;
    v.createdAt = Date::now().addingSeconds(-n);
    v.excludedFromCloud = n % 3 == 0;
    v.requireTouchID = n % 2 == 1;
    v.openInFinderAfterUnlock = n % 4 != 0;
    v.autoOpenAtLaunch = n % 5 == 0;
    if (n % 2)
        v.lastOpenedAt = Date::fromReferenceSeconds(0.1 + 0.2 + n); // not representable in short decimal
    if (n % 3)
        v.passwordHint = QStringLiteral("hint %1").arg(n);
    return v;
}

// Builds list text from raw objects, not through Vault::toJson, so a test can write records encode
// would not produce, such as a bad kind or a missing id.
QByteArray listOf(const QList<QJsonObject>& records) {
    QJsonArray a;
    for (const auto& r : records)
        a.append(r);
    return QJsonDocument(a).toJson();
}

// Marks a folder immutable, so that nothing inside can be created, renamed or removed, even by
// root; the tests run as root, where permission bits stop nothing.
class ImmutableFolder {
public:
    // active_ records whether the flag could be set; tests skip or take another path when it is
    // false.
    explicit ImmutableFolder(const QString& path) : path_(QFile::encodeName(path)) { active_ = setFlag(true); }
    // Clearing the flag here also runs when an ASSERT leaves the test early, before QTemporaryDir
    // tries to delete entries the flag would keep.
    ~ImmutableFolder() { release(); }
    bool active() const { return active_; }
    // Clears the flag only if this object set it, so a folder that was never frozen is left alone,
    // and a second call does nothing.
    void release() {
        if (active_)
            setFlag(false);
        active_ = false;
    }

private:
    // Opens the folder itself (O_DIRECTORY refuses anything else), reads its inode flags, turns
    // the immutable bit on or off and leaves the rest, then writes them back. It returns false
    // when the open or either ioctl fails, as on a file system without the attribute. The
    // descriptor is closed whichever ioctl failed.
    bool setFlag(bool on) {
        const int fd = ::open(path_.constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    // The path in the local 8-bit encoding that open() expects.
    QByteArray path_;
    bool active_ = false;
};

} // namespace

TEST(VaultRecord, MissingOptionalKeysTakeTheirDefaults) {
    const auto v = read(minimalRecord());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, VaultKind::standard);
    // With no size key at all, the size is 1024 MB.
    EXPECT_EQ(v->maxSizeMB, 1024);
    EXPECT_FALSE(v->excludedFromCloud);
    EXPECT_FALSE(v->requireTouchID);
    EXPECT_TRUE(v->openInFinderAfterUnlock);
    EXPECT_FALSE(v->autoOpenAtLaunch);
    EXPECT_FALSE(v->lastOpenedAt);
    EXPECT_FALSE(v->passwordHint);
    EXPECT_EQ(v->idString(), QString::fromLatin1(kId));
    // Exact equality holds because 700000000.25 is representable in a double.
    EXPECT_EQ(v->createdAt.secondsSinceReference, 700000000.25);

    // Nothing optional appears on the way back out.
    const QJsonObject out = v->toJson();
    EXPECT_FALSE(out.contains("lastOpenedAt"));
    EXPECT_FALSE(out.contains("passwordHint"));
    EXPECT_EQ(out.value("kind").toString(), "standard");
    EXPECT_EQ(out.value("openInFinderAfterUnlock").toBool(), true);
}

TEST(VaultRecord, LegacySizeInGigabytes) {
    // A record with only maxSizeGB is read as 2 × 1024 = 2048 MB.
    const auto gbOnly = read(with(minimalRecord(), "maxSizeGB", 2));
    ASSERT_TRUE(gbOnly);
    EXPECT_EQ(gbOnly->maxSizeMB, 2048);
    const QJsonObject out = gbOnly->toJson();
    EXPECT_EQ(out.value("maxSizeMB").toInteger(), 2048);
    EXPECT_FALSE(out.contains("maxSizeGB"));

    // When both keys are present, maxSizeMB is taken as it stands and the legacy key is ignored.
    const auto both = read(with(with(minimalRecord(), "maxSizeGB", 2), "maxSizeMB", 300));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->maxSizeMB, 300);
    EXPECT_FALSE(both->toJson().contains("maxSizeGB"));

    // A wrong legacy value does not matter once the current key is there.
    EXPECT_TRUE(read(with(with(minimalRecord(), "maxSizeGB", "big"), "maxSizeMB", 300)));
}

TEST(VaultRecord, SizesThatDoNotFitFailTheRecord) {
    // 2^53 GB is 2^63 MB, one more than a signed 64-bit integer holds.
    QString why;
    // The reason must name the key whose value overflowed.
    EXPECT_FALSE(read(with(minimalRecord(), "maxSizeGB", qint64{1} << 53), &why));
    EXPECT_TRUE(why.contains("maxSizeGB")) << why.toStdString();
    // −2^53 − 1 GB is 1024 MB below the smallest signed 64-bit value.
    EXPECT_FALSE(read(with(minimalRecord(), "maxSizeGB", -(qint64{1} << 53) - 1)));
    // 1e19 is beyond the signed 64-bit range under either key, before or after multiplying.
    EXPECT_FALSE(read(with(minimalRecord(), "maxSizeGB", 1e19)));
    EXPECT_FALSE(read(with(minimalRecord(), "maxSizeMB", 1e19)));

    // (2^53 − 1) × 1024 = 2^63 − 1024, which is the largest value minus 1023.
    const auto largest = read(with(minimalRecord(), "maxSizeGB", (qint64{1} << 53) - 1));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->maxSizeMB, std::numeric_limits<qint64>::max() - 1023);
    // −2^53 × 1024 = −2^63, exactly the smallest signed 64-bit value.
    const auto smallest = read(with(minimalRecord(), "maxSizeGB", -(qint64{1} << 53)));
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->maxSizeMB, std::numeric_limits<qint64>::min());

    // The full 64-bit range survives the text form.
    const auto huge = Vault::fromJson(QJsonDocument::fromJson(QByteArray("{\"id\":\"") + kId +
                                                              "\",\"name\":\"n\",\"bundlePath\":\"/p\",\"createdAt\":1,"
                                                              "\"maxSizeMB\":9223372036854775807}")
                                          .object());
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->maxSizeMB, std::numeric_limits<qint64>::max());
}

TEST(VaultRecord, WrongValuesFailTheRecord) {
    // Each bad record is labelled so a failure names the case; each differs from minimalRecord in
    // one key.
    const std::vector<std::pair<const char*, QJsonObject>> bad{
        {"unknown kind", with(minimalRecord(), "kind", "folder")},
        {"kind in capitals", with(minimalRecord(), "kind", "Pocket")},
        {"flag as text", with(minimalRecord(), "requireTouchID", "yes")},
        {"flag as number", with(minimalRecord(), "excludedFromCloud", 1)},
        {"size as text", with(minimalRecord(), "maxSizeMB", "1024")},
        {"size with fraction", with(minimalRecord(), "maxSizeMB", 1.5)},
        {"legacy size with fraction", with(minimalRecord(), "maxSizeGB", 0.5)},
        {"date as text", with(minimalRecord(), "createdAt", "2024-01-01")},
        {"last opened as text", with(minimalRecord(), "lastOpenedAt", "yesterday")},
        {"hint as number", with(minimalRecord(), "passwordHint", 7)},
        {"name as number", with(minimalRecord(), "name", 7)},
        {"not a UUID", with(minimalRecord(), "id", "6F1C2B7A0D4E4C1B9E553A7B2C9D0E11")},
        {"UUID in braces", with(minimalRecord(), "id", QString("{%1}").arg(kId))},
        {"no id", without(minimalRecord(), "id")},
        {"no name", without(minimalRecord(), "name")},
        {"no path", without(minimalRecord(), "bundlePath")},
        {"no creation date", without(minimalRecord(), "createdAt")},
        {"null name", with(minimalRecord(), "name", QJsonValue::Null)},
    };
    for (const auto& [what, record] : bad) {
        QString why;
        // A rejected record must also leave a reason, never an empty string.
        EXPECT_FALSE(read(record, &why)) << what;
        EXPECT_FALSE(why.isEmpty()) << what;
    }
    // A value that is not an object at all is refused.
    EXPECT_FALSE(Vault::fromJson(QJsonValue(QJsonArray{})));
}

TEST(VaultRecord, LenientWhereTheFormatAllows) {
    // Null counts as absent for optional keys.
    const auto nulls =
        read(with(with(with(minimalRecord(), "passwordHint", QJsonValue::Null), "lastOpenedAt", QJsonValue::Null),
                  "openInFinderAfterUnlock", QJsonValue::Null));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->passwordHint);
    EXPECT_FALSE(nulls->lastOpenedAt);
    EXPECT_TRUE(nulls->openInFinderAfterUnlock);

    // A null kind is a standard vault, and a null size falls back to the legacy key.
    const auto nullKindAndSize = read(
        with(with(with(minimalRecord(), "kind", QJsonValue::Null), "maxSizeMB", QJsonValue::Null), "maxSizeGB", 3));
    ASSERT_TRUE(nullKindAndSize);
    EXPECT_EQ(nullKindAndSize->kind, VaultKind::standard);
    EXPECT_EQ(nullKindAndSize->maxSizeMB, 3072);

    // Unknown keys, lower-case UUIDs, whole-number sizes written as 2048.0, an empty hint.
    const auto v =
        read(with(with(with(with(minimalRecord(), "colour", "red"), "id", QString(kId).toLower()), "maxSizeMB", 2048.0),
                  "passwordHint", ""));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->idString(), QString::fromLatin1(kId));
    EXPECT_EQ(v->maxSizeMB, 2048);
    ASSERT_TRUE(v->passwordHint);
    EXPECT_TRUE(v->passwordHint->isEmpty());
    EXPECT_FALSE(v->toJson().contains("colour"));
}

TEST(VaultListCodec, RoundTripsEveryFieldBitForBit) {
    QList<Vault> vaults;
    // Eight vaults cover each remainder pattern in sampleVault at least once.
    for (int n = 0; n < 8; ++n)
        vaults.append(sampleVault(n));
    vaults[0].createdAt = Date::fromReferenceSeconds(-978307200.123456789); // before 2001
    vaults[1].createdAt = Date::fromReferenceSeconds(5e-324);               // smallest double
    // A date far outside any calendar range must still pass through the text unchanged.
    vaults[2].createdAt = Date::fromReferenceSeconds(1e300);
    vaults[3].createdAt = Date::fromReferenceSeconds(786000000.0); // whole number

    const QByteArray text = VaultList::encode(vaults);
    const auto back = VaultList::decode(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), vaults.size());
    for (qsizetype i = 0; i < vaults.size(); ++i) {
        EXPECT_EQ((*back)[i], vaults[i]) << i;
        // Checks each date's stored bits directly, apart from how Vault's == compares dates.
        EXPECT_EQ(std::memcmp(&(*back)[i].createdAt.secondsSinceReference, &vaults[i].createdAt.secondsSinceReference,
                              sizeof(double)),
                  0)
            << i;
    }
    // Encoding the decoded list gives the same bytes, so the output is fixed for given values.
    // This includes dates like 0.1 + 0.2 + n that need full precision to come back.
    EXPECT_EQ(VaultList::encode(*back), text);
}

TEST(VaultListCodec, WritesPrettyPrintedWithSortedKeys) {
    // n = 1 sets lastOpenedAt, so every key in the order list appears in the output.
    const QByteArray text = VaultList::encode({sampleVault(1)});
    // The four-space indent is Qt's indented JSON format.
    EXPECT_TRUE(text.contains("\n    "));
    const char* order[] = {"autoOpenAtLaunch",
                           "bundlePath",
                           "createdAt",
                           "excludedFromCloud",
                           "id",
                           "kind",
                           "lastOpenedAt",
                           "maxSizeMB",
                           "name",
                           "openInFinderAfterUnlock",
                           "requireTouchID"};
    // Each key's first quoted occurrence must come after the one before, which holds only if keys
    // are written in sorted order.
    qsizetype last = -1;
    for (const char* key : order) {
        const qsizetype at = text.indexOf(QByteArray("\"") + key + "\"");
        ASSERT_GT(at, last) << key;
        last = at;
    }
}

TEST(VaultListCodec, OneBadRecordFailsTheWholeList) {
    QString why;
    EXPECT_FALSE(VaultList::decode(listOf({minimalRecord(), with(minimalRecord(), "kind", "folder")}), &why));
    // The reason names the failing record by its 1-based position, here the second.
    EXPECT_TRUE(why.contains("2")) << why.toStdString();
    // Valid JSON that is not an array fails, and so does truncated text.
    EXPECT_FALSE(VaultList::decode("{\"not\":\"a list\"}"));
    EXPECT_FALSE(VaultList::decode("[{\"id\":"));
    // An empty array is a valid, empty list, not a failure.
    const auto empty = VaultList::decode("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
}

// A long list is made into records a few at once; the bad record told is still the first.
TEST(VaultListCodec, LongListKeepsItsOrderAndTellsTheFirstBadRecord) {
    QList<Vault> vaults;
    QList<QJsonObject> records;
    // 4500 records, enough for decode to work through the list a few records at a time.
    for (int n = 0; n < 4500; ++n) {
        vaults.append(sampleVault(n));
        records.append(vaults.last().toJson());
    }
    const auto decoded = VaultList::decode(VaultList::encode(vaults));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, vaults);

    // Two faults, the later one set first; the earlier record (index 3100) must be the one
    // reported, numbered from 1.
    records[4000] = with(records[4000], "kind", "folder");
    records[3100] = without(records[3100], "id");
    QString why;
    EXPECT_FALSE(VaultList::decode(listOf(records), &why));
    EXPECT_TRUE(why.startsWith("entry 3101:")) << why.toStdString();
}

// A long list is parsed a stretch at a time: strings that hold the list's own punctuation do not split it, and a
// text that is no list is told as of the whole text, wherever the fault lies.
TEST(VaultListCodec, LongListParsedInStretchesReadsAsTheWholeText) {
    QList<Vault> vaults;
    for (int n = 0; n < 4500; ++n) {
        vaults.append(sampleVault(n));
        // Every seventh name holds the quotes, braces, brackets, commas and backslashes a naive
        // splitter would cut on.
        if (n % 7 == 0)
            vaults.last().name = QStringLiteral("a\"},{\"[\\\"],\\");
        if (n % 11 == 0)
            vaults.last().passwordHint = QStringLiteral("ends in a backslash \\");
    }
    const QByteArray text = VaultList::encode(vaults);
    const auto decoded = VaultList::decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, vaults);

    // A record's end, on a line of its own: never inside a string, where a line break is escaped.
    const qsizetype middle = text.indexOf("\n    },", text.size() / 2) + 5;
    // If nothing matched, indexOf gives −1 and middle would be 4, so this guards against testing
    // nothing.
    ASSERT_GT(middle, 5);
    // Four breakages: a doubled comma, a missing comma, a stray ] at the end, and a ] that closes
    // the list early.
    for (const QByteArray& broken : {QByteArray(text).insert(middle + 2, ","), QByteArray(text).remove(middle + 1, 1),
                                     QByteArray(text).append("]"), QByteArray(text).insert(middle + 1, "]")}) {
        QJsonParseError error{};
        // Qt's own whole-text parse gives the expected message and byte offset; decode must report
        // the same, not an offset within one stretch.
        QJsonDocument::fromJson(broken, &error);
        ASSERT_NE(error.error, QJsonParseError::NoError);
        QString why;
        EXPECT_FALSE(VaultList::decode(broken, &why));
        EXPECT_EQ(why,
                  QStringLiteral("it is not valid JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
    }
}

// What the JSON reader and Vault::fromJson make of a text, record by record.
std::optional<QList<Vault>> readRecordByRecord(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<Vault> vaults;
    for (const QJsonValue& value : document.array()) {
        std::optional<Vault> vault = Vault::fromJson(value);
        if (!vault)
            return std::nullopt;
        vaults.append(*vault);
    }
    return vaults;
}

// A list written by hand or by another version reads exactly as its records do one by one, whatever its spacing,
// escapes, numbers, nulls and unknown keys, and fails where they fail.
TEST(VaultListCodec, HandWrittenListsReadAsTheirRecordsDo) {
    // Lower-case id, shared by most texts below.
    const QByteArray id = R"("id":"6f1c2b7a-0d4e-4c1b-9e55-3a7b2c9d0e11")";
    // Wraps the given fields, each starting with a comma, into a one-record list.
    const auto list = [&id](const QByteArray& fields) {
        return "[{" + id + R"(,"name":"Taxes","bundlePath":"/v/Taxes")" + fields + "}]";
    };
    // Texts cover whitespace, escapes, bad UTF-8 and surrogates, a repeated key, an escaped key
    // name, number forms, nulls, trailing text and a byte-order mark. The test asserts only that
    // decode agrees with the reference reader, whether that reader accepts a text or refuses it.
    const QList<QByteArray> texts{
        list(R"(,"createdAt":0)"),
        " \t\r\n[ {\r\n\t" + id + R"( , "name" : "a" ,"bundlePath":"/b", "createdAt" : 7 } ] )" + "\n",
        "[]",
        " [ ] ",
        "[{}]",
        list(R"(,"createdAt":1,"name":"again")"),
        list(R"(,"createdAt":1,"passwordHint":"q\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00 end")"),
        list(R"(,"createdAt":1,"passwordHint":"Grüße 😀 “quoted”")"),
        list(",\"createdAt\":1,\"passwordHint\":\"bad \xff byte\""),
        list(",\"createdAt\":1,\"passwordHint\":\"overlong \xc0\xaf\""),
        list(R"(,"createdAt":1,"passwordHint":"lone \ud800 surrogate")"),
        list(R"(,"createdAt":1,"passwordHint":"swapped \udc00\ud800")"),
        list(R"(,"createdAt":1,"passwordHint":"nul \u0000 inside")"),
        list(",\"createdAt\":1,\"passwordHint\":\"raw \t tab\""),
        list(R"(,"createdAt":1,"passwordHint":"bad \x escape")"),
        list(R"(,"createdAt":1,"kind":null,"passwordHint":null,"lastOpenedAt":null,"maxSizeMB":null,"maxSizeGB":2)"),
        list(R"(,"createdAt":1,"kind":"pocket","maxSizeGB":null,"excludedFromCloud":null,"autoOpenAtLaunch":true)"),
        list(R"(,"createdAt":1,"extra":[1,{"a":2}],"other":"x","more":null,"üñ":1)"),
        list(R"(,"createdAt":1,"requireTouchID":false,"openInFinderAfterUnlock":false,"lastOpenedAt":-12.5)"),
        list(R"(,"createdAt":1e3)"),
        list(R"(,"createdAt":0.1)"),
        list(R"(,"createdAt":-0)"),
        list(R"(,"createdAt":-0.0)"),
        list(R"(,"createdAt":123456789012345678901234567890)"),
        list(R"(,"createdAt":9007199254740993)"),
        list(R"(,"createdAt":1E+2)"),
        list(R"(,"createdAt":1e400)"),
        list(R"(,"createdAt":1,"maxSizeMB":1024.0)"),
        list(R"(,"createdAt":1,"maxSizeMB":1.5)"),
        list(R"(,"createdAt":1,"maxSizeMB":1e3)"),
        list(R"(,"createdAt":1,"maxSizeMB":9223372036854775807)"),
        list(R"(,"createdAt":1,"maxSizeMB":9223372036854775808)"),
        list(R"(,"createdAt":1,"maxSizeMB":-9223372036854775808)"),
        list(R"(,"createdAt":1,"maxSizeMB":-0)"),
        list(R"(,"createdAt":1,"maxSizeGB":9007199254740993)"),
        list(R"(,"createdAt":1,"excludedFromCloud":1)"),
        list(R"(,"createdAt":1,"kind":"folder")"),
        list(R"(,"createdAt":"1")"),
        list(R"(,"createdAt":01)"),
        list(R"(,"createdAt":1.)"),
        list(R"(,"createdAt":.5)"),
        list(R"(,"createdAt":1e)"),
        list(R"(,"createdAt":-)"),
        list(R"(,"createdAt":tru)"),
        list(R"(,"createdAt":1,)"),
        list(R"(,"createdAt":1})"),
        list(R"(,"createdAt":1)") + ",",
        list(R"(,"createdAt":1)") + " x",
        "\xef\xbb\xbf" + list(R"(,"createdAt":1)"),
        R"([{"id":"not a uuid","name":"a","bundlePath":"/b","createdAt":1}])",
        R"([{"id":"{6f1c2b7a-0d4e-4c1b-9e55-3a7b2c9d0e11}","name":"a","bundlePath":"/b","createdAt":1}])",
        R"([{"i\u0064":"6f1c2b7a-0d4e-4c1b-9e55-3a7b2c9d0e11","name":"a","bundlePath":"/b","createdAt":1}])",
        R"([{"id":"6f1c2b7a-0d4e-4c1b-9e55-3a7b2c9d0e11","name":5,"bundlePath":"/b","createdAt":1}])",
        R"({"id":"6f1c2b7a-0d4e-4c1b-9e55-3a7b2c9d0e11"})",
        R"([{"id":"6f1c2b7a-0d4e-4c1b-9e55-3a7b2c9d0e11","name":"a","bundlePath":"/b","createdAt":1)",
        R"([{"id":"6f1c2b7a-0d4e-4c1b-9e55-3a7b2c9d0e11","name":"a,"bundlePath":"/b","createdAt":1}])",
        R"([1])",
    };
    for (const QByteArray& text : texts)
        EXPECT_EQ(VaultList::decode(text), readRecordByRecord(text)) << text.toStdString();
}

class VaultListFile : public ::testing::Test {
protected:
    // Each test gets a fresh empty root; the Larkhold folder inside it is not made in advance, so
    // load and save must create it.
    QTemporaryDir root;
    QString folder() const { return root.filePath("Larkhold"); }
    QString file() const { return folder() + "/vaults.json"; }
    // The copies load makes of a list it could not read.
    QStringList asideFiles() const { return QDir(folder()).entryList({"vaults.json.unreadable-*"}, QDir::Files); }
};

TEST_F(VaultListFile, SavesAndLoadsTheList) {
    VaultList list(folder());
    const auto first = list.load();
    EXPECT_TRUE(first.vaults.isEmpty());
    EXPECT_TRUE(first.problem.isEmpty());
    EXPECT_TRUE(QFileInfo(folder()).isDir());
    // 0x0077 masks the group and other bits of QFile::Permissions; both must be clear.
    EXPECT_EQ(QFile::permissions(folder()) & 0x0077, 0) << "the folder is the owner's alone";

    const QList<Vault> vaults{sampleVault(1), sampleVault(2), sampleVault(3)};
    // save returns an error message only on failure, so an empty result means the list was
    // written.
    EXPECT_FALSE(list.save(vaults));
    EXPECT_EQ(QFile::permissions(file()) & 0x0077, 0) << "the list is the owner's alone";

    // A fresh VaultList reads what the first one saved.
    const auto again = VaultList(folder()).load();
    EXPECT_TRUE(again.problem.isEmpty());
    EXPECT_EQ(again.vaults, vaults);

    // A legacy record is rewritten in the current form on the next save.
    writeFile(file(), listOf({with(minimalRecord(), "maxSizeGB", 2)}));
    VaultList legacy(folder());
    const auto loaded = legacy.load();
    ASSERT_EQ(loaded.vaults.size(), 1);
    EXPECT_FALSE(legacy.save(loaded.vaults));
    const QByteArray written = readFile(file());
    EXPECT_TRUE(written.contains("\"maxSizeMB\": 2048"));
    EXPECT_FALSE(written.contains("maxSizeGB"));

    // A folder removed while the application runs comes back, again for the owner only.
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    // save creates the folder again rather than failing.
    EXPECT_FALSE(legacy.save(vaults));
    EXPECT_EQ(QFile::permissions(folder()) & 0x0077, 0);
    EXPECT_EQ(VaultList(folder()).load().vaults, vaults);
}

// The start reads the list before the folder is its own; a list another writer saved in between wins.
TEST_F(VaultListFile, ListReadAheadStandsOnlyWhileTheFileIsUnchanged) {
    const QList<Vault> first{sampleVault(1), sampleVault(2)};
    ASSERT_FALSE(VaultList(folder()).save(first));
    // The read-ahead copy is taken before any VaultList loads the folder.
    VaultListReadAhead ahead = VaultList::readAhead(folder());
    ASSERT_EQ(ahead.vaults, first);
    ahead.vaults.removeLast(); // tells which copy load() gave
    // The file is unchanged since the read-ahead, so load returns the read-ahead copy, shortened
    // by one above.
    EXPECT_EQ(VaultList(folder()).load(&ahead).vaults, ahead.vaults);

    const QList<Vault> second{sampleVault(3)};
    ASSERT_FALSE(VaultList(folder()).save(second));
    // After another save the read-ahead copy is stale, and load reads the file instead.
    EXPECT_EQ(VaultList(folder()).load(&ahead).vaults, second);

    // Nothing to read ahead: neither a missing file nor a broken one is touched.
    EXPECT_TRUE(VaultList::readAhead(root.filePath("none")).path.isEmpty());
    writeFile(file(), "[{");
    EXPECT_TRUE(VaultList::readAhead(folder()).path.isEmpty());
    // A broken file is left in place here; only load sets it aside.
    EXPECT_EQ(readFile(file()), "[{");
}

TEST_F(VaultListFile, UnreadableListIsSetAsideNotOverwritten) {
    QDir().mkpath(folder());
    // One good record and one bad record, so the whole file counts as unreadable.
    const QByteArray original = listOf({minimalRecord(), with(minimalRecord(), "kind", "folder")});
    writeFile(file(), original);

    VaultList list(folder());
    const auto loaded = list.load();
    EXPECT_TRUE(loaded.vaults.isEmpty());
    EXPECT_FALSE(loaded.problem.isEmpty());
    const QStringList aside = asideFiles();
    ASSERT_EQ(aside.size(), 1);
    // The problem text names the set-aside file, so the user can find it.
    EXPECT_TRUE(loaded.problem.contains(aside.first())) << loaded.problem.toStdString();
    // The name ends in a UTC timestamp: date, T, time, Z.
    EXPECT_TRUE(QRegularExpression("^vaults\\.json\\.unreadable-\\d{8}T\\d{6}Z$").match(aside.first()).hasMatch())
        << aside.first().toStdString();
    // The unreadable file was moved aside, not copied.
    EXPECT_FALSE(QFile::exists(file()));

    // The store carries on with an empty list; saving does not touch the set-aside copy.
    EXPECT_FALSE(list.save({sampleVault(1)}));
    EXPECT_EQ(readFile(folder() + "/" + aside.first()), original);
    EXPECT_EQ(VaultList(folder()).load().vaults.size(), 1);

    // A second bad file in the same second gets a name of its own.
    writeFile(file(), "not json");
    VaultList(folder()).load();
    writeFile(file(), "not json either");
    VaultList(folder()).load();
    EXPECT_EQ(asideFiles().size(), 3);
}

TEST_F(VaultListFile, ListThatCannotBeSetAsideIsNeverSavedOver) {
    QDir().mkpath(folder());
    // An id given as a number makes the list unreadable.
    writeFile(file(), "[{\"id\": 12}]");
    // Once the folder is immutable, the unreadable file cannot be renamed aside.
    ImmutableFolder frozen(folder());
    if (!frozen.active())
        GTEST_SKIP() << "file system does not support the immutable flag";

    VaultList list(folder());
    const auto loaded = list.load();
    EXPECT_TRUE(loaded.vaults.isEmpty());
    // The problem warns that the list will not be saved, since saving would destroy the only copy.
    EXPECT_TRUE(loaded.problem.contains("not saved")) << loaded.problem.toStdString();

    // Even once the folder would take a write again, this run never replaces the file.
    frozen.release();
    // The refusal is remembered by this VaultList: saving fails even though the folder accepts
    // writes again.
    const auto refused = list.save({sampleVault(1)});
    ASSERT_TRUE(refused);
    EXPECT_EQ(readFile(file()), QByteArray("[{\"id\": 12}]"));
}

TEST_F(VaultListFile, FailedSaveIsReportedAndKeepsTheOldFile) {
    VaultList list(folder());
    list.load();
    // A first successful save gives a file to compare against.
    ASSERT_FALSE(list.save({sampleVault(1)}));
    const QByteArray before = readFile(file());

    ImmutableFolder frozen(folder());
    if (frozen.active()) {
        // In an immutable folder no new file can be created, so the save fails as a whole.
        const auto failure = list.save({sampleVault(1), sampleVault(2)});
        ASSERT_TRUE(failure);
        EXPECT_TRUE(failure->startsWith("The list of vaults could not be saved")) << failure->toStdString();
        frozen.release();
        EXPECT_EQ(readFile(file()), before);
        // The old file is kept, and no temporary file is left next to it, hidden or not.
        EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary file left";
    }

    // A folder that cannot exist: its parent is a regular file.
    writeFile(root.filePath("plain-file"), "x");
    // Creating this folder fails because its parent is a regular file.
    VaultList impossible(root.filePath("plain-file/Larkhold"));
    // load reports nothing for a folder it cannot create and returns an empty list; only save
    // reports the failure.
    EXPECT_TRUE(impossible.load().problem.isEmpty());
    EXPECT_TRUE(impossible.save({sampleVault(1)}));
}

TEST_F(VaultListFile, AdoptsThePredecessorFolderOnlyWhenOursIsMissing) {
    // The predecessor folder sits beside ours in the same root.
    const QString predecessor = root.filePath("TarnFolder");
    QDir().mkpath(predecessor);
    const QList<Vault> old{sampleVault(4)};
    writeFile(predecessor + "/vaults.json", VaultList::encode(old));
    writeFile(predecessor + "/other", "kept");

    const auto adopted = VaultList(folder()).load();
    EXPECT_EQ(adopted.vaults, old);
    // The whole folder was moved into place, not copied, and its other files came with it.
    EXPECT_FALSE(QFileInfo::exists(predecessor));
    EXPECT_EQ(readFile(folder() + "/other"), QByteArray("kept"));

    // With both folders present the predecessor's is left alone.
    QDir().mkpath(predecessor);
    writeFile(predecessor + "/vaults.json", VaultList::encode({sampleVault(5)}));
    const auto ours = VaultList(folder()).load();
    EXPECT_EQ(ours.vaults, old);
    EXPECT_TRUE(QFileInfo::exists(predecessor + "/vaults.json"));
}

TEST(ActivityLogTest, KeepsTheFiftyNewestNewestFirst) {
    QTemporaryDir dir;
    Defaults defaults(dir.filePath("prefs.ini"));
    QList<ActivityEvent> events;
    // 51 events go into a log capped at fifty; each date is later than the one before.
    for (int i = 1; i <= 51; ++i)
        ActivityLog::append(defaults, events,
                            ActivityEvent::make(QString("Vault %1 unlocked · password").arg(i),
                                                Date::fromReferenceSeconds(1000 + i + 0.1)));
    ASSERT_EQ(events.size(), 50);
    EXPECT_EQ(events.first().text, "Vault 51 unlocked · password");
    // Newest first, with event 1 dropped: 51 down to 2.
    EXPECT_EQ(events.last().text, "Vault 2 unlocked · password");

    // What is stored reads back the same, also from a fresh settings object.
    EXPECT_EQ(ActivityLog::load(Defaults(dir.filePath("prefs.ini"))), events);
    // The stored text is on one line.
    EXPECT_FALSE(ActivityLog::encode(events).contains('\n'));
}

TEST(ActivityLogTest, UndecodableLogReadsEmpty) {
    // Empty text and a JSON object both read as an empty log.
    EXPECT_TRUE(ActivityLog::decode("").isEmpty());
    EXPECT_TRUE(ActivityLog::decode("{}").isEmpty());
    // One event missing a key spoils the whole stored log.
    EXPECT_TRUE(ActivityLog::decode(
                    QString("[{\"id\":\"%1\",\"date\":1,\"text\":\"a\"},{\"id\":\"%1\",\"date\":2}]").arg(kId).toUtf8())
                    .isEmpty());
    // A fractional date survives decoding unchanged.
    const auto one = ActivityLog::decode(QString("[{\"id\":\"%1\",\"date\":1.5,\"text\":\"a\"}]").arg(kId).toUtf8());
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one.first().date.secondsSinceReference, 1.5);
}
