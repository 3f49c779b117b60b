/*
 * Exercises the pocket vault editing stack at three levels. First, PocketDocument alone against a
 * scripted host. Second, PocketSession writing debounced saves to a real PocketStorage file in a
 * temporary folder. Third, the whole store unlocking, editing and locking pocket vaults through
 * StoreFixture. The document cases pin capacity checks, selection after deletes, export through a
 * host panel, and wiping. The session cases pin one save after a burst of edits, a fresh save for
 * edits made during a save, and how failed, changed or moved files are reported. The store cases
 * cover how each lock reason treats a failed or refused final save, where kept copies go, how
 * their notices surface, and races between lock, unlock and password change.
 */
#include "PocketSession.h"

#include "AtomicFile.h"
#include "ByteCount.h"
#include "FastKdf.h"
#include "PocketDocument.h"
#include "PocketPayload.h"
#include "PocketVaultError.h"
#include "UnreadNotices.h"
#include "fakes/store/StoreFixture.h"

#include <QCoroTask>
#include <QSemaphore>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <stdexcept>

namespace larkhold::test {
namespace {

// Items of a fixed shape, so that their encoded sizes can be worked out in advance.
PocketItem pdfItem(const QString& name, std::size_t bytes) {
    // Builds a PDF item whose data is `bytes` copies of one filler byte and whose dates are fixed,
    // so items of equal size give the capacity tests a predictable PocketPayload::sizeOf; only the
    // fresh id differs between calls.
    PocketItem item;
    item.id = QUuid::createUuid();
    item.name = name;
    item.kind = PocketItem::Kind::pdf;
    item.created = item.modified = Date::fromReferenceSeconds(1000);
    // Only the length of this data matters to the tests; the byte value is filler.
    item.data = SecureBytes(bytes, 0x25);
    return item;
}

// Notes share the same fixed date, so a later edit visibly moves `modified` past it.
PocketItem noteItem(const QString& name, const QString& text) {
    PocketItem item = PocketItem::note(name, text, Date::fromReferenceSeconds(1000));
    return item;
}

// Files by path: a size to import, or a failure; panels answer from fields.
class ScriptedDocumentHost final : public PocketDocumentHost {
public:
    // Paths the import accepts, each with the byte size of the PDF it yields; any other path
    // throws.
    QMap<QString, std::size_t> sizes;
    // Returned as is from chooseExportPath, so a test sets where an export is written.
    std::optional<QString> exportAnswer;
    // Records each name the document proposes, in call order.
    QStringList proposedNames;
    // Run inside chooseExportPath before it answers, letting a test change the document while the
    // panel is up.
    std::function<void()> whilePanelIsOpen;

