/*
 * Tests DiskImage, which drives hdiutil, diskutil, du and mdutil and turns their exit status and
 * text into sentences naming the vault, and also tests the Plist reader it parses their output
 * with. Each test sets what one tool call will answer with `fake.respond` (standard output,
 * standard error, exit status), runs an engine method to its end with `awaitTask`, then reads back
 * through `arguments`, `input` and `calls` what the engine passed. Calls are keyed by the tool and
 * its first argument joined by a hyphen, as in "hdiutil-attach" or "du--sk". Each `respond`
 * replaces the earlier answer for that key.
 */
#include "DiskImage.h"

#include "BlockingAwait.h"
#include "FakeTools.h"
#include "Plist.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace larkhold;
using larkhold::test::FakeTools;

namespace {

// The base name "Tax" is what every message quotes as the vault's name, as in “Tax” could not be
// unlocked.
const QString image = QStringLiteral("/vaults/Tax.sparsebundle");
// Holds non-ASCII letters, so the checks against `secret.toUtf8()` prove the password is sent as
// UTF-8 and not Latin-1.
const QString secret = QStringLiteral("pässwörd");

// Runs a task to its end and returns the message of the DiskImageError it threw ("" when none).
template <class T> QString failureOf(QCoro::Task<T> task, bool* badPassword = nullptr) {
    // Exceptions other than DiskImageError, such as ProcessLaunchError, are not caught here and
    // pass out to the test.
    try {
        awaitTask(std::move(task));
    } catch (const DiskImageError& e) {
        // The flag is written only when a DiskImageError is caught, so a caller that wants to see
        // it turn false must preset it to true.
        if (badPassword)
            *badPassword = e.isBadPassword();
        // A task that finishes without throwing falls through to the empty string below, which the
        // checks treat as "no failure".
        return e.message();
    }
    return {};
}

// A fresh fixture is built for each test, so answers set with `respond` never carry over from one
// test to the next.
class DiskImageTest : public ::testing::Test {
protected:
    FakeTools fake;
    // Members are initialised in declaration order, so `fake` must stay above `engine`, which is
    // built from its tools.
    DiskImage engine{fake.tools()};
};

} // namespace

TEST_F(DiskImageTest, TheWrongPasswordIsItsKindNotItsText) {
    // Exit status 80 together with the text is what marks a wrong password; the same text with
    // status 1 (below) does not.
    for (const char* tool :
         {"hdiutil-attach", "hdiutil-chpass", "hdiutil-resize", "hdiutil-compact", "hdiutil-imageinfo"}) {
        // Each of the five password-taking commands answers with empty output, the error text and
        // status 80.
        fake.respond(QString::fromLatin1(tool), {}, "hdiutil: x failed - Authentication error\n", 80);
    }
    // The task is taken by value and moved into failureOf, so each call runs one command to its
    // end.
    const auto expectBadPassword = [](auto task) {
        bool bad = false;
        EXPECT_EQ(failureOf(std::move(task), &bad), QStringLiteral("Wrong password."));
        EXPECT_TRUE(bad);
    };
    expectBadPassword(engine.attach(image, secret, false));
    expectBadPassword(engine.changePassword(image, secret, QStringLiteral("new")));
    expectBadPassword(engine.resize(image, 512, secret));
    expectBadPassword(engine.compact(image, secret));
    // verifyPassword runs "hdiutil imageinfo", as ArgumentsAndInputOfEachCommand shows.
    expectBadPassword(engine.verifyPassword(image, secret));

    // The word alone, from a failure of another kind, is no wrong password.
    fake.respond(QStringLiteral("hdiutil-attach"), {}, "hdiutil: attach failed - Authentication error\n", 1);
    // Preset to true so that EXPECT_FALSE proves the flag was written, not just left as it was.
    bool bad = true;
    // With status 1 the tool's words after "failed - " are appended to the unlock sentence, and
    // the newline is trimmed.
    EXPECT_EQ(failureOf(engine.attach(image, secret, false), &bad),
              QStringLiteral("“Tax” could not be unlocked. Authentication error"));
    EXPECT_FALSE(bad);
}

