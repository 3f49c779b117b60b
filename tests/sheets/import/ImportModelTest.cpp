/*
 * Tests the import window's model: how it titles the handed-over files, picks and unlocks a vault,
 * copies or moves files into a pocket vault or a mounted volume, refuses vaults, and reports
 * results, remarks and errors. Each model is built by the fixture from the fixture's store,
 * secrets and defaults, a FakeTrash whose hook runs on the copying thread, and a 1 ms close delay.
 * A replacement fsync can make one chosen folder's sync fail, so a move can be seen to keep its
 * original. Most tests wait for an import with QCoro::waitFor; the threading tests keep the task
 * and hold the trash to look at the store while a copy is half done.
 */
#include "ImportModel.h"

#include "HangingShare.h"
#include "PocketTestSupport.h"

#include <QSignalSpy>
#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// The one folder whose fsync fails, as on a disk that turns its entries away (a file system that
// gave up its journal), while the files in it sync fine; no folder while the inode is 0.
std::atomic<dev_t> failingFolderDevice{0};
// Zero means no folder fails, and fsync checks it first; the device is compared as well because
// inode numbers repeat across file systems. Both are atomic because the copying thread reads what
// the test thread stores.
std::atomic<ino_t> failingFolderInode{0};

} // namespace

// Stands in for the C library's fsync in this program, so that a folder's sync can fail on its own.
extern "C" int fsync(int fd) {
    // RTLD_NEXT finds the next fsync in lookup order, the C library's. The static local resolves
    // it once, on the first call, and C++ makes that first initialisation thread-safe.
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat st {};
    // Only a descriptor that fstat reports as a directory with the chosen inode and device fails.
    // Files inside that folder, every other folder, and any descriptor fstat cannot read go on to
    // the real call.
    if (failingFolderInode.load() != 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_ino == failingFolderInode.load() && st.st_dev == failingFolderDevice.load()) {
        // Returning -1 with errno set follows the C library's own failure convention, so the
        // caller sees an ordinary I/O error.
        errno = EIO;
        return -1;
    }
    return real(fd);
}

namespace larkhold::test {
namespace {

// The model takes URLs, so plain paths become file URLs here; the title test shows the model
// dropping any URL that is not local.
QList<QUrl> urlsOf(const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls.append(QUrl::fromLocalFile(path));
    return urls;
}

// A trash that moves files into a folder of the test, fails for names it is told, and can hold
// the copying thread until the test lets it go on. Called from the copying thread.
class FakeTrash {
public:
    // The folder is made up front so the rename in the hook always has a target directory.
    explicit FakeTrash(QString folder) : folder_(std::move(folder)) { QDir().mkpath(folder_); }

    // The hook captures this, so the FakeTrash must outlive every model and copy using it; as a
    // fixture member it lives for the whole test.
    TrashFunction function() {
        return [this](const QString& path, QString* reason) {
            std::unique_lock lock(mutex_);
            // waiting_ changes under the same mutex the test reads it with, so waiting() returning
            // 1 means the copying thread is parked right here. The predicate wait ignores spurious
            // wake-ups and returns at once when the trash is open.
            ++waiting_;
            released_.wait(lock, [this] { return open_; });
            --waiting_;
            // The match is on the file name alone, so failFor("b.txt") refuses a b.txt from any
            // folder; a refused path is not added to trashed_ and its file stays where it is.
            if (failing_.contains(QFileInfo(path).fileName())) {
                *reason = QStringLiteral("The trash is full.");
                return false;
            }
            trashed_.append(path);
            // The rename's result is the hook's answer; the file lands in the trash folder under
            // its own name.
            return QFile::rename(path, folder_ + QLatin1Char('/') + QFileInfo(path).fileName());
        };
    }
    // Names only accumulate; nothing removes one, so a refused name stays refused for the rest of
    // the test.
    void failFor(const QString& name) {
        std::lock_guard lock(mutex_);
        failing_.append(name);
    }
    // From now on every trash call blocks until release().
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // The flag is set under the lock and the notify comes after it, so woken threads do not block
    // at once on a mutex still held here.
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    // Polled by the test, through eventually, to learn when the copy has reached its trash step.
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // Returns a copy taken under the lock, so the test can read it while the copying thread may
    // still append.
    QStringList trashed() {
        std::lock_guard lock(mutex_);
        return trashed_;
    }

private:
    QString folder_;
    std::mutex mutex_;
    std::condition_variable released_;
    // Open from the start, so trash calls pass straight through unless a test calls hold().
    bool open_ = true;
    int waiting_ = 0;
    QStringList failing_;
    QStringList trashed_;
};

// Fixture for import tests that builds models against the fixture's store and routes every trash
// call through one FakeTrash.
class Import : public PocketFixture {
protected:
    // The trash folder sits under the fixture's dir, next to the test's other files.
    Import() : trash(dir.filePath(QStringLiteral("trash"))) {}

