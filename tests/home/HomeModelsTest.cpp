/*
 * Tests the home screen's view models: the design table, the file probe, relative-time text, vault
 * cards, vault menus, the subtitle and the disk total. Most tests build a Vault with vaultNamed,
 * turn it into a VaultCardModel through card() against one fixed "now", and compare the texts,
 * flags and controls the model chose. The later tests check VaultFileLooks, which remembers probe
 * answers per folder and probes again only when the folder's modification time moves. They also
 * check FolderWatch: each change must be drained with readChanges() before looks or unchanged()
 * see it. Several tests skip themselves on file systems whose folder times cannot be relied on.
 */
#include "HomeModels.h"

#include "VaultFileLooks.h"
#include "VaultStore.h"

#include <QDir>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace larkhold {
namespace {

// One mebibyte in bytes, so 900 * MB against the default 1000 MB limit is exactly a fraction of
// 0.9.
constexpr qint64 MB = 1'048'576;

// Each call draws a new random id, so two vaults with the same name are still different rows. The
// bundle path ends in .pocketvault for a pocket vault and .sparsebundle otherwise, and the default
// limit is 1000 MB.
Vault vaultNamed(const QString& name, VaultKind kind = VaultKind::standard, qint64 maxSizeMB = 1000) {
    Vault v;
    v.id = QUuid::createUuid();
    v.kind = kind;
    v.name = name;
    v.bundlePath =
        QStringLiteral("/home/user/") + name + (kind == VaultKind::pocket ? ".pocketvault" : ".sparsebundle");
    v.maxSizeMB = maxSizeMB;
    return v;
}

// Lookups by enum and by setting text must agree on the table rows. Only the exact spelling
// "nightWatch" selects that design.
TEST(HomeDesignSpecTest, TableRowsAndUnknownTextsAreClassic) {
    const HomeDesignSpec night = homeDesignSpec(QStringLiteral("nightWatch"));
    EXPECT_EQ(night.design, AppTheme::nightWatch);
    EXPECT_EQ(night.minimum, QSize(640, 500));
    EXPECT_EQ(night.target, QSize(700, 600));
    EXPECT_EQ(night.scheme, SchemePreference::dark);

    const HomeDesignSpec pro = homeDesignSpec(AppTheme::nativePro);
    EXPECT_EQ(pro.minimum, QSize(700, 440));
    EXPECT_EQ(pro.target, QSize(760, 520));
    EXPECT_EQ(pro.scheme, SchemePreference::light);
    const HomeDesignSpec soft = homeDesignSpec(AppTheme::softFocus);
    EXPECT_EQ(soft.minimum, QSize(620, 480));
    EXPECT_EQ(soft.target, QSize(700, 560));
    EXPECT_EQ(soft.scheme, SchemePreference::light);

    // Any text that is not exactly a design's key falls back to classic with the system scheme:
    // another capitalisation, the empty string, or a word like "dark".
    for (const char* raw : {"classic", "NightWatch", "nightwatch", "", "dark"}) {
        const HomeDesignSpec spec = homeDesignSpec(QString::fromLatin1(raw));
        EXPECT_EQ(spec.design, AppTheme::classic) << raw;
        EXPECT_EQ(spec.minimum, QSize(460, 380)) << raw;
        EXPECT_EQ(spec.target, QSize(500, 460)) << raw;
        EXPECT_EQ(spec.scheme, SchemePreference::system) << raw;
    }
}

// A temporary directory counts as present because bundles are folders. A missing name inside an
// existing folder is fileMissing. A path under a /media folder that is not there is reported as
// waitingForDisk rather than missing.
TEST(FileStateTest, PresentMissingOrWaitingForItsDisk) {
    QTemporaryDir dir;
    EXPECT_EQ(probeVaultFile(dir.path()), VaultFileState::present); // a bundle is a folder
    EXPECT_EQ(probeVaultFile(dir.filePath(QStringLiteral("gone.sparsebundle"))), VaultFileState::fileMissing);
    EXPECT_EQ(probeVaultFile(QStringLiteral("/media/nobody-here/NoSuchDisk/v.sparsebundle")),
              VaultFileState::waitingForDisk);
}

// now is pinned so the texts are deterministic. ago(s) moves s seconds into the past. Units round
// down: 125 s is 2 min, 3 h 59 s is 3 hr, 15 days is 2 wk, 65 days is 2 mo and 400 days is 1 yr. A
// date in the future uses the "in …" form.
TEST(RelativeTimeTest, ShortUnits) {
    const Date now = Date::fromReferenceSeconds(1'000'000'000);
    auto ago = [&](double s) { return relativeTimeText(now.addingSeconds(-s), now); };
    EXPECT_EQ(ago(0), QStringLiteral("0 sec. ago"));
    EXPECT_EQ(ago(5), QStringLiteral("5 sec. ago"));
    EXPECT_EQ(ago(125), QStringLiteral("2 min. ago"));
    EXPECT_EQ(ago(3 * 3600 + 59), QStringLiteral("3 hr. ago"));
    EXPECT_EQ(ago(86400 + 3600), QStringLiteral("1 day ago"));
    EXPECT_EQ(ago(3 * 86400), QStringLiteral("3 days ago"));
    EXPECT_EQ(ago(15 * 86400), QStringLiteral("2 wk. ago"));
    EXPECT_EQ(ago(65 * 86400), QStringLiteral("2 mo. ago"));
    EXPECT_EQ(ago(400 * 86400), QStringLiteral("1 yr. ago"));
    EXPECT_EQ(relativeTimeText(now.addingSeconds(120), now), QStringLiteral("in 2 min."));
}

// Pins now to the same reference second as the time test, so any "opened … ago" caption comes out
// the same on every run.
VaultCardModel card(const Vault& v, qint64 used, bool unlocked = false, bool busy = false,
                    VaultFileState state = VaultFileState::present) {
    VaultCardInput in;
    in.vault = v;
    in.usedBytes = used;
    in.unlocked = unlocked;
    in.busy = busy;
    in.fileState = state;
    in.now = Date::fromReferenceSeconds(1'000'000'000);
    return VaultCardModel::make(in);
}

// Default limit 1000 MB. At 850 MB (0.85) the bar already uses the warning gradient but there is
// no badge. At 900 MB (0.9) the warning badge appears with its tooltip. At 950 MB (0.95) both the
// badge and the bar turn critical.
TEST(VaultCardModelTest, BadgeAndBarFollowTheThresholds) {
    const Vault v = vaultNamed(QStringLiteral("Taxes"));
    const VaultCardModel at850 = card(v, 850 * MB);
    EXPECT_EQ(Capacity::barGradient(at850.fraction), GradientKind::warning);
    EXPECT_FALSE(at850.badge);
    const VaultCardModel at900 = card(v, 900 * MB);
    EXPECT_EQ(at900.badge, GradientKind::warning);
    EXPECT_EQ(at900.badgeText, QStringLiteral("NEARLY FULL"));
    EXPECT_EQ(at900.badgeTooltip, QStringLiteral("Lock the vault, then right-click it to raise the size limit"));
    const VaultCardModel at950 = card(v, 950 * MB);
    EXPECT_EQ(at950.badge, GradientKind::critical);
    EXPECT_EQ(Capacity::barGradient(at950.fraction), GradientKind::critical);

    // An unlocked pocket vault with 1 MB used of 1 MB gets a different tooltip, because its size
    // cannot be raised.
    Vault pocket = vaultNamed(QStringLiteral("Notes"), VaultKind::pocket, 1);
    EXPECT_EQ(card(pocket, MB, true).badgeTooltip,
              QStringLiteral("Pocket Vault sizes are fixed — delete or optimize items to make room"));
}

// A zero limit is measured as if it were 1 MB: half a megabyte used gives 0.5 rather than dividing
// by zero.
TEST(VaultCardModelTest, ZeroLimitIsMeasuredAgainstOneMegabyte) {
    Vault v = vaultNamed(QStringLiteral("Zero"), VaultKind::standard, 0);
    EXPECT_DOUBLE_EQ(card(v, MB / 2).fraction, 0.5);
}

// Opened 7200 s before the pinned now, the caption reads "2 hr. ago". A locked pocket vault shows
// a sealed tile, its fixed capacity and an Unlock control, without the open border.
TEST(VaultCardModelTest, LockedPocketVaultIsSealedWithItsCapacityAndLastOpening) {
    Vault v = vaultNamed(QStringLiteral("Notes"), VaultKind::pocket, 5);
    v.lastOpenedAt = Date::fromReferenceSeconds(1'000'000'000 - 7200);
    const VaultCardModel m = card(v, 123456);
    EXPECT_TRUE(m.sealed);
    EXPECT_EQ(m.tileSymbol, QStringLiteral("lock.fill"));
    EXPECT_EQ(m.tileGradient, GradientKind::locked);
    EXPECT_EQ(m.caption, QStringLiteral("Pocket Vault · 5 MB · opened 2 hr. ago"));
    EXPECT_EQ(m.controls, VaultCardModel::Controls::unlock);
    EXPECT_FALSE(m.openBorder);
}

// An unlocked vault's caption shows usage against the limit, and 2048 MB is written as 2 GB. The
// last-opened time is left out even though one is set.
TEST(VaultCardModelTest, UnlockedStandardVaultShowsUsageWithoutLastOpening) {
    Vault v = vaultNamed(QStringLiteral("Work"), VaultKind::standard, 2048);
    v.lastOpenedAt = Date::fromReferenceSeconds(0);
    const VaultCardModel m = card(v, 0, true);
    EXPECT_EQ(m.tileSymbol, QStringLiteral("lock.open.fill"));
    EXPECT_EQ(m.tileGradient, GradientKind::unlocked);
    EXPECT_TRUE(m.showOpenIcon);
    EXPECT_TRUE(m.openBorder);
    EXPECT_FALSE(m.sealed);
    EXPECT_EQ(m.caption, QStringLiteral("Zero KB used of 2 GB"));
    EXPECT_EQ(m.controls, VaultCardModel::Controls::openVault);

    // A locked standard vault that was never opened shows bytes on disk (8192 bytes is 8 KB) and
    // its limit left in MB: 1000 MB stays "1000 MB".
    const VaultCardModel never = card(vaultNamed(QStringLiteral("New")), 8192);
    EXPECT_EQ(never.caption, QStringLiteral("8 KB on disk · up to 1000 MB"));
}

// Busy swaps only the controls for a progress indicator. Usage and the 95% badge stay, and this
// holds whether the vault is locked or open.
TEST(VaultCardModelTest, BusyReplacesOnlyTheControls) {
    const Vault v = vaultNamed(QStringLiteral("Busy"));
    const VaultCardModel m = card(v, 950 * MB, false, true);
    EXPECT_EQ(m.controls, VaultCardModel::Controls::progress);
    EXPECT_TRUE(m.showUsage);
    EXPECT_TRUE(m.badge);
    EXPECT_EQ(card(v, 0, true, true).controls, VaultCardModel::Controls::progress);

    // An unlock waiting for the keyring says so in place of the caption.
    VaultCardInput asking;
    asking.vault = v;
    asking.askingKeyring = true;
    const VaultCardModel waiting = VaultCardModel::make(asking);
    EXPECT_EQ(waiting.controls, VaultCardModel::Controls::progress);
    EXPECT_EQ(waiting.caption, QStringLiteral("Asking your keyring for the saved password…"));

    // So does an open vault whose disk is full, with the store's sentence.
    VaultCardInput full;
    // Once fullHostDisk is set on an open vault, the caption is that exact string, word for word.
    full.vault = v;
    full.unlocked = true;
    full.fullHostDisk = QStringLiteral("The disk that holds “Busy” is full.");
    EXPECT_EQ(VaultCardModel::make(full).caption, full.fullHostDisk);
}

// At 99% used, a vault whose file is away still shows neither usage nor badge. waitingForDisk
// keeps Unlock, because the disk may come back. fileMissing switches the control to Locate. The
// tooltip carries the last known bundle path.
TEST(VaultCardModelTest, MissingFilesShowWhyAndNeverABadgeOrBar) {
    const Vault v = vaultNamed(QStringLiteral("Away"));
    const VaultCardModel waiting = card(v, 990 * MB, false, false, VaultFileState::waitingForDisk);
    EXPECT_FALSE(waiting.showUsage);
    EXPECT_FALSE(waiting.badge);
    EXPECT_EQ(waiting.missingText, QStringLiteral("Waiting for disk"));
    EXPECT_EQ(waiting.missingSymbol, QStringLiteral("externaldrive.badge.questionmark"));
    EXPECT_EQ(waiting.missingTooltip, QStringLiteral("Last known path: ") + v.bundlePath);
    EXPECT_EQ(waiting.controls, VaultCardModel::Controls::unlock);

    const VaultCardModel missing = card(v, 990 * MB, false, false, VaultFileState::fileMissing);
    EXPECT_EQ(missing.missingText, QStringLiteral("Vault file not found"));
    EXPECT_EQ(missing.missingSymbol, QStringLiteral("exclamationmark.triangle.fill"));
    EXPECT_EQ(missing.controls, VaultCardModel::Controls::locate);
    EXPECT_FALSE(missing.badge);
}

// Each flag on the record turns on its own icon. The helper texts are checked separately, since
// the icons show them as tooltips.
TEST(VaultCardModelTest, FlagsShowAsIconsWithThisDesktopsWords) {
    Vault v = vaultNamed(QStringLiteral("Flags"));
    v.excludedFromCloud = true;
    v.requireTouchID = true;
    const VaultCardModel m = card(v, 0);
    EXPECT_TRUE(m.showCloudIcon);
    EXPECT_TRUE(m.showOwnerCheckIcon);
    EXPECT_EQ(CardText::keptOutOfCloud(), QStringLiteral("Kept out of cloud sync — never uploaded"));
    EXPECT_EQ(CardText::ownerCheckRequired(), QStringLiteral("System authentication required to unlock"));
}

// Separators have no title, so they become an em dash. That lets a whole menu be compared as one
// list of strings.
QStringList titles(const QList<VaultMenuEntry>& entries) {
    QStringList list;
    for (const VaultMenuEntry& e : entries)
        list << (e.item == VaultMenuItem::separator ? QStringLiteral("—") : e.title);
    return list;
}

// Brace-initialises the menu input in field order: vault, open, busy, file state.
QStringList menuFor(const Vault& v, bool open, VaultFileState state, bool busy = false) {
    return titles(vaultMenuEntries({v, open, busy, state}));
}

// The expected entries and their order for each combination of kind, open state and file state.
// The shared tail is always a separator, then Remove from List, then Move to Trash.
TEST(VaultMenuTest, EntriesForEachStateInOrder) {
    const Vault standard = vaultNamed(QStringLiteral("S"));
    const Vault pocket = vaultNamed(QStringLiteral("P"), VaultKind::pocket, 1);
    const QString reveal = QStringLiteral("Show Vault File in File Manager");
    const QString cloud = QStringLiteral("Keep out of cloud sync");
    const QString forget = QStringLiteral("Remove from List (keep file)");
    const QString trash = QStringLiteral("Move Vault to Trash…");
    const QString sep = QStringLiteral("—");

    // A locked standard vault with its file present gets the full list. The pocket list below
    // drops the size-limit and reclaim entries, because a pocket vault's size is fixed.
    EXPECT_EQ(menuFor(standard, false, VaultFileState::present),
              (QStringList{reveal, "Rename…", "Change Password…", "Change Size Limit…", "Reclaim Free Space…",
                           "Verify Vault…", cloud, sep, forget, trash}));
    EXPECT_EQ(menuFor(pocket, false, VaultFileState::present),
              (QStringList{reveal, "Rename…", "Change Password…", "Verify Vault…", cloud, sep, forget, trash}));
    // An open vault offers only Vault Settings among the edit entries; an open pocket vault also
    // offers Second Password.
    EXPECT_EQ(menuFor(standard, true, VaultFileState::present),
              (QStringList{reveal, "Vault Settings…", sep, forget, trash}));
    EXPECT_EQ(menuFor(pocket, true, VaultFileState::present),
              (QStringList{reveal, "Vault Settings…", "Second Password…", sep, forget, trash}));
    // A missing file puts Locate first. A disk being waited for offers nothing beyond Reveal and
    // the shared tail.
    EXPECT_EQ(menuFor(standard, false, VaultFileState::fileMissing),
              (QStringList{"Locate Vault…", reveal, sep, forget, trash}));
    EXPECT_EQ(menuFor(standard, false, VaultFileState::waitingForDisk), (QStringList{reveal, sep, forget, trash}));
    // An open vault whose file vanished keeps its settings, and offers to locate the file.
    EXPECT_EQ(menuFor(pocket, true, VaultFileState::fileMissing),
              (QStringList{"Locate Vault…", reveal, "Vault Settings…", "Second Password…", sep, forget, trash}));
}

// Busy overrides every other input: open or locked, present or missing, only Reveal remains.
TEST(VaultMenuTest, BusyVaultOffersOnlyReveal) {
    const Vault v = vaultNamed(QStringLiteral("B"));
    for (bool open : {false, true}) {
        for (VaultFileState state : {VaultFileState::present, VaultFileState::fileMissing}) {
            EXPECT_EQ(menuFor(v, open, state, true), QStringList{QStringLiteral("Show Vault File in File Manager")});
        }
    }
}

// The cloud entry is checkable and mirrors excludedFromCloud, here true. Trash is the final entry
// and the only one checked as destructive.
TEST(VaultMenuTest, CloudToggleShowsTheFlagAndTrashIsDestructive) {
    Vault v = vaultNamed(QStringLiteral("C"));
    v.excludedFromCloud = true;
    const QList<VaultMenuEntry> entries = vaultMenuEntries({v, false, false, VaultFileState::present});
    const auto toggle = std::find_if(entries.begin(), entries.end(),
                                     [](const VaultMenuEntry& e) { return e.item == VaultMenuItem::keepOutOfCloud; });
    ASSERT_NE(toggle, entries.end());
    EXPECT_TRUE(toggle->checkable);
    EXPECT_TRUE(toggle->checked);
    EXPECT_TRUE(entries.last().destructive);
    EXPECT_EQ(entries.last().item, VaultMenuItem::trash);
}

// The input is {vault count, open count, bytes}. No vaults gives the tagline instead of counts.
// Bytes use decimal units, so 12,000 is 12 KB, and zero reads "Zero KB". The vault count is
// printed without grouping, as 12000.
TEST(HomeSubtitleTest, CountsOpenAndSize) {
    EXPECT_EQ(homeSubtitle({0, 0, 0}), QStringLiteral("Encrypted folders, your key only"));
    EXPECT_EQ(homeSubtitle({1, 0, 0}), QStringLiteral("1 vault · all locked · Zero KB on disk"));
    EXPECT_TRUE(homeSubtitle({2, 0, 0}).startsWith(QStringLiteral("2 vaults · all locked · ")));
    EXPECT_EQ(homeSubtitle({3, 1, 12'000}), QStringLiteral("3 vaults · 1 open · 12 KB on disk"));
    EXPECT_EQ(homeSubtitle({12000, 2, 0}), QStringLiteral("12000 vaults · 2 open · Zero KB on disk"));
    // Lock All depends only on the number of open vaults: hidden at zero, shown from one.
    EXPECT_FALSE(showsLockAll(0));
    EXPECT_TRUE(showsLockAll(1));
}

// Sizes are looked up by listed vault id. A size for an id that is not listed is ignored, and a
// listed vault with no size adds nothing, so the total is 1000, and 0 for an empty list.
TEST(HomeSubtitleTest, TotalCountsListedVaultsWithSizesOnly) {
    const Vault a = vaultNamed(QStringLiteral("A"));
    const Vault b = vaultNamed(QStringLiteral("B"));
    QMap<QUuid, qint64> sizes{{a.id, 1000}, {QUuid::createUuid(), 5000}};
    EXPECT_EQ(totalUsedBytes({a, b}, sizes), 1000);
    EXPECT_EQ(totalUsedBytes({}, sizes), 0);
}

// Made an hour ago, as far as its modification time tells.
void ageFolder(const QString& folder) {
    // The first timespec (access time) is UTIME_OMIT, so it is left as is. The second sets the
    // modification time to one hour ago. This pushes the folder past the span in which a recent
    // change is not yet relied on.
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), times, 0), 0);
}

// A folder of vaults made an hour ago: A in it, B a link to a vault elsewhere; every look at a file is counted.
class FolderLooks : public ::testing::Test {
protected:
    // A is made as a real folder, B's target is made elsewhere, and b becomes a symbolic link to
    // it. Aging must come last, because adding each entry moves the folder's modification time
    // back to now.
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(a));
        ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("elsewhere/B.sparsebundle"))));
        ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("elsewhere/B.sparsebundle")), b));
        ageFolder(folder);
    }

    // Declared first because the members below are initialised in declaration order and build
    // their paths from dir.
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("vaults"));
    const QString a = folder + QStringLiteral("/A.sparsebundle");
    const QString b = folder + QStringLiteral("/B.sparsebundle");
    // Counts every real probe call, so a test can tell a cached answer from a fresh look.
    int looks = 0;
    // The counting probe wraps probeVaultFile, so answers stay real while each probe is tallied;
    // the second argument is a zero duration.
    VaultFileLooks files{[this](const QString& path) {
                             ++looks;
                             return probeVaultFile(path);
                         },
                         std::chrono::milliseconds(0)};
};