// Each kind the tools report reads as this system's sentence naming the vault, whatever words the
// tool used; the tool's own sentence shows only for a kind of no known meaning, and never when it
// names a path or is not one line of UTF-8.
TEST_F(DiskImageTest, EachKindOfFailureHasItsSentence) {
    // Each call replaces the attach answer and then runs one attach, so the lines below are
    // independent cases.
    const auto attachFailing = [&](const QByteArray& err, int status) {
        fake.respond(QStringLiteral("hdiutil-attach"), {}, err, status);
        return failureOf(engine.attach(image, secret, false));
    };
    const QString unlock = QStringLiteral("“Tax” could not be unlocked.");
    const QByteArray anyText = "hdiutil: attach failed - whatever the tool says\n";
    // For a known status the tool's text is ignored: the same `anyText` yields a different
    // sentence for each status.
    EXPECT_EQ(attachFailing(anyText, 81), unlock + " The disk is full — make room on it, then try again.");
    EXPECT_EQ(attachFailing(anyText, 82), unlock + " A part of its file is missing or cannot be read.");
    EXPECT_EQ(attachFailing(anyText, 83), unlock + " Its file could not be written to its disk.");
    EXPECT_TRUE(attachFailing(anyText, 84).startsWith(unlock + " The folder where unlocked vaults appear is not safe"));
    EXPECT_EQ(attachFailing(anyText, 85), unlock + " Its file system is damaged and could not be repaired.");
    EXPECT_TRUE(attachFailing(anyText, 87).startsWith(unlock + " This computer does not allow you to use its disk."));
    EXPECT_EQ(attachFailing(anyText, 88), unlock + " The request for permission was cancelled.");
    EXPECT_TRUE(attachFailing(anyText, 89).contains("“user_allow_other” to /etc/fuse.conf"));
    EXPECT_TRUE(attachFailing(anyText, 90).startsWith(unlock + " This computer does not look into the vault’s disk"));
    EXPECT_EQ(attachFailing(anyText, 93), unlock + " Its file is not where it was.");
    EXPECT_EQ(attachFailing(anyText, 94), unlock + " Larkhold may not change its file.");
    EXPECT_EQ(attachFailing(anyText, 95), unlock + " Its disk can only be read.");
    // Status 16 is not added to the unlock sentence; it replaces it with an in-use sentence.
    EXPECT_EQ(attachFailing(anyText, 16), "“Tax” is in use — close the files open in it, then try again.");

    // For status 1 the tool's sentence is shown after the unlock sentence.
    EXPECT_EQ(attachFailing("hdiutil: attach failed - The vault could not grow, so it keeps its size.\n", 1),
              unlock + " The vault could not grow, so it keeps its size.");
    // A status with no known meaning, 77, shows the tool's sentence the same way.
    EXPECT_EQ(attachFailing("hdiutil: attach failed - Something new\n", 77), unlock + " Something new");
    // The tool's sentence names a path, so only the unlock sentence is left.
    EXPECT_EQ(attachFailing("hdiutil: attach failed - /vaults/Tax.sparsebundle: Input/output error\n", 1), unlock);
    // The text spans several lines and has no "failed - " line, so nothing of it is shown.
    EXPECT_EQ(attachFailing("e2fsck 1.47\nPass 1: Checking inodes\n", 1), unlock);
    // Bytes that are not valid UTF-8 suppress the tool's text.
    EXPECT_EQ(attachFailing("hdiutil: attach failed - bad \xff\xfe bytes\n", 1), unlock);
    // A multi-byte sequence that is cut off at the end, with no newline, counts as invalid UTF-8
    // too.
    EXPECT_EQ(attachFailing("hdiutil: attach failed - costs 5 \xe2\x82", 1), unlock);

    fake.respond(QStringLiteral("hdiutil-detach"), {}, "hdiutil: detach failed - Resource busy\n", 16);
    // The mount path ends in a shortened name, and the message uses the third argument, the
    // vault's full name; for detach the advice reads "lock again".
    EXPECT_EQ(failureOf(engine.detach(QStringLiteral("/media/u/Quarterly Accoun"), false, "Quarterly Accounts")),
              QStringLiteral("“Quarterly Accounts” is in use — close the files open in it, then lock again."));
    fake.respond(QStringLiteral("diskutil-rename"), {}, "diskutil: rename failed - busy\n", 87);
    // Rename uses its own prefix, followed by the sentence for status 87.
    EXPECT_TRUE(
        failureOf(engine.renameVolume(QStringLiteral("/media/u/Quarterly Accoun"), "Taxes", "Quarterly Accounts"))
            .startsWith("“Quarterly Accounts” could not be renamed. This computer does not allow you"));
    fake.respond(QStringLiteral("diskutil-rename"), {}, "diskutil: rename failed - invalid volume name\n", 92);
    // Status 92 quotes the name asked for (".Taxes"), not the current one, and drops the "could
    // not be" prefix.
    EXPECT_EQ(failureOf(engine.renameVolume(QStringLiteral("/media/Tax"), ".Taxes", "Tax")),
              QStringLiteral("“.Taxes” can’t be used as a vault name."));
    fake.respond(QStringLiteral("hdiutil-create"), {}, "hdiutil: create failed - invalid volume name\n", 92);
    // create reports status 92 with the same sentence, quoting the requested volume name.
    EXPECT_EQ(failureOf(engine.create(image, QStringLiteral(".Secrets"), 256, secret)),
              QStringLiteral("“.Secrets” can’t be used as a vault name."));
    fake.respond(QStringLiteral("hdiutil-resize"), {}, "hdiutil: resize failed - anything\n", 81);
    // resize uses its own prefix, followed by the sentence for status 81.
    EXPECT_EQ(
        failureOf(engine.resize(image, 512, secret)),
        QStringLiteral("The size limit of “Tax” could not be changed. The disk is full — make room on it, then try "
                       "again."));
}