    // Builds a model with all its dependencies set. selectFirstVault runs before the model is
    // returned, so tests that never pick a vault import into the first vault listed.
    std::unique_ptr<ImportModel> model(const QStringList& files) {
        ImportDeps deps;
        deps.store = store.get();
        deps.secrets = &secrets;
        deps.defaults = &defaults;
        deps.trash = trash.function();
        // A 1 ms pause keeps the wait for closeRequested short in the tests that look for it.
        deps.closeDelay = std::chrono::milliseconds(1);
        deps.volumesAreMounts = false; // the stand-in volumes are plain folders
        auto made = std::make_unique<ImportModel>(deps, urlsOf(files));
        made->selectFirstVault();
        return made;
    }

    // Blocks until the whole import, saving and trashing included, has finished; move true asks
    // for the originals to go to the trash.
    void run(ImportModel& import, bool move) { QCoro::waitFor(import.run(move)); }

    // Asks importRefusals about one path and takes its single answer. No value means the path is
    // accepted; the 60-second limit is long enough that no answer here comes from running out of
    // time.
    std::optional<QString> refusal(const QString& path) {
        return QCoro::waitFor(importRefusals({path}, *store, std::chrono::milliseconds(60'000))).front();
    }

    // Hidden entries are listed and sorted by name, so a temporary or partial file left behind by
    // a failed copy would show up in a comparison.
    QStringList volumeEntries(const Vault& vault) const {
        QStringList entries = QDir(fakeMountPoint(vault.name))
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        // The store's marker that keeps search indexing out of the volume.
        entries.removeAll(QStringLiteral(".metadata_never_index"));
        return entries;
    }

    FakeTrash trash;
};

// One file is titled by its quoted name, more by a count. The mixed model has only its store set
// and never selects a vault, because only files() is read from it.
TEST_F(Import, TitleCountsTheFilesHandedOver) {
    startPocketStore();
    EXPECT_EQ(model({QStringLiteral("/in/report.pdf")})->title(), QStringLiteral("Add “report.pdf” to a vault"));
    EXPECT_EQ(model({QStringLiteral("/in/a.pdf"), QStringLiteral("/in/b.pdf")})->title(),
              QStringLiteral("Add 2 items to a vault"));
    ImportDeps deps;
    deps.store = store.get();
    ImportModel mixed(
        deps, {QUrl(QStringLiteral("https://example.org/a.pdf")), QUrl::fromLocalFile(QStringLiteral("/in/b.pdf"))});
    EXPECT_EQ(mixed.files(), QStringList{QStringLiteral("/in/b.pdf")}) << "only local files are taken";
    // subtitle is static and the same for every model.
    EXPECT_EQ(ImportModel::subtitle(), QStringLiteral("The vault unlocks if needed, files are copied in"));
}

// freeName asks taken about each candidate. With "report.pdf" and "report 2.pdf" taken,
// "report.pdf" becomes "report 3.pdf", the number going before the extension; "notes" has no
// extension and becomes "notes 2"; a free name comes back unchanged.
TEST_F(Import, FreeNamesNumberFromTwo) {
    const QStringList present{QStringLiteral("report.pdf"), QStringLiteral("report 2.pdf"), QStringLiteral("notes")};
    const auto taken = [&](const QString& name) { return present.contains(name); };
    EXPECT_EQ(freeName(QStringLiteral("report.pdf"), taken), QStringLiteral("report 3.pdf"));
    EXPECT_EQ(freeName(QStringLiteral("notes"), taken), QStringLiteral("notes 2"));
    EXPECT_EQ(freeName(QStringLiteral("other.pdf"), taken), QStringLiteral("other.pdf"));
}

TEST_F(Import, PasswordFieldOnlyWithoutASavedPassword) {
    // This vault is made first, so it heads the list and selectFirstVault picks it.
    const Vault withSaved = pocketVault(QStringLiteral("Saved"), QStringLiteral("saved password"));
    const Vault without = pocketVault(QStringLiteral("Typed"), QStringLiteral("typed password"));
    startPocketStore();
    secrets.savePassword(QStringLiteral("saved password"), withSaved.id);
    auto import = model({inputFile(QStringLiteral("a.txt"), "A short note to carry over.")});
    EXPECT_EQ(import->selectedVaultID(), withSaved.id) << "the first vault of the list";
    // A saved password hides the field and lets the run go ahead as it is.
    EXPECT_FALSE(import->needsPassword());
    EXPECT_TRUE(import->canRun());

    import->setSelectedVaultID(without.id);
    // The second vault has nothing saved, so it cannot run until a password is typed.
    EXPECT_TRUE(import->needsPassword());
    EXPECT_FALSE(import->canRun());
    import->setPassword(QStringLiteral("typed password"));
    EXPECT_TRUE(import->canRun());
    EXPECT_EQ(import->copyButtonLabel(), QStringLiteral("Copy In"));
    EXPECT_EQ(import->moveButtonLabel(), QStringLiteral("Move In (originals to Trash)"));

    // Copies into the typed-password vault, which unlocks it along the way.
    run(*import, false);
    EXPECT_TRUE(store->isUnlocked(without.id));
    EXPECT_FALSE(secrets.saved(without.id).has_value()) << "a typed password is never saved";
    EXPECT_EQ(store->pocketSession(without.id)->document().items().size(), 1u);
}

TEST_F(Import, NoVaultsMeansNothingToRun) {
    startPocketStore();
    auto import = model({QStringLiteral("/in/a.pdf")});
    EXPECT_FALSE(import->selectedVaultID().has_value());
    EXPECT_FALSE(import->canRun());
    // With no vault selected the run returns at once and leaves nothing marked as working.
    run(*import, false);
    EXPECT_FALSE(import->working());
}

// A move into a pocket vault unlocked with its saved password: both files become items, the
// originals go to the trash, and the window closes on its own.
TEST_F(Import, SavedPasswordUnlocksAndTheItemsAreSaved) {
    pocket = pocketVault(QStringLiteral("Travel"), QStringLiteral("correct horse"));
    startPocketStore();
    secrets.savePassword(QStringLiteral("correct horse"), pocket.id);
    const QString note = inputFile(QStringLiteral("Packing.txt"), "Passport, tickets, charger and the blue jacket.");
    const QString pdf = inputFile(QStringLiteral("Ticket.pdf"), testPdf());
    auto import = model({note, pdf});
    QSignalSpy closing(import.get(), &ImportModel::closeRequested);

    run(*import, true);
    EXPECT_EQ(import->resultMessage(), QStringLiteral("2 item(s) moved in — originals are in the Trash."));
    EXPECT_TRUE(import->remarks().isEmpty());
    // Straight after the run the label still reads "Working…"; it changes only when the close
    // delay has passed and closeRequested has fired.
    EXPECT_EQ(import->copyButtonLabel(), QStringLiteral("Working…")) << "through the pause before closing";
    EXPECT_TRUE(eventually([&] { return closing.count() == 1; }));
    EXPECT_FALSE(import->working());

    EXPECT_FALSE(QFileInfo::exists(note));
    EXPECT_FALSE(QFileInfo::exists(pdf));
    const PocketItems saved = itemsOnDisk(QStringLiteral("correct horse"));
    // Reading the items back from disk with the password shows the vault was saved before either
    // original went; index 1 is the PDF, so the handed-over order is kept.
    ASSERT_EQ(saved.size(), 2u) << "the originals went only after the vault had saved the items";
    EXPECT_EQ(bytesOf(saved[1]), testPdf());
}

// The JPEG is stored re-encoded, so it is not the file itself and its original is kept with a
// remark; the PDF is stored byte for byte and its original goes to the trash.
TEST_F(Import, ReEncodedPhotosKeepTheirOriginalsAndSaySo) {
    openPocket();
    const QString photo = inputFile(QStringLiteral("Beach.jpg"), encodedPicture(testPicture(64, 48), "jpeg"));
    const QString pdf = inputFile(QStringLiteral("Ticket.pdf"), testPdf());
    auto import = model({photo, pdf});
    QSignalSpy closing(import.get(), &ImportModel::closeRequested);

    run(*import, true);
    EXPECT_EQ(import->resultMessage(), QStringLiteral("2 item(s) copied in — 1 original(s) are in the Trash."));
    EXPECT_EQ(import->remarks(),
              QStringList{QStringLiteral("“Beach.jpg” stays where it is: the vault holds a re-encoded copy (resized or "
                                         "converted), not the original file.")});
    EXPECT_TRUE(QFileInfo::exists(photo));
    EXPECT_FALSE(QFileInfo::exists(pdf));
    EXPECT_TRUE(import->finished());
    // A finished import cannot run again, so the same files are never added twice.
    EXPECT_FALSE(import->canRun()) << "nothing is imported twice";
    EXPECT_EQ(import->cancelButtonLabel(), QStringLiteral("Close"));
    QCoreApplication::processEvents();
    // A result with remarks waits for the user instead of closing on its own.
    EXPECT_EQ(closing.count(), 0) << "a result with something to read stays on screen";
}

// One refused file makes a move keep every original: the other two still go in, but only as
// copies, and the reason is shown in the import window.
TEST_F(Import, MovingWhenAFileIsRefusedTrashesNothingAndShowsWhy) {
    openPocket();
    const QString a = inputFile(QStringLiteral("a.txt"), "The first note that goes in as it is.");
    const QString bad = inputFile(QStringLiteral("tool.bin"), QByteArray("\x00\x01\x02\x03", 4));
    const QString c = inputFile(QStringLiteral("c.pdf"), testPdf());
    auto import = model({a, bad, c});
    run(*import, true);
    EXPECT_EQ(store->pocketSession(pocket.id)->document().items().size(), 2u);
    EXPECT_EQ(import->resultMessage(), QStringLiteral("2 item(s) copied in."));
    ASSERT_EQ(import->remarks().size(), 2);
    EXPECT_TRUE(import->remarks()[0].startsWith(QStringLiteral("“tool.bin” can’t be added")));
    EXPECT_EQ(import->remarks()[1], QStringLiteral("No original was moved to the Trash, as not every file went in."));
    EXPECT_TRUE(trash.trashed().isEmpty());
    EXPECT_TRUE(store->errorMessage().isEmpty()) << "shown in the import window, not left for the main window";
}

// The trash refuses only b.txt, so a.txt is trashed and b.txt stays with a remark naming the
// trash's reason.
TEST_F(Import, AnOriginalTheTrashRefusesIsNamed) {
    openPocket();
    const QString a = inputFile(QStringLiteral("a.txt"), "The first note that goes in as it is.");
    const QString b = inputFile(QStringLiteral("b.txt"), "The second note, also stored as it is.");
    trash.failFor(QStringLiteral("b.txt"));
    auto import = model({a, b});
    run(*import, true);
    EXPECT_EQ(import->resultMessage(), QStringLiteral("2 item(s) copied in — 1 original(s) are in the Trash."));
    EXPECT_EQ(
        import->remarks(),
        QStringList{QStringLiteral("“b.txt” is in the vault, but couldn’t be moved to the Trash: The trash is full.")});
    EXPECT_TRUE(QFileInfo::exists(b));
}

// A save that fails at its first byte keeps every original and leaves the import unable to run
// again.
TEST_F(Import, AFailedSaveKeepsEveryOriginal) {
    PocketSession* session = openPocket();
    const QString a = inputFile(QStringLiteral("a.txt"), "A note that cannot be saved just now.");
    auto import = model({a});
    WriteFaultPlan plan;
    plan.failAfterBytes = 0;
    // The global fault plan makes the vault's writes fail at once; it is cleared right after the
    // run so that later writes in the test work normally.
    larkholdTestWriteFault = &plan;
    run(*import, true);
    larkholdTestWriteFault = nullptr;
    ASSERT_TRUE(import->errorText().has_value());
    EXPECT_TRUE(import->errorText()->startsWith(QStringLiteral("Not saved: "))) << import->errorText()->toStdString();
    EXPECT_FALSE(import->resultMessage().has_value());
    EXPECT_TRUE(QFileInfo::exists(a));
    EXPECT_TRUE(trash.trashed().isEmpty());
    // The item stays in the open vault's document even though the save failed.
    EXPECT_EQ(session->document().items().size(), 1u) << "the item stays in the open vault";
    EXPECT_FALSE(import->canRun()) << "importing again would add it twice";
}

// A wrong typed password is reported in the import window, the import stays unfinished, and the
// password is kept so it can be corrected and the import run again.
TEST_F(Import, AWrongPasswordShowsInTheWindow) {
    pocket = pocketVault(QStringLiteral("Travel"), QStringLiteral("correct horse"));
    startPocketStore();
    auto import = model({inputFile(QStringLiteral("a.txt"), "A note for a vault that stays shut.")});
    import->setPassword(QStringLiteral("wrong horse"));
    run(*import, false);
    EXPECT_EQ(import->errorText(), QStringLiteral("Wrong password for “Travel”."));
    EXPECT_TRUE(store->errorMessage().isEmpty());
    EXPECT_FALSE(import->working());
    EXPECT_FALSE(import->finished());
    EXPECT_EQ(import->password(), QStringLiteral("wrong horse")) << "kept to correct and try again";
    import->setPassword(QStringLiteral("correct horse"));
    EXPECT_TRUE(import->canRun());
    run(*import, false);
    EXPECT_EQ(import->resultMessage(), QStringLiteral("1 item(s) copied in."));
}

// The share is a FUSE mount that can be made to stop answering; the test is skipped where FUSE
// cannot be mounted.
TEST_F(Import, TheRefusalCheckDoesNotWaitForAVaultOnAShareThatStoppedAnswering) {
    HangingShare share;
    if (!share.isMounted())
        GTEST_SKIP() << "FUSE cannot be mounted here";
    Vault away = newRecord(QStringLiteral("Away"), VaultKind::standard, QStringLiteral(".sparsebundle"), 1024);
    away.bundlePath = share.path() + QStringLiteral("/Away.sparsebundle");
    QDir().mkpath(share.backing() + QStringLiteral("/Away.sparsebundle"));
    listed.append(away);
    startStore();
    // From here on any file system call into the share blocks.
    share.hang();
    // Whatever did not answer is compared as written: still refused when it names the vault or holds it.
    const QList<std::optional<QString>> refusals =
        QCoro::waitFor(importRefusals({inputFile(QStringLiteral("fine.txt"), "fine"), away.bundlePath, share.path()},
                                      *store, std::chrono::milliseconds(100)));
    EXPECT_EQ(refusals,
              (QList<std::optional<QString>>{
                  std::nullopt, QStringLiteral("“Away.sparsebundle” is a vault. A vault can’t be added to a vault."),
                  QStringLiteral("“share” holds a vault. A vault can’t be added to a vault.")}));
}

// A vault is refused whether it is a pocket vault's bundle, an unlocked volume's mount point, a
// folder holding bundles or mount points, or any item with a vault suffix; an ordinary file is
// accepted.
TEST_F(Import, VaultsAreRefusedByName) {
    const Vault inside = pocketVault(QStringLiteral("Inner"), QStringLiteral("inner password"));
    const Vault standard = standardVault(QStringLiteral("Archive"));
    openPocket();
    ASSERT_TRUE(unlockWith(standard, QStringLiteral("pw")));
    const QString stray = inputFile(QStringLiteral("Old.pocketvault"), QByteArray(100, 'x'));

    EXPECT_EQ(refusal(inside.bundlePath),
              QStringLiteral("“Inner.pocketvault” is a vault. A vault can’t be added to a vault."));
    EXPECT_EQ(refusal(store->mountPoints().value(standard.id)),
              QStringLiteral("“Archive” is the volume of an unlocked vault. A vault can’t be added to a vault."));
    EXPECT_EQ(refusal(dir.filePath(QStringLiteral("vaults"))),
              QStringLiteral("“vaults” holds a vault. A vault can’t be added to a vault."));
    // The folder holding the volumes' mount points is refused because it holds one.
    EXPECT_EQ(refusal(tool(QStringLiteral("volumes"))),
              QStringLiteral("“volumes” holds a vault. A vault can’t be added to a vault."));
    // A file with the vault suffix is refused even though no listed vault has that name; the
    // ".nosync" name is refused the same way.
    EXPECT_EQ(refusal(stray), QStringLiteral("“Old.pocketvault” is a vault. A vault can’t be added to a vault."));
    const QString unsynced = inputFile(QStringLiteral("Kept Away.nosync"), QByteArray(100, 'x'));
    EXPECT_EQ(refusal(unsynced), QStringLiteral("“Kept Away.nosync” is a vault. A vault can’t be added to a vault."));
    EXPECT_FALSE(refusal(inputFile(QStringLiteral("fine.txt"), "fine")).has_value());

    // One vault and one note are imported together: the note goes in, the vault is turned away
    // with the first remark, and the bundle is left where it is even though this is a move.
    auto import = model({inside.bundlePath, inputFile(QStringLiteral("note.txt"), "A real note for the vault here.")});
    import->setSelectedVaultID(pocket.id);
    run(*import, true);
    EXPECT_EQ(store->pocketSession(pocket.id)->document().items().size(), 1u);
    EXPECT_EQ(import->remarks().front(),
              QStringLiteral("“Inner.pocketvault” is a vault. A vault can’t be added to a vault."));
    EXPECT_TRUE(QFileInfo::exists(inside.bundlePath));
}

// Fixture whose tests import into a standard vault unlocked as a mounted volume; volumeFile gives
// paths inside its mount folder.
class ImportToVolume : public Import {
protected:
    void SetUp() override {
        volume = standardVault(QStringLiteral("Archive"));
        startPocketStore();
        // Each test starts with the volume already unlocked, so a failed unlock stops the test
        // here with the store's message.
        ASSERT_TRUE(unlockWith(volume, QStringLiteral("pw"))) << store->errorMessage().toStdString();
    }
    QString volumeFile(const QString& name) const { return fakeMountPoint(volume.name) + QLatin1Char('/') + name; }
    Vault volume;
};

// Clashing names get the next free number: with "report.pdf" and "report 2.pdf" already in the
// volume, the new report arrives as "report 3.pdf", and "notes" arrives as "notes 2".
TEST_F(ImportToVolume, ClashingNamesAreNumbered) {
    writeFile(volumeFile(QStringLiteral("report.pdf")), "one");
    writeFile(volumeFile(QStringLiteral("report 2.pdf")), "two");
    writeFile(volumeFile(QStringLiteral("notes")), "old notes");
    const QString report = inputFile(QStringLiteral("report.pdf"), "three");
    const QString notes = inputFile(QStringLiteral("notes"), "new notes");
    auto import = model({report, notes});
    run(*import, false);
    EXPECT_EQ(import->resultMessage(), QStringLiteral("2 item(s) copied in."));
    EXPECT_EQ(readFile(volumeFile(QStringLiteral("report 3.pdf"))), QByteArray("three"));
    EXPECT_EQ(readFile(volumeFile(QStringLiteral("notes 2"))), QByteArray("new notes"));
    EXPECT_TRUE(QFileInfo::exists(report)) << "copying leaves the originals";
}

// The FIFO in second place is neither a file nor a folder, so the move stops there: the first file
// is copied and trashed, the third is not touched, and the result still counts what went in.
TEST_F(ImportToVolume, MovingStopsAtTheFirstFailureAndLeavesNoPartialFile) {
    const QString first = inputFile(QStringLiteral("first.txt"), "first");
    const QString second = dir.filePath(QStringLiteral("in/second.pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(second).constData(), 0600), 0);
    const QString third = inputFile(QStringLiteral("third.txt"), "third");
    auto import = model({first, second, third});
    run(*import, true);
    EXPECT_EQ(import->errorText(),
              QStringLiteral("Could not add second.pipe: “second.pipe” is neither a file nor a folder."));
    EXPECT_EQ(volumeEntries(volume), QStringList{QStringLiteral("first.txt")});
    EXPECT_EQ(trash.trashed(), QStringList{first});
    EXPECT_TRUE(QFileInfo::exists(third));
    EXPECT_EQ(import->resultMessage(), QStringLiteral("1 item(s) moved in — originals are in the Trash."));

    // The trash refuses the second original: one moved, one only copied.
    const QString a = inputFile(QStringLiteral("a.txt"), "a");
    const QString b = inputFile(QStringLiteral("b.txt"), "b");
    trash.failFor(QStringLiteral("b.txt"));
    // The result counts only a and b, so the run stops after the trash refuses b, with a moved and
    // b kept as a copy.
    auto stopped = model({a, b, third});
    run(*stopped, true);
    EXPECT_EQ(stopped->resultMessage(), QStringLiteral("1 item(s) moved in — originals are in the Trash; 1 item(s) "
                                                       "copied in — originals kept where they were."));
    EXPECT_TRUE(QFileInfo::exists(b));
}

// An 8192-byte file size limit makes writing the 300,000-byte file fail partway through. With
// SIGXFSZ ignored, the write fails with an error instead of killing the process, and the volume
// must end up with no file at all, partial or temporary.
TEST_F(ImportToVolume, AFullVolumeLeavesNothingUnderTheFinalName) {
    const QString big = inputFile(QStringLiteral("big.bin"), QByteArray(300'000, 'b'));
    auto import = model({big});
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit tight = before;
    tight.rlim_cur = 8192;
    setrlimit(RLIMIT_FSIZE, &tight);
    run(*import, true);
    // The limit is restored at once, since it applies to every later write this process makes.
    setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_TRUE(import->errorText().has_value());
    EXPECT_TRUE(import->errorText()->startsWith(QStringLiteral("Could not add big.bin: ")));
    EXPECT_TRUE(volumeEntries(volume).isEmpty()) << volumeEntries(volume).join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(QFileInfo::exists(big));
    EXPECT_TRUE(trash.trashed().isEmpty());
}

// The copy is whole but its folder entry does not reach the vault's disk: the original must not go to
// the Trash, or a crash would leave neither.
TEST_F(ImportToVolume, AMoveWhoseFolderEntryTheDiskTurnsAwayKeepsTheOriginal) {
    // The file's own sync succeeds while the mount folder's sync fails, so the copy is whole but
    // its folder entry is not known to be on disk.
    const QString original = inputFile(QStringLiteral("report.pdf"), "the only copy");
    struct stat folder {};
    ASSERT_EQ(::stat(QFile::encodeName(fakeMountPoint(volume.name)).constData(), &folder), 0);
    failingFolderDevice = folder.st_dev;
    failingFolderInode = folder.st_ino;
    auto import = model({original});
    run(*import, true);
    // Setting the inode back to zero turns the failure off for the rest of the test.
    failingFolderInode = 0;
    EXPECT_EQ(import->errorText(), QStringLiteral("“report.pdf” was copied in, but its original was kept: the copy "
                                                  "could not be written to the vault’s disk."));
    EXPECT_TRUE(QFileInfo::exists(original));
    EXPECT_TRUE(trash.trashed().isEmpty());
}

// The copy runs off the GUI thread, and the store keeps the volume busy until the copy ends.
TEST_F(ImportToVolume, TheVaultIsBusyWhileCopyingOffTheGuiThread) {
    const QString a = inputFile(QStringLiteral("a.txt"), "a");
    auto import = model({a});
    trash.hold();
    // The run is started without waiting, so the test thread can look at the store while the copy
    // is parked in the held trash.
    auto running = import->run(true);
    // The copy waits in the trash step on its own thread while this thread goes on.
    ASSERT_TRUE(eventually([&] { return trash.waiting() == 1; }));
    EXPECT_TRUE(store->isBusy(volume.id));
    EXPECT_TRUE(import->working());
    trash.release();
    QCoro::waitFor(running);
    EXPECT_FALSE(store->isBusy(volume.id));
    EXPECT_EQ(import->resultMessage(), QStringLiteral("1 item(s) moved in — originals are in the Trash."));
    EXPECT_EQ(readFile(volumeFile(QStringLiteral("a.txt"))), QByteArray("a"));
}

// A lock asked for while a copy is under way waits for the copy to stop; the copy stops after the
// file it is on and reports what went in.
TEST_F(ImportToVolume, ALockDuringTheCopyWaitsForItToStopAndSaysWhatWentIn) {
    const QStringList files{inputFile(QStringLiteral("a.txt"), "a"), inputFile(QStringLiteral("b.txt"), "b"),
                            inputFile(QStringLiteral("c.txt"), "c")};
    auto import = model(files);
    trash.hold();
    auto running = import->run(true);
    // The first file is in place; the copy waits in its trash step.
    ASSERT_TRUE(eventually([&] { return trash.waiting() == 1; }));
    bool locked = false;
    // The coroutine runs as soon as it is called and waits for the lock; locked outlives it
    // because the test waits for done before leaving.
    auto locking = [](VaultStore& vaults, Vault vault, bool& done) -> QCoro::Task<> {
        co_await vaults.lock(vault, true, LockReason::screenLocked);
        done = true;
    }(*store, volume, locked);
    // Gives the lock's coroutine a chance to run; it must still be waiting, with no detach issued.
    QCoreApplication::processEvents();
    EXPECT_FALSE(locked) << "the volume stays mounted while a file is being copied in";
    EXPECT_EQ(callCount(QStringLiteral("hdiutil detach")), 0);
    trash.release();
    QCoro::waitFor(running);
    // After release the copy finishes its first file, sees the lock and stops, and only then does
    // the lock complete.
    ASSERT_TRUE(eventually([&] { return locked; }));

    EXPECT_FALSE(store->isUnlocked(volume.id));
    EXPECT_EQ(import->errorText(), QStringLiteral("1 of 3 items copied in — “Archive” was locked."));
    EXPECT_FALSE(import->resultMessage().has_value());
    EXPECT_TRUE(import->finished()) << "what went in is not copied twice";
    EXPECT_EQ(volumeEntries(volume), QStringList{QStringLiteral("a.txt")}) << "nothing after the lock";
    EXPECT_EQ(trash.trashed(), QStringList{files[0]});
    EXPECT_TRUE(QFileInfo::exists(files[1]) && QFileInfo::exists(files[2]));
}

// Writing into a folder is checked before any file goes in: a plain folder where a mounted volume
// is expected gets nothing, and a missing target folder is not created.
TEST_F(ImportToVolume, AFolderThatIsNotAMountedVolumeIsNeverWritten) {
    // What an unmount leaves at the mount point: a plain folder on the host disk.
    const QString left = dir.filePath(QStringLiteral("left-behind"));
    QDir().mkpath(left);
    const QString file = inputFile(QStringLiteral("secret.txt"), "plain text");
    const FolderCopyResult copied =
        copyIntoFolder(left, {file}, false, trash.function(), nullptr, TargetFolder::mountedVolume);
    EXPECT_TRUE(copied.stopped);
    EXPECT_EQ(copied.copied, 0);
    EXPECT_TRUE(QDir(left).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    const FolderCopyResult gone = copyIntoFolder(dir.filePath(QStringLiteral("no-such-volume")), {file}, false,
                                                 trash.function(), nullptr, TargetFolder::plainFolder);
    EXPECT_TRUE(gone.stopped);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("no-such-volume"))));
}

// A folder holding a vault several levels down is refused whole, while a sibling folder is copied
// in with its tree.
TEST_F(ImportToVolume, AFolderHoldingAVaultIsRefusedAndOthersStillGoIn) {
    QDir().mkpath(dir.filePath(QStringLiteral("in/Backups/old")));
    writeFile(dir.filePath(QStringLiteral("in/Backups/old/Secrets.pocketvault")), "x");
    QDir().mkpath(dir.filePath(QStringLiteral("in/Photos")));
    writeFile(dir.filePath(QStringLiteral("in/Photos/one.jpg")), "jpeg");
    auto import = model({dir.filePath(QStringLiteral("in/Backups")), dir.filePath(QStringLiteral("in/Photos"))});
    run(*import, false);
    EXPECT_EQ(import->remarks(),
              QStringList{QStringLiteral("“Backups” holds a vault. A vault can’t be added to a vault.")});
    EXPECT_EQ(readFile(volumeFile(QStringLiteral("Photos/one.jpg"))), QByteArray("jpeg"));
    EXPECT_FALSE(QFileInfo::exists(volumeFile(QStringLiteral("Backups"))));
}

} // namespace
} // namespace larkhold::test