    FileImport fileImport() const override {
        // The lambda captures the map by value, so the import sees the sizes as they were when
        // fileImport was called, not later changes to the field.
        return [sizes = sizes](const QString& path, bool) {
            // An unknown path fails with a message naming only the file name, which the add tests
            // expect to find in the notice.
            if (!sizes.contains(path))
                throw std::runtime_error(
                    QStringLiteral("“%1” can’t be added.").arg(QFileInfo(path).fileName()).toStdString());
            // A known path yields a PDF item named after the file with the scripted size.
            return pdfItem(QFileInfo(path).fileName(), sizes.value(path));
        };
    }
    std::optional<QString> chooseExportPath(const QString& proposedName, const QString&, const QString&) override {
        proposedNames.append(proposedName);
        if (whilePanelIsOpen)
            whilePanelIsOpen();
        return exportAnswer;
    }
    // No add panel is scripted; the tests pass paths to addAndWait directly.
    QStringList chooseFilesToAdd(const QString&, const QString&) override { return {}; }
};

class Document : public ::testing::Test {
protected:
    // Counts each onChange callback; the tests treat one callback as one commit.
    void watch(PocketDocument& document) {
        document.setOnChange([this] { ++changes; });
    }
    ScriptedDocumentHost host;
    int changes = 0;
};

TEST_F(Document, AddTakesWhatFitsInOrderAndNamesTheRest) {
    host.sizes = {{QStringLiteral("/in/first.pdf"), 1000},
                  {QStringLiteral("/in/second.pdf"), 5000},
                  {QStringLiteral("/in/third.pdf"), 1000}};
    // Capacity is exactly the payload of first and third together, so both fit with nothing to
    // spare and second, at 5000 bytes, cannot.
    const std::int64_t capacity =
        PocketPayload::sizeOf({pdfItem(QStringLiteral("first.pdf"), 1000), pdfItem(QStringLiteral("third.pdf"), 1000)});
    // The notice reports the room left at the moment second.pdf was tried, that is after first.pdf
    // alone, even though third.pdf is added after it.
    const std::int64_t leftAfterFirst = capacity - PocketPayload::sizeOf({pdfItem(QStringLiteral("first.pdf"), 1000)});
    PocketDocument document({}, capacity, &host);
    watch(document);
    // A notice set beforehand lets the test see the add replace it.
    document.setNotice(QStringLiteral("an earlier notice"));

    addAndWait(document,
               {QStringLiteral("/in/first.pdf"), QStringLiteral("/in/second.pdf"), QStringLiteral("/in/third.pdf")},
               true);
    ASSERT_EQ(document.items().size(), 2u);
    EXPECT_EQ(document.items()[0].name, QStringLiteral("first.pdf"));
    EXPECT_EQ(document.items()[1].name, QStringLiteral("third.pdf"));
    // Selection moves to the last item added.
    EXPECT_EQ(document.selection(), document.items()[1].id);
    EXPECT_EQ(changes, 1) << "one commit for the whole call";
    EXPECT_EQ(document.notice(),
              QStringLiteral("“second.pdf” doesn’t fit — %1 left.").arg(formatByteCount(leftAfterFirst)));
}

TEST_F(Document, AddOfOnlyFailingFilesCommitsNothing) {
    // 1 << 20 is 1,048,576 bytes, far more than any item here needs.
    PocketDocument document({noteItem(QStringLiteral("n"), QStringLiteral("text"))}, 1 << 20, &host);
    watch(document);
    addAndWait(document, {QStringLiteral("/in/a.exe"), QStringLiteral("/in/b.exe")}, false);
    EXPECT_EQ(document.items().size(), 1u);
    EXPECT_EQ(changes, 0);
    // Each failing file gets its own line, in the order the paths were given.
    EXPECT_EQ(document.notice(), QStringLiteral("“a.exe” can’t be added.\n“b.exe” can’t be added."));

    // An empty add meets no failure, so it clears the earlier notice.
    addAndWait(document, {}, false);
    EXPECT_FALSE(document.notice().has_value()) << "an add without problems clears the notice";
}

TEST_F(Document, CapacityIsAnInclusiveLimit) {
    host.sizes = {{QStringLiteral("/in/exact.pdf"), 4000}};
    const std::int64_t exact = PocketPayload::sizeOf({pdfItem(QStringLiteral("exact.pdf"), 4000)});
    // One byte short of the item's payload size, so the item is refused.
    PocketDocument tight({}, exact - 1, &host);
    addAndWait(tight, {QStringLiteral("/in/exact.pdf")}, false);
    EXPECT_TRUE(tight.items().empty());
    EXPECT_TRUE(tight.notice()->startsWith(QStringLiteral("“exact.pdf” doesn’t fit")));

    // Exactly the item's payload size, so a payload equal to the capacity is accepted.
    PocketDocument roomy({}, exact, &host);
    addAndWait(roomy, {QStringLiteral("/in/exact.pdf")}, false);
    EXPECT_EQ(roomy.items().size(), 1u);

    watch(roomy);
    // The vault is now full to the byte, so even an empty new note is refused without a commit.
    roomy.addNote();
    EXPECT_EQ(roomy.items().size(), 1u);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(roomy.notice()->startsWith(QStringLiteral("Not enough room — this needs ")));
    // The notice ends with the capacity as formatted by formatByteCount.
    EXPECT_TRUE(roomy.notice()->endsWith(QStringLiteral(" of %1.").arg(formatByteCount(exact))));
}

TEST_F(Document, AnEditThatDoesNotFitLeavesTheItemAsItWas) {
    const PocketItem note = noteItem(QStringLiteral("Ideas"), QStringLiteral("short"));
    // Room for a slightly longer text and a later modification date, not for a hundred bytes more.
    PocketDocument document({note}, PocketPayload::sizeOf({note}) + 40, &host);
    watch(document);

    // Both edits would grow the payload well past the 40 spare bytes, so each is refused whole and
    // the item stays equal to the original, dates included.
    document.setText(note.id, QString(100, QLatin1Char('x')));
    document.rename(note.id, QString(100, QLatin1Char('n')));
    EXPECT_EQ(changes, 0);
    ASSERT_EQ(document.items().size(), 1u);
    EXPECT_EQ(document.items()[0], note);
    EXPECT_TRUE(document.notice()->startsWith(QStringLiteral("Not enough room — this needs ")));

    // A text only a little longer than "short" fits in the spare room together with the newer
    // date, so this edit commits once.
    document.setText(note.id, QStringLiteral("shorter"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(document.items()[0].text(), QStringLiteral("shorter"));
}

TEST_F(Document, UnchangedRenameOrTextIsNoEdit) {
    PocketItem note = noteItem(QStringLiteral("Ideas"), QStringLiteral("same"));
    PocketDocument document({note}, 1 << 20, &host);
    watch(document);
    // A name and text equal to the current ones are not edits, and an unknown id is ignored; none
    // of the three calls fires onChange.
    document.rename(note.id, QStringLiteral("Ideas"));
    document.setText(note.id, QStringLiteral("same"));
    document.rename(QUuid::createUuid(), QStringLiteral("x"));
    EXPECT_EQ(changes, 0);
    document.setText(note.id, QStringLiteral("different"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(document.items()[0].text(), QStringLiteral("different"));
    // A real edit moves `modified` past the fixed date the note was made with.
    EXPECT_GT(document.items()[0].modified, note.modified);
}

TEST_F(Document, DeletingMovesTheSelection) {
    PocketItem a = noteItem(QStringLiteral("a"), {}), b = noteItem(QStringLiteral("b"), {}),
               c = noteItem(QStringLiteral("c"), {});
    PocketDocument document({a, b, c}, 1 << 20, &host);
    // The first item starts selected.
    EXPECT_EQ(document.selection(), a.id);
    // Deleting c, the last item, leaves b selected even though a was selected before.
    document.deleteItem(c.id);
    EXPECT_EQ(document.selection(), b.id);
    // Deleting a, now first, leaves b, the item that takes its place, selected.
    document.deleteItem(a.id);
    EXPECT_EQ(document.selection(), b.id);
    // Deleting the only item left clears the selection.
    document.deleteItem(b.id);
    EXPECT_FALSE(document.selection().has_value());
}

TEST_F(Document, ExportProposesANameAndWritesAnUnencryptedCopy) {
    QTemporaryDir out;
    PocketItem note = noteItem(QStringLiteral("Ideas"), QStringLiteral("plain words"));
    PocketItem image = pdfItem(QStringLiteral("IMG_1.jpg"), 10);
    // Reused as an image of 10 bytes so the export writes its raw data.
    image.kind = PocketItem::Kind::image;
    PocketDocument document({note, image}, 1 << 20, &host);

    // Both exports get the same answer path, so the image's 10 bytes overwrite the note's text.
    host.exportAnswer = out.filePath(QStringLiteral("Ideas.txt"));
    document.exportItem(note.id);
    document.exportItem(image.id);
    // An unknown id opens no panel, which is why only two names are proposed.
    document.exportItem(QUuid::createUuid());
    // A note is proposed with a .txt name, while the image keeps its own name.
    EXPECT_EQ(host.proposedNames, QStringList({QStringLiteral("Ideas.txt"), QStringLiteral("IMG_1.jpg")}));
    QFile written(out.filePath(QStringLiteral("Ideas.txt")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll().size(), 10) << "the later export replaced the earlier one";

    // A path inside a folder that doesn't exist makes the write fail; the notice names the item.
    host.exportAnswer = out.filePath(QStringLiteral("no/such/folder/Ideas.txt"));
    document.exportItem(note.id);
    ASSERT_TRUE(document.notice().has_value());
    EXPECT_TRUE(document.notice()->startsWith(QStringLiteral("Could not export “Ideas”: ")));
}

TEST_F(Document, ExportOfAnItemGoneWhileThePanelWasOpenWritesNothing) {
    QTemporaryDir out;
    PocketItem note = noteItem(QStringLiteral("Ideas"), QStringLiteral("secret"));
    PocketDocument document({note}, 1 << 20, &host);
    host.exportAnswer = out.filePath(QStringLiteral("Ideas.txt"));
    // The wipe runs while chooseExportPath is still waiting, so when the panel returns the item is
    // gone and no file is created.
    host.whilePanelIsOpen = [&] { document.wipe(); }; // the vault locked meanwhile
    document.exportItem(note.id);
    EXPECT_FALSE(QFileInfo::exists(*host.exportAnswer));
}

TEST_F(Document, WipeForgetsItemsAndTheOwner) {
    PocketDocument document({noteItem(QStringLiteral("a"), QStringLiteral("secret"))}, 1 << 20, &host);
    watch(document);
    // Wiping empties the items and the selection.
    document.wipe();
    EXPECT_TRUE(document.items().empty());
    EXPECT_FALSE(document.selection().has_value());
    // addNote still adds an item afterwards, but onChange no longer fires because the owner
    // callback is forgotten.
    document.addNote();
    EXPECT_EQ(document.items().size(), 1u);
    EXPECT_EQ(changes, 0);
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(folder());
        // Creates a real storage file with password pw in a subfolder of the temporary dir, then
        // starts a session on its items and capacity.
        PocketStorage::Opened opened = PocketStorage::create(path(), 1, QStringLiteral("pw"), false);
        storage = opened.storage;
        session = std::make_unique<PocketSession>(id, storage, std::move(opened.items), storage->capacity());
        // Counts only transitions into saving, so savesStarted is the number of saves begun.
        QObject::connect(session.get(), &PocketSession::savingChanged, [this](bool saving) {
            if (saving)
                ++savesStarted;
        });
    }
    QString folder() const { return dir.filePath(QStringLiteral("folder")); }
    QString path() const { return dir.filePath(QStringLiteral("folder/P.pocketvault")); }
    // Spins the event loop through waitUntil for `ms` milliseconds, so timers fire and finished
    // saves are processed; the extra second only bounds the wait.
    void pause(int ms) {
        QElapsedTimer timer;
        timer.start();
        waitUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
    }
    // Reopens the file from disk, so the count reflects what was saved rather than the session's
    // memory.
    std::size_t itemsOnDisk() const { return PocketStorage::open(path(), QStringLiteral("pw"), false).items.size(); }

    QTemporaryDir dir;
    QUuid id = QUuid::createUuid();
    std::shared_ptr<PocketStorage> storage;
    std::unique_ptr<PocketSession> session;
    int savesStarted = 0;
};

// The debounce is checked on the timer itself: no event is processed between the edits, so a
// loaded machine cannot let the save start early.
TEST_F(Session, QuickEditsGiveOneSaveAfterTheLast) {
    session->document().addNote();
    ASSERT_TRUE(session->hasPendingSave());
    // Until part of the delay has gone by; the timer cannot fire meanwhile, since no event is
    // processed.
    QElapsedTimer elapsed;
    elapsed.start();
    // Busy-waits without processing events until at most 400 ms of the delay remain, giving up
    // after a minute.
    while (session->saveDelayLeft() > 400 && elapsed.elapsed() < 60'000) {
    }
    const int leftAfterFirst = session->saveDelayLeft();
    ASSERT_LE(leftAfterFirst, 400);
    QElapsedTimer sinceLastEdit;
    sinceLastEdit.start();
    for (int i = 0; i < 4; ++i)
        session->document().addNote();
    // The timer was started again after `sinceLastEdit` began, however long the edits took (a
    // coarse timer may be up to 5 % early).
    const int left = session->saveDelayLeft();
    // Without a restart at most 400 ms would remain; the check demands nearly a full delay minus
    // the time the four edits took, with 550 allowing a timer up to 5 % early.
    EXPECT_GE(left, 550 - int(sinceLastEdit.elapsed())) << "each edit starts the delay again";
    EXPECT_EQ(savesStarted, 0);

    ASSERT_TRUE(waitUntil([&] { return savesStarted == 1 && !session->saving(); }));
    EXPECT_GE(sinceLastEdit.elapsed(), 500) << "a coarse timer may fire a little early, never much";
    // Waits long enough for a second save to show if one were queued; the five notes give
    // generation 5 in the session, the storage and on disk.
    pause(800);
    EXPECT_EQ(savesStarted, 1);
    EXPECT_EQ(session->generation(), 5);
    EXPECT_EQ(storage->savedGeneration(), 5);
    EXPECT_EQ(itemsOnDisk(), 5u);
}

TEST_F(Session, EditDuringASaveGetsANewerSaveOfItsOwn) {
    bool editedDuringSave = false;
    // On the first save start, adds another note while that save is in flight; the fixture's
    // counter is connected earlier, so it sees the start first.
    QObject::connect(session.get(), &PocketSession::savingChanged, [&](bool saving) {
        if (saving && !editedDuringSave) {
            editedDuringSave = true;
            session->document().addNote();
        }
    });
    session->document().addNote();
    // The first save carries one note; the edit made during it causes a second save holding both,
    // so generation and disk both end at 2.
    ASSERT_TRUE(waitUntil([&] { return savesStarted == 2 && !session->saving(); }));
    EXPECT_EQ(session->generation(), 2);
    EXPECT_EQ(storage->savedGeneration(), 2);
    EXPECT_EQ(itemsOnDisk(), 2u);
}

TEST_F(Session, FinishSavesAtOnceInsteadOfLater) {
    session->document().addNote();
    EXPECT_TRUE(session->hasPendingSave());
    // finish saves the pending edit at once instead of waiting for the delay, returning true on
    // success.
    EXPECT_TRUE(QCoro::waitFor(session->finish()));
    EXPECT_FALSE(session->hasPendingSave());
    EXPECT_EQ(savesStarted, 1);
    EXPECT_EQ(itemsOnDisk(), 1u);
    // No delayed save follows, since finish left nothing pending.
    pause(800);
    EXPECT_EQ(savesStarted, 1);
}

TEST_F(Session, NeverEditedStillWritesOnFinish) {
    // Even with no edits, finish succeeds and the saved generation stays 0.
    EXPECT_TRUE(QCoro::waitFor(session->finish()));
    EXPECT_EQ(storage->savedGeneration(), 0);
}

TEST_F(Session, FailedSaveIsReportedAndClearedByTheNextSuccess) {
    session->document().addNote();
    WriteFaultPlan fullDisk;
    // A write fault plan failing after zero bytes is installed through the global hook, so the
    // save fails as on a full disk.
    fullDisk.failAfterBytes = 0;
    larkholdTestWriteFault = &fullDisk;
    EXPECT_FALSE(QCoro::waitFor(session->finish()));
    // The hook is cleared at once, so the retry below writes normally.
    larkholdTestWriteFault = nullptr;
    ASSERT_TRUE(session->saveError().has_value());
    EXPECT_TRUE(session->saveError()->startsWith(QStringLiteral("Not saved: ")));
    // A plain write failure does not count as the file changing elsewhere.
    EXPECT_FALSE(session->fileChangedElsewhere());
    EXPECT_FALSE(session->saving());
    EXPECT_EQ(session->document().items().size(), 1u) << "the edit is kept";

    // flush retries the kept edit, and a success clears saveError.
    EXPECT_TRUE(QCoro::waitFor(session->flush()));
    EXPECT_FALSE(session->saveError().has_value());
    EXPECT_EQ(itemsOnDisk(), 1u);
}

TEST_F(Session, AFileChangedElsewhereIsSaidSoAndACopyKeepsTheEdits) {
    session->document().addNote();
    ASSERT_TRUE(QCoro::waitFor(session->finish()));
    // Another opener saves an empty item list behind the session's back, so the session's next
    // save finds a file it did not write.
    PocketStorage::open(path(), QStringLiteral("pw"), false).storage->save({}, 1);
    session->document().addNote();
    EXPECT_FALSE(QCoro::waitFor(session->finish()));
    EXPECT_EQ(session->saveError(),
              QStringLiteral("Not saved: ") + PocketVaultError::changedElsewhere().message());
    EXPECT_TRUE(session->fileChangedElsewhere());
    // The refused save leaves the other writer's empty list on disk, while the session keeps both
    // notes in memory.
    EXPECT_EQ(itemsOnDisk(), 0u) << "what the other side wrote stays";
    EXPECT_EQ(session->document().items().size(), 2u);

    const QString copy = dir.filePath(QStringLiteral("folder/P copy.pocketvault"));
    // saveCopy returns nullopt on success and a message on failure.
    EXPECT_EQ(QCoro::waitFor(session->saveCopy(copy)), std::nullopt);
    EXPECT_EQ(PocketStorage::open(copy, QStringLiteral("pw"), false).items, session->document().items());
    // Writing to the same copy path again fails, because a copy never replaces an existing file.
    EXPECT_TRUE(QCoro::waitFor(session->saveCopy(copy)).has_value()) << "a copy never replaces a file";
}

TEST_F(Session, AFileMovedAwayIsSaidSoAndNothingIsWrittenWhereItWas) {
    session->document().addNote();
    ASSERT_TRUE(QCoro::waitFor(session->finish()));
    const QString moved = dir.filePath(QStringLiteral("P.pocketvault"));
    // The file is moved out of its folder after a successful save.
    ASSERT_TRUE(QFile::rename(path(), moved));
    session->document().addNote();
    EXPECT_FALSE(QCoro::waitFor(session->finish()));
    EXPECT_EQ(session->saveError(), QStringLiteral("Not saved: ") + PocketVaultError::movedElsewhere().message());
    EXPECT_TRUE(session->fileChangedElsewhere());
    // The refused save does not create a new file at the old path.
    EXPECT_FALSE(QFile::exists(path()));
    // The moved file still holds the one note saved before the move.
    EXPECT_EQ(PocketStorage::open(moved, QStringLiteral("pw"), false).items.size(), 1u);

    const QString copy = dir.filePath(QStringLiteral("folder/P copy.pocketvault"));
    EXPECT_EQ(QCoro::waitFor(session->saveCopy(copy)), std::nullopt);
    EXPECT_EQ(PocketStorage::open(copy, QStringLiteral("pw"), false).items, session->document().items());
}

TEST_F(Session, DroppedWhileSavingEndsQuietly) {
    session->document().addNote();
    // The finish task is kept while the session is destroyed under it.
    auto saving = session->finish();
    session.reset();
    // The task still completes with true, and the storage, kept alive by the fixture's shared
    // pointer, records generation 1.
    EXPECT_TRUE(QCoro::waitFor(std::move(saving)));
    EXPECT_EQ(storage->savedGeneration(), 1);
}

class PocketInStore : public StoreFixture {
protected:
    void SetUp() override {
        // Registers a vault P with password pw before the store starts, so the store lists it.
        p = pocketVault(QStringLiteral("P"), QStringLiteral("pw"));
        startStore();
    }
    // Null while P is locked.
    PocketSession* session() const { return store->pocketSession(p.id); }
    Vault p;
};

TEST_F(PocketInStore, UnlockStartsASessionAndEditsCountAsUse) {
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw"), true));
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(host.shownPocketWindows, QList<QUuid>{p.id});
    EXPECT_EQ(activityTexts().first(), QStringLiteral("P unlocked · password"));
    // Right after unlocking, the measured size equals the payload of no items.
    EXPECT_EQ(store->sizesOnDisk().value(p.id), PocketPayload::sizeOf({}));
    EXPECT_EQ(store->vault(p.id)->lastOpenedAt, clock.now());
    EXPECT_EQ(secrets.saved(p.id), QStringLiteral("pw"));
    EXPECT_FALSE(store->isBusy(p.id));

    // Advancing the clock shows that an edit moves unlockedAt to now.
    clock.advance(300);
    session()->document().addNote();
    EXPECT_EQ(store->unlockedAt().value(p.id), clock.now());
    EXPECT_EQ(store->sizesOnDisk().value(p.id), PocketPayload::sizeOf(session()->document().items()))
        << "an edit is measured as it is made";
    EXPECT_GT(store->sizesOnDisk().value(p.id), PocketPayload::sizeOf({}));

    // No longer listed: edits are still saved but no longer count as use.
    const Date before = clock.now();
    // Removing P from the list leaves its session open and still saving.
    ASSERT_TRUE(store->removeVault(p.id));
    clock.advance(300);
    session()->document().addNote();
    EXPECT_EQ(store->unlockedAt().value(p.id), before);
    EXPECT_TRUE(session()->hasPendingSave());

    // lockAll still reaches and closes the unlisted vault, after which its file holds both notes.
    QCoro::waitFor(store->lockAll(true, LockReason::quit));
    EXPECT_EQ(session(), nullptr) << "lock-all reaches an open vault the list no longer names";
    EXPECT_EQ(PocketStorage::open(p.bundlePath, QStringLiteral("pw"), false).items.size(), 2u);
    EXPECT_EQ(activityTexts().first(), QStringLiteral("P locked (quit)"));
}

TEST_F(PocketInStore, WrongPasswordForgetsOnlyTheSavedPasswordThatFailed) {
    // The saved password is right but the typed one is wrong, so the saved one must be kept.
    secrets.savePassword(QStringLiteral("pw"), p.id);
    EXPECT_FALSE(unlockWith(p, QStringLiteral("nope")));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Wrong password for “P”."));
    EXPECT_EQ(secrets.saved(p.id), QStringLiteral("pw"));

    // Now the saved password itself is stale; requestUnlock tries it, fails, and forgets only that
    // one.
    secrets.savePassword(QStringLiteral("stale"), p.id);
    store->clearErrorMessage();
    QCoro::waitFor(store->requestUnlock(p));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Wrong password for “P”."));
    EXPECT_FALSE(secrets.saved(p.id).has_value());
    EXPECT_EQ(session(), nullptr);
}

TEST_F(PocketInStore, OtherOpenFailureShowsItsTextAndKeepsTheSavedPassword) {
    // The file is overwritten with bytes that aren't a vault, so opening fails for a reason other
    // than the password.
    QFile file(p.bundlePath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not a vault");
    file.close();
    secrets.savePassword(QStringLiteral("pw"), p.id);
    QCoro::waitFor(store->requestUnlock(p));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("That file isn’t a Pocket Vault."));
    EXPECT_EQ(secrets.saved(p.id), QStringLiteral("pw"));
    // No password prompt follows, since another password would not help.
    EXPECT_FALSE(store->passwordPromptVault().has_value());
    EXPECT_EQ(session(), nullptr);
    EXPECT_FALSE(store->isBusy(p.id));
}

TEST_F(PocketInStore, EditDuringTheFinalSaveIsSavedBeforeTheItemsAreWiped) {
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    PocketSession* open = session();
    bool edited = false;
    // The edit lands just as the lock's final save begins; the lock must save it too before
    // wiping.
    QObject::connect(open, &PocketSession::savingChanged, [&](bool saving) {
        if (saving && !edited) {
            edited = true;
            open->document().addNote();
        }
    });
    QCoro::waitFor(store->lock(p, true, LockReason::automatic));
    EXPECT_TRUE(edited);
    EXPECT_EQ(session(), nullptr);
    EXPECT_EQ(PocketStorage::open(p.bundlePath, QStringLiteral("pw"), false).items.size(), 1u);
}

TEST_F(PocketInStore, TwoLocksAtOnceCloseTheVaultOnce) {
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    // Both locks start before either finishes.
    auto first = store->lock(p, false, LockReason::manual);
    auto second = store->lock(p, true, LockReason::quit);
    QCoro::waitFor(std::move(first));
    QCoro::waitFor(std::move(second));
    EXPECT_EQ(session(), nullptr);
    EXPECT_FALSE(store->isBusy(p.id));
    // The second lock neither closes the window again nor logs a second lock entry.
    EXPECT_EQ(host.closedPocketWindows, QList<QUuid>{p.id});
    EXPECT_EQ(activityTexts().filter(QStringLiteral(" locked (")).size(), 1);
}

TEST_F(PocketInStore, FailedFinalSaveKeepsAManualLockOpenAndAQuietOneClosesAndWipes) {
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    session()->document().addNote();
    WriteFaultPlan fullDisk;
    fullDisk.failAfterBytes = 0;
    larkholdTestWriteFault = &fullDisk;
    // Lift clears the fault hook however the test ends, including a failed ASSERT.
    struct Lift {
        ~Lift() { larkholdTestWriteFault = nullptr; }
    } lift;

    // A manual lock whose save fails keeps the session, its items and its unlock time.
    QCoro::waitFor(store->lock(p, false, LockReason::manual));
    ASSERT_NE(session(), nullptr);
    EXPECT_TRUE(
        store->errorMessage().startsWith(QStringLiteral("“P” could not be saved, so it stays open. Not saved: ")));
    // The store's message is a fixed prefix followed by the session's own save error.
    EXPECT_EQ(store->errorMessage(),
              QStringLiteral("“P” could not be saved, so it stays open. ") + *session()->saveError());
    EXPECT_TRUE(host.closedPocketWindows.isEmpty());
    EXPECT_EQ(session()->document().items().size(), 1u);
    EXPECT_TRUE(store->unlockedAt().contains(p.id));
    EXPECT_FALSE(store->isBusy(p.id));

    // The shared pointer keeps the session object alive after the store drops it, so its wiped
    // state can still be checked.
    std::shared_ptr<PocketSession> held = store->pocketSessions().value(p.id);
    // The panic shortcut closes despite the failed save, wiping items and the pending save; the
    // measured size goes to 0.
    QCoro::waitFor(store->lockAll(true, LockReason::panicShortcut));
    EXPECT_EQ(session(), nullptr);
    EXPECT_TRUE(held->document().items().empty());
    EXPECT_FALSE(held->hasPendingSave());
    EXPECT_EQ(host.closedPocketWindows, QList<QUuid>{p.id});
    EXPECT_EQ(store->sizesOnDisk().value(p.id), 0);
    EXPECT_FALSE(store->unlockedAt().contains(p.id));
    // The edits that were lost are not lost silently.
    ASSERT_GE(activityTexts().size(), 2);
    // activityTexts lists newest first, so the lost-changes notice was logged after the lock
    // entry.
    EXPECT_EQ(activityTexts()[1], QStringLiteral("P locked (panic shortcut)"));
    EXPECT_EQ(activityTexts()[0], QStringLiteral("“P” was closed without saving its last changes. ") +
                                      held->saveError().value_or(QStringLiteral("(no save error)")));
    EXPECT_TRUE(activityTexts()[0].contains(QStringLiteral("Not saved: ")));
}

// The vault's file changed elsewhere: a manual lock says how to keep the edits and locks once a copy
// holds them; a lock that asks nobody writes that copy beside the file and says where.
TEST_F(PocketInStore, AfterAChangeElsewhereACopyLetsTheVaultLockAndAQuietLockWritesOne) {
    const QString theirs = dir.filePath(QStringLiteral("theirs.pocketvault"));
    // Replaces the vault's file with a new one made under another password; the session's next
    // save then finds a file it did not write.
    const auto changeElsewhere = [&](const Vault& vault) {
        PocketStorage::create(theirs, 1, QStringLiteral("theirs"), false);
        ASSERT_TRUE(QFile::remove(vault.bundlePath));
        ASSERT_TRUE(QFile::rename(theirs, vault.bundlePath));
    };
    // Their version opens with their password only; each round starts from a vault of ours again.
    const auto freshVault = [&] {
        // Starts a round from a file made with our password, so unlocking with pw works again.
        ASSERT_TRUE(QFile::remove(p.bundlePath));
        PocketStorage::create(p.bundlePath, 1, QStringLiteral("pw"), false);
    };
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    changeElsewhere(p);
    session()->document().addNote();
    QList<QUuid> asked;
    // Records each time the store asks a vault's window to keep its edits.
    QObject::connect(store.get(), &VaultStore::pocketEditsUnkept, [&](const QUuid& id) { asked.append(id); });
    // A manual lock is refused: the outcome explains, the window is asked once, and errorMessage
    // stays empty.
    const StoreOutcome refused = QCoro::waitFor(store->lock(p, false, LockReason::manual));
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(refused.message, QStringLiteral("“P” stays open: its file was changed elsewhere, so these edits are "
                                              "not saved. Choose Save a Copy… in its window to keep them."));
    EXPECT_EQ(asked, QList<QUuid>{p.id}) << "the vault's window asks, once";
    EXPECT_TRUE(store->errorMessage().isEmpty());
    const QString copy = dir.filePath(QStringLiteral("vaults/P copy.pocketvault"));
    ASSERT_EQ(QCoro::waitFor(session()->saveCopy(copy)), std::nullopt);
    // Once a copy holds the edits, the same manual lock closes and leaves their file as it was
    // written.
    QCoro::waitFor(store->lock(p, false, LockReason::manual));
    EXPECT_EQ(session(), nullptr) << "the copy holds the edits";
    EXPECT_EQ(PocketStorage::open(copy, QStringLiteral("pw"), false).items.size(), 1u);
    EXPECT_TRUE(PocketStorage::open(p.bundlePath, QStringLiteral("theirs"), false).items.empty());

    // Locked without these edits, as the user chose: nothing is written anywhere.
    freshVault();
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    changeElsewhere(p);
    session()->document().addNote();
    QCoro::waitFor(store->lock(p, false, LockReason::manual));
    ASSERT_NE(session(), nullptr);
    // letEditsGo drops the edits, so the next manual lock closes without writing; the folder still
    // holds only the vault file and the earlier copy.
    session()->letEditsGo();
    QCoro::waitFor(store->lock(p, false, LockReason::manual));
    EXPECT_EQ(session(), nullptr);
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("vaults"))).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // Quit: a copy beside each file, under a name that replaces nothing.
    const QString taken = dir.filePath(QStringLiteral("vaults/P (unsaved changes).pocketvault"));
    // An empty file already takes the first kept-copy name, so P's copy must get the next numbered
    // name and leave this one empty.
    ASSERT_TRUE(QFile(taken).open(QIODevice::WriteOnly));
    const Vault q = pocketVault(QStringLiteral("Q"), QStringLiteral("pw"));
    // A second vault Q is added and the store restarted so it lists both.
    startStore();
    freshVault();
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    ASSERT_TRUE(unlockWith(q, QStringLiteral("pw")));
    changeElsewhere(p);
    changeElsewhere(q);
    session()->document().addNote();
    session()->document().addNote();
    store->pocketSession(q.id)->document().addNote();
    // Quit asks nobody: each vault with unsaved edits after a change elsewhere gets its own copy
    // beside its file.
    QCoro::waitFor(store->lockAll(true, LockReason::quit));
    EXPECT_EQ(session(), nullptr);
    const QString kept = dir.filePath(QStringLiteral("vaults/P (unsaved changes 2).pocketvault"));
    EXPECT_EQ(PocketStorage::open(kept, QStringLiteral("pw"), false).items.size(), 2u);
    EXPECT_EQ(QFileInfo(taken).size(), 0);
    const QString keptQ = dir.filePath(QStringLiteral("vaults/Q (unsaved changes).pocketvault"));
    const QString notice =
        QStringLiteral("“P” was changed elsewhere; its last changes were kept in a new copy: ") + kept;
    const QString noticeQ =
        QStringLiteral("“Q” was changed elsewhere; its last changes were kept in a new copy: ") + keptQ;
    EXPECT_TRUE(activityTexts().contains(notice));
    // Q's notice is the latest entry in the log.
    EXPECT_EQ(activityTexts()[0], noticeQ);
    // The next start says where, every one, once; so too the one notice an earlier version kept in the settings.
    const QString earlier = QStringLiteral("“R” was changed elsewhere; its last changes were kept in a new copy: ") +
                            dir.filePath(QStringLiteral("vaults/R (unsaved changes).pocketvault"));
    // A notice left under the settings key is moved out of the settings on the next start and
    // joins the others.
    defaults.setValue(kKeptCopyNoticeKey, earlier);
    store.reset();
    startStore();
    ASSERT_TRUE(waitUntil([&] { return !defaults.contains(kKeptCopyNoticeKey); }));
    store.reset();
    // On the following start, showUnreadNotices puts all three in errorMessage, in the order they
    // were kept, separated by blank lines.
    startStore().showUnreadNotices();
    EXPECT_EQ(store->errorMessage(), QStringList({notice, noticeQ, earlier}).join(QStringLiteral("\n\n")));
    // Read, the notes leave the disk off the GUI thread; the next start is one once they have.
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(dataFolder() + u'/' + QLatin1String(UnreadNotices::kFileName)); }));
    store.reset();
    startStore().showUnreadNotices();
    EXPECT_TRUE(store->errorMessage().isEmpty());
}

// Sleep, the screen lock and the panic shortcut ask nobody either: each keeps the edits in a copy of its own
// beside the file, and the log and the main window, as it next shows, say where.
TEST_F(PocketInStore, EveryQuietLockAfterAChangeElsewhereKeepsTheEditsBesideTheFileAndSaysWhere) {
    const QString theirs = dir.filePath(QStringLiteral("theirs.pocketvault"));
    // Each round's copy takes the next number, since copies from earlier rounds remain in the
    // folder.
    const QStringList kept = {dir.filePath(QStringLiteral("vaults/P (unsaved changes).pocketvault")),
                              dir.filePath(QStringLiteral("vaults/P (unsaved changes 2).pocketvault")),
                              dir.filePath(QStringLiteral("vaults/P (unsaved changes 3).pocketvault"))};
    const QStringList reasons = {LockReason::sleep, LockReason::screenLocked, LockReason::panicShortcut};
    for (qsizetype round = 0; round < reasons.size(); ++round) {
        SCOPED_TRACE(reasons[round].toStdString());
        ASSERT_TRUE(QFile::remove(p.bundlePath));
        PocketStorage::create(p.bundlePath, 1, QStringLiteral("pw"), false);
        ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
        PocketStorage::create(theirs, 1, QStringLiteral("theirs"), false);
        ASSERT_TRUE(QFile::remove(p.bundlePath));
        ASSERT_TRUE(QFile::rename(theirs, p.bundlePath));
        // Round n adds n + 1 notes, so each copy's item count shows which round wrote it.
        for (qsizetype note = 0; note <= round; ++note)
            session()->document().addNote();
        store->clearErrorMessage();

        QCoro::waitFor(store->lockAll(true, reasons[round]));
        EXPECT_EQ(session(), nullptr);
        EXPECT_EQ(PocketStorage::open(kept[round], QStringLiteral("pw"), false).items.size(), std::size_t(round + 1));
        EXPECT_TRUE(PocketStorage::open(p.bundlePath, QStringLiteral("theirs"), false).items.empty());
        const QString notice =
            QStringLiteral("“P” was changed elsewhere; its last changes were kept in a new copy: ") + kept[round];
        EXPECT_TRUE(activityTexts().contains(notice));
        EXPECT_TRUE(activityTexts().contains(QStringLiteral("P locked (%1)").arg(reasons[round])));
        // Nothing is shown while the lock is quiet; the notice waits for showUnreadNotices.
        EXPECT_TRUE(store->errorMessage().isEmpty()) << "nothing is put up over the lock screen";
        store->showUnreadNotices();
        EXPECT_EQ(store->errorMessage(), notice) << "the main window says it";
    }
    // The first round's copy was not overwritten by later rounds.
    EXPECT_EQ(PocketStorage::open(kept[0], QStringLiteral("pw"), false).items.size(), 1u) << "each copy kept its own";
}

// Nothing was edited since the vault opened: its file changed elsewhere holds all there is, so every lock
// simply locks, and no copy is written.
TEST_F(PocketInStore, AVaultLeftUneditedLocksAfterAChangeElsewhereWithoutACopy) {
    for (const QString& reason : {LockReason::manual, LockReason::quit}) {
        SCOPED_TRACE(reason.toStdString());
        ASSERT_TRUE(QFile::remove(p.bundlePath));
        PocketStorage::create(p.bundlePath, 1, QStringLiteral("pw"), false);
        ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
        const QString theirs = dir.filePath(QStringLiteral("theirs.pocketvault"));
        PocketStorage::create(theirs, 1, QStringLiteral("theirs"), false);
        ASSERT_TRUE(QFile::remove(p.bundlePath));
        ASSERT_TRUE(QFile::rename(theirs, p.bundlePath));
        // Their file's bytes are recorded, so the test can see the lock leaves them untouched.
        const std::vector<std::uint8_t> before = readWholeFile(p.bundlePath);

        const StoreOutcome outcome = QCoro::waitFor(store->lock(p, reason != LockReason::manual, reason));
        EXPECT_TRUE(outcome.ok) << outcome.message.toStdString();
        EXPECT_EQ(session(), nullptr);
        EXPECT_EQ(readWholeFile(p.bundlePath), before);
        // Only the vault file remains in the folder, so no copy was written.
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("vaults"))).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QFileInfo(p.bundlePath).fileName()});
    }
}