TEST_F(DiskImageTest, ResizeExplainsALimitBelowTheUsedSpace) {
    // Status 91 gets a sentence that names no vault and tells how to proceed.
    fake.respond(QStringLiteral("hdiutil-resize"), {}, "hdiutil: resize failed - too small\n", 91);
    EXPECT_EQ(failureOf(engine.resize(image, 16, secret)),
              QStringLiteral("The new limit is smaller than the space the files inside currently use. Delete files "
                             "first (and reclaim free space), or choose a larger limit."));
    // The size is given in megabytes: 16 becomes "16m". The password goes to standard input,
    // marked by -stdinpass.
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-resize")),
              (QStringList{"resize", "-stdinpass", "-size", "16m", image}));
    // A shrink that failed for another reason is not told as this one.
    fake.respond(QStringLiteral("hdiutil-resize"), {}, "hdiutil: resize failed - The file system could not shrink.\n",
                 1);
    // The same shrink request failing with status 1 falls back to the generic prefix plus the
    // tool's sentence.
    EXPECT_EQ(failureOf(engine.resize(image, 16, secret)),
              QStringLiteral("The size limit of “Tax” could not be changed. The file system could not shrink."));
}

TEST_F(DiskImageTest, ArgumentsAndInputOfEachCommand) {
    // 256 becomes "256m"; the image is always encrypted AES-256 sparse bundle with APFS, named by
    // -volname.
    awaitTask(engine.create(image, QStringLiteral("Tax"), 256, secret));
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-create")),
              (QStringList{"create", "-encryption", "AES-256", "-stdinpass", "-type", "SPARSEBUNDLE", "-fs", "APFS",
                           "-size", "256m", "-volname", "Tax", image}));
    // A single password is sent as its UTF-8 bytes with no newline or NUL after it.
    EXPECT_EQ(fake.input(QStringLiteral("hdiutil-create")), secret.toUtf8()); // no terminator

    // chpass reads the old password, then the new one, each ended by NUL. An empty old password
    // leaves a leading NUL: 0, 'n', C3 A9 for é, 0, which is 5 bytes.
    awaitTask(engine.changePassword(image, QString(), QStringLiteral("né")));
    EXPECT_EQ(fake.input(QStringLiteral("hdiutil-chpass")), QByteArray("\0n\xc3\xa9\0", 5));
    // A lone surrogate, wherever it stands, reaches the tool as U+FFFD and is never dropped.
    const QString loneAtEnd = QStringLiteral("abc") + QChar(0xD800);
    // QChar(0xD800) is an unpaired high surrogate at the end of the old password.
    awaitTask(engine.changePassword(image, loneAtEnd, QStringLiteral("abc")));
    // "abc" (3) + EF BF BD (3) + NUL + "abc" + NUL makes 11 bytes, so the surrogate became U+FFFD
    // and the rest was kept.
    EXPECT_EQ(fake.input(QStringLiteral("hdiutil-chpass")), QByteArray("abc\xef\xbf\xbd\0abc\0", 11));
    awaitTask(engine.changePassword(image, QStringLiteral("old"), QStringLiteral("n3w-pw")));
    // "old" (3) + NUL + "n3w-pw" (6) + NUL makes 11 bytes.
    EXPECT_EQ(fake.input(QStringLiteral("hdiutil-chpass")), QByteArray("old\0n3w-pw\0", 11));
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-chpass")),
              (QStringList{"chpass", "-oldstdinpass", "-newstdinpass", image}));

    // Attach needs property-list output that reports a mount point, or it fails (see
    // AttachFindsTheFirstReportedMountPoint).
    fake.respond(QStringLiteral("hdiutil-attach"), FakeTools::attachOutput({QStringLiteral("/media/Tax")}));
    // Passing true adds -nobrowse; false below leaves it out.
    awaitTask(engine.attach(image, secret, true));
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-attach")),
              (QStringList{"attach", "-plist", "-stdinpass", "-nobrowse", image}));
    awaitTask(engine.attach(image, secret, false));
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-attach")), (QStringList{"attach", "-plist", "-stdinpass", image}));

    awaitTask(engine.detach(QStringLiteral("/media/Tax"), true));
    // A forced detach appends -force after the mount path, and no input is written.
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-detach")), (QStringList{"detach", "/media/Tax", "-force"}));
    EXPECT_EQ(fake.input(QStringLiteral("hdiutil-detach")), QByteArray());

    // Only this resize's input is checked, in the loop below.
    awaitTask(engine.resize(image, 300, secret));
    awaitTask(engine.compact(image, secret));
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-compact")), (QStringList{"compact", "-stdinpass", image}));
    awaitTask(engine.verifyPassword(image, secret));
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-imageinfo")), (QStringList{"imageinfo", "-stdinpass", image}));
    // Every other password reaches its tool as its UTF-8 bytes alone, with no terminator.
    for (const char* key : {"hdiutil-attach", "hdiutil-resize", "hdiutil-compact", "hdiutil-imageinfo"})
        EXPECT_EQ(fake.input(QString::fromLatin1(key)), secret.toUtf8()) << key;

    // An empty listing, so attachedImages finishes without error.
    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({}));
    awaitTask(engine.attachedImages());
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-info")), (QStringList{"info", "-plist"}));

    // A password never stands in an argument list, in any form.
    for (const QString& call : fake.calls())
        for (const QString& arg : fake.arguments(call)) {
            EXPECT_FALSE(arg.contains(secret)) << call.toStdString();
            EXPECT_FALSE(arg.contains(QStringLiteral("n3w-pw"))) << call.toStdString();
        }
}