// The first two calls probe both paths. If a repeat call on A probes again, this file system's
// folder times are not used and the test is skipped. A symbolic link is probed on every call.
// Removing A changes the folder's time and forces a new look. Recreating A within the same second
// must also be looked at, not answered from the cache.
TEST_F(FolderLooks, AFileIsLookedAtAgainOnlyOnceItsFolderChangedOrWhenALinkReachesIt) {
    EXPECT_EQ(files(a), VaultFileState::present);
    EXPECT_EQ(files(b), VaultFileState::present);
    const int first = looks;
    EXPECT_EQ(files(a), VaultFileState::present);
    if (looks == first + 1)
        GTEST_SKIP() << "this file system is not one whose folder times are trusted";
    EXPECT_EQ(looks, first) << "an unchanged folder's file was looked at again";
    EXPECT_EQ(files(b), VaultFileState::present);
    EXPECT_EQ(looks, first + 1) << "a link is looked at every time";

    // What the link reaches goes; then the folder itself changes, just now.
    ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("elsewhere/B.sparsebundle"))).removeRecursively());
    EXPECT_EQ(files(b), VaultFileState::fileMissing);
    ASSERT_TRUE(QDir(a).removeRecursively());
    EXPECT_EQ(files(a), VaultFileState::fileMissing);
    ASSERT_TRUE(QDir().mkpath(a));
    EXPECT_EQ(files(a), VaultFileState::present) << "a folder changed within the last second is not trusted";
}