TEST_F(PocketInStore, ManualLockSavesClosesAndMeasuresZero) {
    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    session()->document().addNote();
    QCoro::waitFor(store->lock(p, false, LockReason::manual));
    EXPECT_EQ(session(), nullptr);
    EXPECT_TRUE(store->errorMessage().isEmpty());
    // After the lock, the measured size is 0.
    EXPECT_EQ(store->sizesOnDisk().value(p.id), 0);
    EXPECT_EQ(PocketStorage::open(p.bundlePath, QStringLiteral("pw"), false).items.size(), 1u);
}

TEST_F(PocketInStore, SecondPasswordSetupAsksFirst) {
    // With P locked, the request shows no alert.
    store->requestSecondPasswordSetup(p);
    EXPECT_TRUE(host.alerts.isEmpty()) << "nothing for a locked vault";

    ASSERT_TRUE(unlockWith(p, QStringLiteral("pw")));
    // alertAnswers gives the index of the button pressed: 1 is Cancel and 0 is Continue, per the
    // buttons checked below.
    host.alertAnswers = {1};
    store->requestSecondPasswordSetup(p);
    ASSERT_EQ(host.alerts.size(), 1);
    EXPECT_EQ(host.alerts[0].message, QStringLiteral("Add a second password to “P”?"));
    EXPECT_EQ(host.alerts[0].buttons, QStringList({QStringLiteral("Continue"), QStringLiteral("Cancel")}));
    EXPECT_FALSE(session()->secondPasswordRequested());
    EXPECT_EQ(host.shownPocketWindows.size(), 1);

    host.alertAnswers = {0};
    store->requestSecondPasswordSetup(p);
    EXPECT_TRUE(session()->secondPasswordRequested());
    // Continue sets the request and shows the vault's window again.
    EXPECT_EQ(host.shownPocketWindows.size(), 2);
    QCoro::waitFor(store->lockAll(true, LockReason::quit));
}