TEST_F(DiskImageTest, AttachFindsTheFirstReportedMountPoint) {
    // The first entry has no mount point and is skipped; of the two that remain, the first one
    // reported wins.
    fake.respond(QStringLiteral("hdiutil-attach"),
                 FakeTools::attachOutput({QString(), QStringLiteral("/media/Tax"), QStringLiteral("/media/Other")}));
    EXPECT_EQ(awaitTask(engine.attach(image, secret, false)), QStringLiteral("/media/Tax"));

    const QString none = QStringLiteral("Vault unlocked but no mount point was reported.");
    // Output that is not a property list fails with the same sentence as a list with no mount
    // point.
    fake.respond(QStringLiteral("hdiutil-attach"), "attached, but this is no property list");
    EXPECT_EQ(failureOf(engine.attach(image, secret, false)), none);
    fake.respond(QStringLiteral("hdiutil-attach"), FakeTools::attachOutput({QString()}));
    EXPECT_EQ(failureOf(engine.attach(image, secret, false)), none);
}

TEST_F(DiskImageTest, ARepairMadeWhileAttachingIsReportedAndIsNoHealthyVerdict) {
    // On a successful attach, standard error starting "hdiutil: attach: " carries a repair note.
    const QByteArray repaired = "hdiutil: attach: The volume's file system was damaged and has been repaired. "
                                "1 item whose place was lost is now in the folder lost+found: #12.\n";
    const QString note = QStringLiteral("The volume's file system was damaged and has been repaired. 1 item whose "
                                        "place was lost is now in the folder lost+found: #12.");
    // The note is the text after that prefix with the trailing newline removed.
    fake.respond(QStringLiteral("hdiutil-attach"), FakeTools::attachOutput({QStringLiteral("/media/Tax")}), repaired);
    const DiskImage::Attachment attached = awaitTask(engine.attachReporting(image, secret, false));
    EXPECT_EQ(attached.mountPoint, QStringLiteral("/media/Tax"));
    EXPECT_EQ(attached.repairNote, note);

    // The check after the repair is clean, yet the verdict names the repair.
    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({{image, QStringLiteral("/media/Tax")}}));
    fake.respond(QStringLiteral("diskutil-verifyVolume"), "File system check exit code is 0.\n");
    // Even so, the verify fails: the repair note from its own attach becomes the reported problem.
    EXPECT_EQ(failureOf(engine.verify(image, secret)), QStringLiteral("Verification reported problems:\n") + note);

    // Anything else on standard error of a successful attach is no repair.
    fake.respond(QStringLiteral("hdiutil-attach"), FakeTools::attachOutput({QStringLiteral("/media/Tax")}),
                 "a warning of the tool\n");
    // Other text on standard error gives an empty note, and a fresh verify then reads "healthy".
    EXPECT_TRUE(awaitTask(engine.attachReporting(image, secret, false)).repairNote.isEmpty());
    EXPECT_EQ(awaitTask(engine.verify(image, secret)), QStringLiteral("healthy"));
}