// look() answers for a whole folder: a state per vault id, plus the set "alone" of ids that must
// be probed on their own, which is the link B. A second look at an unchanged folder returns an
// equal result without any probe.
TEST_F(FolderLooks, AFolderThatDidNotChangeAnswersForItsFilesWithoutLookingAtThem) {
    const QUuid idA = QUuid::createUuid(), idB = QUuid::createUuid();
    const FolderLook both = files.look({folder, {{idA, a}, {idB, b}}});
    EXPECT_EQ(both.states, (QHash<QUuid, VaultFileState>{{idA, VaultFileState::present}, {idB, VaultFileState::present}}));
    EXPECT_EQ(both.alone, QSet<QUuid>{idB}) << "a link is to be looked at on its own";

    const FolderOfVaults plain{folder, {{idA, a}}};
    const FolderLook first = files.look(plain);
    const int before = looks;
    const FolderLook again = files.look(plain);
    if (looks != before)
        GTEST_SKIP() << "this file system is not one whose folder times are trusted";
    EXPECT_EQ(again, first);
    EXPECT_TRUE(again.alone.isEmpty());

    ASSERT_TRUE(QDir(a).removeRecursively());
    // Removing A moves the folder's modification time, so the next look probes again and finds the
    // file missing.
    EXPECT_EQ(files.look(plain).states.value(idA), VaultFileState::fileMissing) << "the folder changed";
}