TEST_F(PocketInStore, LockAllWhileTheKeyIsDerivedNeverOpensTheVault) {
    bool unlocked = false;
    // The unlock coroutine is started without being awaited, so it is still deriving the key when
    // lockAll begins.
    auto unlocking = [&]() -> QCoro::Task<> {
        auto opening = store->unlock(p, QStringLiteral("pw"), true, UnlockMethod::password);
        const bool opened = co_await opening;
        EXPECT_FALSE(opened);
        unlocked = true;
    };
    unlocking();
    ASSERT_TRUE(store->unlockUnderWay());
    // Lock-all need not wait for it: the unlock opens nothing once lock-all has begun.
    QCoro::waitFor(store->lockAll(true, LockReason::sleep));
    ASSERT_TRUE(waitUntil([&] { return unlocked; }));

    EXPECT_EQ(session(), nullptr);
    // Nothing from the abandoned unlock is visible: no window, no log entry, no busy flag, no
    // error.
    EXPECT_TRUE(host.shownPocketWindows.isEmpty()) << "no window flashes up";
    EXPECT_TRUE(store->activity().isEmpty());
    EXPECT_FALSE(store->isBusy(p.id));
    EXPECT_TRUE(store->errorMessage().isEmpty());
}

// Two prompts answered while the password changes: the change reported as done must hold.
TEST_F(PocketInStore, UnlockWhileThePasswordChangesIsRefused) {
    // The password change is started and left running; an unlock meanwhile is refused as busy.
    auto changing = store->changePassword(p, QStringLiteral("pw"), QStringLiteral("new"));
    EXPECT_FALSE(unlockWith(p, QStringLiteral("pw")));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Wait until “P” is no longer busy, then unlock it."));
    EXPECT_EQ(session(), nullptr);
    const StoreOutcome changed = QCoro::waitFor(std::move(changing));
    EXPECT_TRUE(changed.ok) << changed.message.toStdString();

    store->clearErrorMessage();
    // After the change completes, the old password fails and the new one opens the vault.
    EXPECT_FALSE(unlockWith(p, QStringLiteral("pw")));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Wrong password for “P”."));
    EXPECT_TRUE(unlockWith(p, QStringLiteral("new")));
    QCoro::waitFor(store->lockAll(true, LockReason::quit));
}

} // namespace
} // namespace larkhold::test