TEST(PlistTest, ReadsEveryValueKindAndRejectsMalformedLists) {
    const QByteArray xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                           "<key>s</key><string> a &amp; b\n</string><key>i</key><integer>-42</integer>"
                           "<key>r</key><real>2.5</real><key>t</key><true/><key>f</key><false/>"
                           "<key>d</key><data>\n  aGVs\n  bG8=\n</data><key>when</key><date>2024-01-02T03:04:05Z</date>"
                           "<key>a</key><array><string>x</string><dict/></array></dict></plist>";
    // parse returns an empty optional for any input it rejects; the root here is a dict.
    const std::optional<QVariant> root = Plist::parse(xml);
    ASSERT_TRUE(root);
    const QVariantMap map = root->toMap();
    // Leading and trailing whitespace in strings is kept, and &amp; is decoded.
    EXPECT_EQ(map.value("s").toString(), QStringLiteral(" a & b\n"));
    EXPECT_EQ(map.value("i").toLongLong(), -42);
    EXPECT_EQ(map.value("r").toDouble(), 2.5);
    // true and false become QVariant of Bool type, not integers.
    EXPECT_EQ(map.value("t").typeId(), QMetaType::Bool);
    EXPECT_TRUE(map.value("t").toBool());
    EXPECT_FALSE(map.value("f").toBool());
    // data is base64 that may be split by whitespace; the test expects the bytes "hello".
    EXPECT_EQ(map.value("d").toByteArray(), "hello");
    // A date is read as UTC.
    EXPECT_EQ(map.value("when").toDateTime(), QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC));
    // Array elements may be of mixed kinds; a nested empty dict still counts as one element.
    EXPECT_EQ(map.value("a").toList().size(), 2);

    for (const char* bad :
         {"", "<plist><dict><key>k</key></dict></plist>", "<plist><dict><string>v</string></dict></plist>",
          "<plist><integer>12x</integer></plist>", "<plist><array><string>x</array></plist>",
          "<plist><dict/><dict/></plist>", "<notplist><dict/></notplist>"})
        EXPECT_FALSE(Plist::parse(bad)) << bad;

    // 100,000 nested, unclosed arrays must be rejected too.
    QByteArray deep = "<plist>";
    for (int i = 0; i < 100000; ++i)
        deep += "<array>";
    EXPECT_FALSE(Plist::parse(deep));
}