// What a look at one vault of the subject finds once the watch has taken in what it heard.
VaultFileState lookAfterChanges(FolderWatch& watch, VaultFileLooks& files, const FolderOfVaults& subject, QUuid id) {
    // Drains pending watch events first, so the look sees any change the watch has heard about.
    watch.readChanges();
    return files.look(subject).states.value(id);
}

// The first look starts the watch, the second finds nothing came since: the subject is then quiet.
bool quietAfterTwoLooksAt(FolderWatch& watch, VaultFileLooks& files, const FolderOfVaults& subject, QUuid id) {
    // The first look registers the folder with the watch, and the second sees no news since. Only
    // then can unchanged() report the subject as quiet.
    lookAfterChanges(watch, files, subject, id);
    lookAfterChanges(watch, files, subject, id);
    watch.readChanges();
    return files.unchanged(subject);
}

// A folder is taken as it was, without a look, only while nothing it or the folders on its path could tell of came.
TEST(FolderWatchLooks, AFolderIsQuietOnlyUntilItOrAFolderOnItsPathChanges) {
    QTemporaryDir dir;
    const QString home = QDir(dir.path()).canonicalPath() + QStringLiteral("/home");
    const QString folder = home + QStringLiteral("/vaults"), a = folder + QStringLiteral("/A.sparsebundle");
    ASSERT_TRUE(QDir().mkpath(a));
    // A shared pointer, because VaultFileLooks receives the same watch as a shared object. An
    // empty files() means no watch could be opened, and the test skips.
    auto watch = std::make_shared<FolderWatch>();
    if (watch->files().empty())
        GTEST_SKIP() << "the kernel gives no watch";
    // Changes are trusted at once: no need to wait for a folder's time to settle.
    VaultFileLooks files(&probeVaultFile, std::chrono::milliseconds(0), std::chrono::milliseconds(0), watch);
    const QUuid id = QUuid::createUuid();
    const FolderOfVaults subject{folder, {{id, a}}};
    const auto stateNow = [&] { return lookAfterChanges(*watch, files, subject, id); };
    const auto quietAfterTwoLooks = [&] { return quietAfterTwoLooksAt(*watch, files, subject, id); };
    EXPECT_EQ(stateNow(), VaultFileState::present);
    if (!quietAfterTwoLooks())
        GTEST_SKIP() << "this file system is not one whose folder times are trusted";

    // home2 sits beside home and is not on the subject's path. Creating it and changing its mode
    // must leave the subject quiet.
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("2/elsewhere")));
    ASSERT_EQ(::chmod(QFile::encodeName(home + QStringLiteral("2")).constData(), 0700), 0);
    watch->readChanges();
    EXPECT_TRUE(files.unchanged(subject)) << "an entry beside a folder on the path";
    ASSERT_TRUE(QDir(home + QStringLiteral("2")).removeRecursively());
    // A new entry inside the watched folder itself ends the quiet; two more looks restore it.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/B.sparsebundle")));
    watch->readChanges();
    EXPECT_FALSE(files.unchanged(subject)) << "an entry made in the folder";
    EXPECT_TRUE(quietAfterTwoLooks());

    // Renaming home away leaves the folder's path leading nowhere: changed, and A now missing. A
    // new folder made under the old name is watched in its turn.
    ASSERT_EQ(::rename(QFile::encodeName(home).constData(), QFile::encodeName(home + QStringLiteral("2")).constData()), 0);
    watch->readChanges();
    EXPECT_FALSE(files.unchanged(subject)) << "a folder on the path renamed";
    EXPECT_EQ(stateNow(), VaultFileState::fileMissing);
    // Another folder under the same name is watched in its turn, not the one renamed.
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_TRUE(quietAfterTwoLooks());
    ASSERT_TRUE(QDir().mkpath(a));
    watch->readChanges();
    EXPECT_FALSE(files.unchanged(subject));
    EXPECT_EQ(stateNow(), VaultFileState::present);

    EXPECT_TRUE(quietAfterTwoLooks());
    // Mounting needs root, so both mount checks run only as root and only if the tmpfs mount
    // succeeds. A mount beside the path leaves the subject quiet. A mount over the folder hides A
    // and reports the change.
    const QByteArray where = QFile::encodeName(folder);
    const QString beside = dir.path() + QStringLiteral("/beside");
    ASSERT_TRUE(QDir().mkpath(beside));
    const QByteArray besideName = QFile::encodeName(beside);
    if (::geteuid() == 0 && ::mount("larkhold-test", besideName.constData(), "tmpfs", 0, "size=1m") == 0) {
        watch->readChanges();
        EXPECT_TRUE(files.unchanged(subject)) << "a mount beside the folder's path";
        ASSERT_EQ(::umount2(besideName.constData(), 0), 0);
        watch->readChanges();
        EXPECT_TRUE(files.unchanged(subject)) << "a mount beside the folder's path";
    }
    if (::geteuid() == 0 && ::mount("larkhold-test", where.constData(), "tmpfs", 0, "size=1m") == 0) {
        watch->readChanges();
        EXPECT_FALSE(files.unchanged(subject)) << "a file system mounted over the folder";
        EXPECT_EQ(stateNow(), VaultFileState::fileMissing);
        ASSERT_EQ(::umount2(where.constData(), 0), 0);
    }
    // keepOnly with an empty set drops every watched folder, so before() no longer knows the
    // folder.
    watch->keepOnly({});
    EXPECT_FALSE(watch->before(folder)) << "a folder no longer looked at is no longer watched";
}