TEST_F(DiskImageTest, AttachedImagesTellsAFailedListingFromAnEmptyOne) {
    // A occurs twice and B has no mount point.
    fake.respond(QStringLiteral("hdiutil-info"),
                 FakeTools::infoOutput({{QStringLiteral("/v/A.sparsebundle"), QStringLiteral("/media/A")},
                                        {QStringLiteral("/v/B.sparsebundle"), QString()},
                                        {QStringLiteral("/v/A.sparsebundle"), QStringLiteral("/media/A 1")}}));
    const auto images = awaitTask(engine.attachedImages());
    ASSERT_TRUE(images);
    // B is dropped, and A keeps its last mount point, "/media/A 1".
    EXPECT_EQ(*images, (AttachedImages{{QStringLiteral("/v/A.sparsebundle"), QStringLiteral("/media/A 1")}}));

    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({}));
    // An empty listing gives an engaged optional holding an empty map, not an empty optional.
    EXPECT_EQ(awaitTask(engine.attachedImages()), AttachedImages());

    // A failing exit status gives an empty optional even though the output parses.
    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({}), "broken\n", 1);
    EXPECT_FALSE(awaitTask(engine.attachedImages()));
    // A list whose images are not dicts also gives an empty optional.
    fake.respond(QStringLiteral("hdiutil-info"),
                 "<plist><dict><key>images</key><array><string/></array></dict></plist>");
    EXPECT_FALSE(awaitTask(engine.attachedImages()));

    DiskImageTools missing = fake.tools();
    missing.hdiutil = fake.path(QStringLiteral("absent"));
    // A tool that cannot be launched gives an empty optional from both calls; neither throws.
    EXPECT_FALSE(awaitTask(DiskImage(missing).attachedImages()));
    EXPECT_FALSE(awaitTask(DiskImage(missing).mountPoint(image)));
}

TEST_F(DiskImageTest, MountPointMatchesThroughSymbolicLinks) {
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("Tax.sparsebundle"));
    ASSERT_TRUE(QDir().mkdir(real));
    const QString link = dir.filePath(QStringLiteral("link.sparsebundle"));
    ASSERT_TRUE(QFile::link(real, link));

    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({{link, QStringLiteral("/media/Tax")}}));
    // The listing names the link and the query names the real folder; the reverse case below
    // matches as well.
    EXPECT_EQ(awaitTask(engine.mountPoint(real)), QStringLiteral("/media/Tax"));
    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({{real, QStringLiteral("/media/Tax")}}));
    EXPECT_EQ(awaitTask(engine.mountPoint(link)), QStringLiteral("/media/Tax"));
    // A path that no listed image resolves to gives an empty optional.
    EXPECT_FALSE(awaitTask(engine.mountPoint(dir.filePath(QStringLiteral("Other.sparsebundle")))));
}

TEST_F(DiskImageTest, SizeOnDiskReadsKilobytesFromDu) {
    fake.respond(QStringLiteral("du--sk"), "2048\t/vaults/Tax.sparsebundle\n");
    // du -sk reports kilobytes: 2048 × 1024 = 2,097,152 bytes.
    EXPECT_EQ(awaitTask(engine.sizeOnDisk(image)), 2097152);
    EXPECT_EQ(fake.arguments(QStringLiteral("du--sk")), (QStringList{"-sk", image}));

    for (const QByteArray& out :
         {QByteArray(), QByteArray("\t\t"), QByteArray("many\t/x\n"), QByteArray("99999999999999999999\t/x\n")}) {
        fake.respond(QStringLiteral("du--sk"), out);
        EXPECT_EQ(awaitTask(engine.sizeOnDisk(image)), 0) << out.constData();
    }
    // A failing exit status gives 0 even when standard output looks valid.
    fake.respond(QStringLiteral("du--sk"), "2048\t/x\n", "du: cannot read\n", 1);
    EXPECT_EQ(awaitTask(engine.sizeOnDisk(image)), 0);
}

TEST_F(DiskImageTest, SizeOnDiskWithoutAToolCountsAsDuDoes) {
    DiskImageTools tools = fake.tools();
    // With no du path, sizeOnDisk counts in-process; the result must equal the real du's.
    tools.du.clear();
    const DiskImage counting(tools);
    QTemporaryDir dir;
    const QString bundle = dir.filePath(QStringLiteral("Tax.sparsebundle"));
    ASSERT_TRUE(QDir().mkpath(bundle + QStringLiteral("/bands/sub")));
    const auto fill = [](const QString& path, qint64 bytes, bool sparse) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        if (sparse) {
            // resize only extends the length; the single byte written at the middle allocates one
            // block of the 8 MiB.
            ASSERT_TRUE(f.resize(bytes)); // no block allocated
            ASSERT_TRUE(f.seek(bytes / 2));
            f.write("x", 1);
        } else {
            f.write(QByteArray(bytes, 'a'));
        }
    };
    fill(bundle + QStringLiteral("/Info.plist"), 1, false);
    // A dense 300,000-byte file; EXPECT_GT below depends on its blocks being counted.
    fill(bundle + QStringLiteral("/bands/0"), 300'000, false);
    fill(bundle + QStringLiteral("/bands/sub/1"), 8'388'608, true);
    // A second name counts once; a link is not followed.
    ASSERT_EQ(::link(QFile::encodeName(bundle + QStringLiteral("/bands/0")).constData(),
                     QFile::encodeName(bundle + QStringLiteral("/bands/0-again")).constData()),
              0);
    // A link back to the temporary folder; if it were followed, the bundle would be counted again.
    ASSERT_TRUE(QFile::link(dir.path(), bundle + QStringLiteral("/loop")));

    const auto du = [](const QString& path) {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/du"), {QStringLiteral("-sk"), path});
        EXPECT_TRUE(p.waitForFinished(60000));
        // -1 marks a failed du run, so a 0 from sizeOnDisk cannot match it by chance.
        return p.exitCode() == 0 ? DiskImage::bytesFromDuOutput(p.readAllStandardOutput()) : -1;
    };
    EXPECT_EQ(awaitTask(counting.sizeOnDisk(bundle)), du(bundle));
    EXPECT_GT(awaitTask(counting.sizeOnDisk(bundle)), 300'000);
    EXPECT_EQ(awaitTask(counting.sizeOnDisk(bundle + QStringLiteral("/loop"))), du(bundle + QStringLiteral("/loop")));
    // A missing path gives 0.
    EXPECT_EQ(awaitTask(counting.sizeOnDisk(dir.filePath(QStringLiteral("missing")))), 0);

    // Many at once, in batches by folder, give each path what it gives alone, a folder of more than a batch's
    // paths included.
    const QString other = dir.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(other));
    QStringList paths{bundle, bundle + QStringLiteral("/loop"), dir.filePath(QStringLiteral("missing"))};
    for (int i = 0; i < 300; ++i) {
        paths.append(other + QStringLiteral("/%1.pocketvault").arg(i));
        // File sizes cycle through 0, 4096 and 8192 bytes across 300 files in one folder.
        fill(paths.last(), 4096 * (i % 3), false);
    }
    QHash<QString, qint64> alone;
    for (const QString& path : std::as_const(paths))
        alone.insert(path, awaitTask(counting.sizeOnDisk(path)));
    // The batched call is given a one-minute budget and must map each path to the same value as
    // the single-path call.
    EXPECT_EQ(awaitTask(counting.sizesOnDisk(paths, std::chrono::minutes(1))), alone);
    // The fixture's du was never launched, since the engine used here has no du path.
    EXPECT_FALSE(fake.wasRun(QStringLiteral("du--sk")));
}

TEST_F(DiskImageTest, VerifyAttachesHiddenChecksAndDetaches) {
    fake.respond(QStringLiteral("hdiutil-attach"), FakeTools::attachOutput({QStringLiteral("/media/Tax")}));
    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({}));
    fake.respond(QStringLiteral("diskutil-verifyVolume"), "Checking\nThe volume was verified; exit code is 0\n");
    EXPECT_EQ(awaitTask(engine.verify(image, secret)), QStringLiteral("healthy"));
    // The order is attach, check, listing, then detach of whatever mount point the listing or the
    // attach gives.
    EXPECT_EQ(fake.calls(), (QStringList{"hdiutil-attach", "diskutil-verifyVolume", "hdiutil-info", "hdiutil-detach"}));
    EXPECT_TRUE(fake.arguments(QStringLiteral("hdiutil-attach")).contains(QStringLiteral("-nobrowse")));
    EXPECT_EQ(fake.arguments(QStringLiteral("diskutil-verifyVolume")), (QStringList{"verifyVolume", "/media/Tax"}));
    // The listing is empty here, so the detach uses the mount point from attach, without -force.
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-detach")), (QStringList{"detach", "/media/Tax"}));
}