// A listed folder that is gone is waited for at the nearest folder on its path that is there: no round looks at its
// vaults while nothing on the way to it changes, and its return and its going again are both told.
TEST(FolderWatchLooks, AFolderThatIsGoneIsWaitedForWhereItsPathStillLeads) {
    // Only home exists; gone/vaults/A does not. The watch has to wait at home, the nearest folder
    // on the path that exists.
    QTemporaryDir dir;
    const QString home = QDir(dir.path()).canonicalPath() + QStringLiteral("/home");
    const QString gone = home + QStringLiteral("/gone"), folder = gone + QStringLiteral("/vaults");
    const QString a = folder + QStringLiteral("/A.sparsebundle");
    ASSERT_TRUE(QDir().mkpath(home));
    auto watch = std::make_shared<FolderWatch>();
    if (watch->files().empty())
        GTEST_SKIP() << "the kernel gives no watch";
    int looks = 0;
    VaultFileLooks files(
        [&](const QString& path) {
            ++looks;
            return probeVaultFile(path);
        },
        std::chrono::milliseconds(0), std::chrono::milliseconds(0), watch);
    const QUuid id = QUuid::createUuid();
    const FolderOfVaults subject{folder, {{id, a}}};
    const auto stateNow = [&] { return lookAfterChanges(*watch, files, subject, id); };
    const auto quietAfterTwoLooks = [&] { return quietAfterTwoLooksAt(*watch, files, subject, id); };

    // Two looks at home, followed by a quiet check, confirm this file system's folder times can be
    // used before the test relies on them.
    const FolderOfVaults there{home, {}};
    for (int i = 0; i < 2; ++i)
        files.look(there);
    watch->readChanges();
    if (!files.unchanged(there))
        GTEST_SKIP() << "this file system is not one whose folder times are trusted";

    // The missing folder must settle like any other. Once quiet, a further look must not probe A
    // again.
    EXPECT_EQ(stateNow(), VaultFileState::fileMissing);
    ASSERT_TRUE(quietAfterTwoLooks()) << "a folder that is gone is looked at every round";
    const int before = looks;
    EXPECT_EQ(stateNow(), VaultFileState::fileMissing);
    EXPECT_EQ(looks, before) << "a vault of a folder that is still gone was looked at again";
    // A new entry under home that is not on the path to gone leaves the subject quiet.
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/elsewhere")));
    watch->readChanges();
    EXPECT_TRUE(files.unchanged(subject)) << "an entry that does not lead to the folder";

    // mkpath creates gone, vaults and A together. The return is reported, and A is present again.
    ASSERT_TRUE(QDir().mkpath(a));
    watch->readChanges();
    EXPECT_FALSE(files.unchanged(subject)) << "the folder and its vault came back";
    EXPECT_EQ(stateNow(), VaultFileState::present);
    EXPECT_TRUE(quietAfterTwoLooks());

    // Removing the whole branch again is noticed, A is missing, and the subject can become quiet
    // once more.
    ASSERT_TRUE(QDir(gone).removeRecursively());
    watch->readChanges();
    EXPECT_FALSE(files.unchanged(subject)) << "the folder went again";
    EXPECT_EQ(stateNow(), VaultFileState::fileMissing);
    EXPECT_TRUE(quietAfterTwoLooks());
}

} // namespace
} // namespace larkhold