TEST_F(DiskImageTest, VerifyReportsTheLastLinesOfProblems) {
    fake.respond(QStringLiteral("hdiutil-attach"), FakeTools::attachOutput({QStringLiteral("/media/Tax")}));
    // The image is listed elsewhere by now, and the detach fails: the verdict still stands.
    fake.respond(QStringLiteral("hdiutil-info"), FakeTools::infoOutput({{image, QStringLiteral("/media/Tax 1")}}));
    fake.respond(QStringLiteral("hdiutil-detach"), {}, "busy\n", 16);

    // Without "exit code is 0" the verdict is problems, with the blank line dropped.
    fake.respond(QStringLiteral("diskutil-verifyVolume"), "Checking volume\n\nall good\n");
    EXPECT_EQ(failureOf(engine.verify(image, secret)),
              QStringLiteral("Verification reported problems:\nChecking volume\nall good"));
    EXPECT_EQ(fake.arguments(QStringLiteral("hdiutil-detach")), (QStringList{"detach", "/media/Tax 1"}));

    // With status 1, standard output comes first and standard error after it; of the five lines,
    // only the last three are reported.
    fake.respond(QStringLiteral("diskutil-verifyVolume"), "one\ntwo\nexit code is 0\n", "three\nfour\n", 1);
    EXPECT_EQ(failureOf(engine.verify(image, secret)),
              QStringLiteral("Verification reported problems:\nexit code is 0\nthree\nfour"));

    // With diskutil gone, the verdict is a fixed sentence.
    QFile::remove(fake.path(QStringLiteral("diskutil")));
    EXPECT_EQ(failureOf(engine.verify(image, secret)), QStringLiteral("Verification could not be run."));
}

TEST_F(DiskImageTest, VerifyWithAWrongPasswordRunsNoCheck) {
    fake.respond(QStringLiteral("hdiutil-attach"), {}, "hdiutil: attach failed - Authentication error\n", 80);
    bool bad = false;
    failureOf(engine.verify(image, secret), &bad);
    EXPECT_TRUE(bad);
    // Only the attach ran: no check, listing or detach follows a wrong password.
    EXPECT_EQ(fake.calls(), QStringList{"hdiutil-attach"});
}

TEST_F(DiskImageTest, LaunchFailuresOfThrowingCommandsPassThrough) {
    DiskImageTools missing = fake.tools();
    missing.hdiutil = fake.path(QStringLiteral("absent"));
    const DiskImage broken(missing);
    // A launch failure stays a ProcessLaunchError instead of becoming a DiskImageError.
    EXPECT_THROW(awaitTask(broken.attach(image, secret, false)), ProcessLaunchError);
    EXPECT_THROW(awaitTask(broken.create(image, QStringLiteral("Tax"), 16, secret)), ProcessLaunchError);
}

TEST_F(DiskImageTest, ExcludeFromSpotlightKeepsAnExistingMarker) {
    QTemporaryDir volume;
    const QString marker = volume.filePath(QStringLiteral(".metadata_never_index"));
    // Creates the marker in the volume root and runs "mdutil -i off" on the volume.
    awaitTask(engine.excludeFromSpotlight(volume.path()));
    EXPECT_TRUE(QFile::exists(marker));
    EXPECT_EQ(fake.arguments(QStringLiteral("mdutil--i")), (QStringList{"-i", "off", volume.path()}));

    QFile f(marker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("kept");
    f.close();
    // Removing the log before the second call makes wasRun below show that mdutil ran again.
    QFile::remove(fake.path(QStringLiteral("calls.log")));
    awaitTask(engine.excludeFromSpotlight(volume.path()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The existing marker's contents are left as they were, not truncated.
    EXPECT_EQ(f.readAll(), "kept");
    EXPECT_TRUE(fake.wasRun(QStringLiteral("mdutil--i")));

    // Neither a missing volume nor a missing tool is reported.
    DiskImageTools missing = fake.tools();
    missing.mdutil = fake.path(QStringLiteral("absent"));
    // This call must complete without throwing.
    awaitTask(DiskImage(missing).excludeFromSpotlight(volume.filePath(QStringLiteral("gone"))));
}
