/*
 * Tests VaultStore end to end through StoreFixture, covering startup, auto-lock, the unlock route,
 * locking, refresh and size measurement, captions, volume presence, and overlapping operations.
 * Each test starts a store with startStore, or builds one from storeDeps, and drives its coroutine
 * operations to completion with QCoro::waitFor, awaitTask or waitUntil. The external tools are
 * steered by control files written with setToolFile and removed with removeToolFile. Results are
 * read back from the store's state (isUnlocked, mountPoints, unlockedAt, sizesOnDisk,
 * errorMessage, activity), from the tool call log (callCount, toolLines) and from the host and
 * owner recorders. Gate files hold a tool call open, so a second operation can start while the
 * first is still suspended.
 */
#include "BlockingAwait.h"
#include "PocketSession.h"
#include "fakes/store/StoreFixture.h"

#include <QCoroTask>

namespace larkhold::test {
namespace {

using VaultStoreStart = StoreFixture;

// A list file that cannot be parsed must not stop the store: it starts with no vaults, puts up an
// error message, and still starts its timers.
TEST_F(VaultStoreStart, UnreadableListStartsEmptyWithMessageAndTimersRun) {
    QDir().mkpath(dataFolder());
    QFile list(QDir(dataFolder()).filePath(QStringLiteral("vaults.json")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    // Writes JSON that is cut off partway through an object, so loading the list fails rather than
    // reading an empty array.
    list.write("[{\"broken\":");
    list.close();

    VaultStore running(storeDeps()); // timers as in the application

    // An empty vault list together with a non-empty errorMessage is the expected result of a
    // failed load; the broken file does not add half-read vaults.
    EXPECT_TRUE(running.vaults().isEmpty());
    EXPECT_FALSE(running.errorMessage().isEmpty());
    // The auto-lock timer runs even after a failed load, and it fires every 60,000 ms, which is
    // once a minute.
    EXPECT_TRUE(running.autoLockTimer().isActive());
    EXPECT_EQ(running.autoLockTimer().interval(), 60'000);
    // Sizes of open vaults are re-measured every four seconds while the timers run.
    EXPECT_EQ(running.sizeInterval(), std::chrono::seconds(4));
}

// When the store's own data folder has no list, the list in the sibling folder named TarnFolder is
// read instead.
TEST_F(VaultStoreStart, AdoptsThePredecessorsFolder) {
    Vault vault = standardVault(QStringLiteral("Old"));
    // The predecessor folder sits next to the data folder, in the same parent directory.
    const QString predecessor = QFileInfo(dataFolder()).dir().filePath(QStringLiteral("TarnFolder"));
    QDir().mkpath(predecessor);
    ASSERT_FALSE(VaultList(predecessor).save({vault}).has_value());
    // Emptying the fixture's list before startStore means the vault can only have come from the
    // predecessor's list.
    listed.clear();

    TestStore& s = startStore();
    ASSERT_EQ(s.vaults().size(), 1);
    EXPECT_EQ(s.vaults().first().id, vault.id);
    // Adopting the old list counts as a normal start, so no error message is shown.
    EXPECT_TRUE(s.errorMessage().isEmpty());
}

// The activity log keeps at most fifty entries, newest first, and reloads them after a restart.
TEST_F(VaultStoreStart, ActivityKeepsFiftyNewestAndSurvivesARestart) {
    TestStore& s = startStore();
    // Records events 0 to 54, which is 55 entries, five more than the limit.
    for (int i = 0; i < 55; ++i)
        s.recordActivity(QStringLiteral("event %1").arg(i));
    ASSERT_EQ(s.activity().size(), 50);
    // Newest first: the last event written, number 54, heads the list. The oldest kept is 54 − 49
    // = 5, so events 0 to 4 were dropped.
    EXPECT_EQ(s.activity().first().text, QStringLiteral("event 54"));
    EXPECT_EQ(s.activity().last().text, QStringLiteral("event 5"));
    // Entries are stamped with the fixture clock's current time, not the wall clock.
    EXPECT_EQ(s.activity().first().date, clock.now());

    // Destroying the store and starting a new one shows that the trimmed log was written to disk
    // and is read back whole.
    store.reset();
    TestStore& again = startStore();
    EXPECT_EQ(again.activity().size(), 50);
    EXPECT_EQ(again.activity().first().text, QStringLiteral("event 54"));
}

// Starts every auto-lock test with vault A already unlocked by password at the fixture clock's
// current time.
class AutoLock : public StoreFixture {
protected:
    void SetUp() override {
        a = standardVault(QStringLiteral("A"));
        startStore();
        ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    }
    // Runs one auto-lock check to completion directly, so the tests do not depend on the minute
    // timer.
    void tick() { QCoro::waitFor(store->autoLockTick()); }
    Vault a;
};

// With a 15-minute limit, a vault idle for exactly 900 s stays open and one idle for 901 s locks:
// the comparison is strict.
TEST_F(AutoLock, LocksOnlyStrictlyAfterTheIdleLimit) {
    defaults.setValue(SettingsKeys::autoLockMinutes, 15);
    // 15 × 60 − 1 = 899 seconds of idle time, one second short of the limit.
    clock.advance(15 * 60 - 1);
    tick();
    EXPECT_TRUE(store->isUnlocked(a));
    clock.advance(1); // exactly 15 minutes: not yet earlier than the cutoff
    tick();
    EXPECT_TRUE(store->isUnlocked(a));
    clock.advance(1);
    tick();
    EXPECT_FALSE(store->isUnlocked(a));
    // An auto-lock also removes the vault's unlockedAt entry, so later ticks have nothing left to
    // check for it.
    EXPECT_FALSE(store->unlockedAt().contains(a.id));
    // An automatic lock is logged with the reason "auto" in brackets.
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A locked (auto)"));
}

// When auto-lock is switched off, even a full day idle leaves the vault open. A minute setting of
// zero is raised to one minute.
TEST_F(AutoLock, DisabledNeverLocksAndMinutesBelowOneMeanOne) {
    defaults.setValue(SettingsKeys::autoLockEnabled, false);
    // 24 × 3600 s is one day, far past any limit.
    clock.advance(24 * 3600);
    tick();
    EXPECT_TRUE(store->isUnlocked(a));

    defaults.setValue(SettingsKeys::autoLockEnabled, true);
    // With zero minutes taken as one, the limit is 60 s, so 61 s of idle time must lock.
    defaults.setValue(SettingsKeys::autoLockMinutes, 0);
    store->openVault(a); // counts as use
    clock.advance(61);
    tick();
    EXPECT_FALSE(store->isUnlocked(a));
}

// markUsed restarts the idle time, and a vault marked busy is passed over even when it is long
// past its limit.
TEST_F(AutoLock, SkipsBusyVaultsAndUseRestartsTheIdleTime) {
    defaults.setValue(SettingsKeys::autoLockMinutes, 1);
    // Use after 50 s: without markUsed, 100 s of idle time would pass the one-minute limit at the
    // next tick.
    clock.advance(50);
    store->markUsed(a.id);
    clock.advance(50);
    tick();
    EXPECT_TRUE(store->isUnlocked(a)) << "used 50 s ago";

    // An hour of idle time would lock A, but the BusyMark below makes the tick skip it.
    clock.advance(3600);
    {
        // BusyMark marks A busy for as long as this scope lasts. The check after the scope shows
        // the mark is cleared when it is destroyed.
        TestStore::BusyMark busy(*store, a.id);
        tick();
        EXPECT_TRUE(store->isUnlocked(a));
    }
    EXPECT_FALSE(store->isBusy(a.id));
    tick();
    // Once A is no longer busy, the same overdue idle time locks it at the next tick.
    EXPECT_FALSE(store->isUnlocked(a));
}

// A detach the tool refuses during an auto-lock puts up no error. unlockedAt is kept, so the next
// tick tries again.
TEST_F(AutoLock, RefusedDetachIsQuietAndRetriedAtTheNextTick) {
    defaults.setValue(SettingsKeys::autoLockMinutes, 1);
    // Writing detach.err makes the next detach fail with this text.
    setToolFile(QStringLiteral("detach.err"), "hdiutil: couldn't unmount - Resource busy\n");
    clock.advance(120);
    tick();
    EXPECT_TRUE(store->isUnlocked(a));
    EXPECT_TRUE(store->errorMessage().isEmpty());
    // Keeping the unlockedAt entry is what puts A back into the next tick's check.
    EXPECT_TRUE(store->unlockedAt().contains(a.id));
    // The busy mark that the lock attempt set is cleared even though the lock failed.
    EXPECT_FALSE(store->isBusy(a.id));

    // Without detach.err the detach succeeds, and one more minute past the limit triggers the
    // retry.
    removeToolFile(QStringLiteral("detach.err"));
    clock.advance(60);
    tick();
    EXPECT_FALSE(store->isUnlocked(a));
}

// Starts each unlock-route test with A listed but locked and no password saved.
class UnlockRoad : public StoreFixture {
protected:
    void SetUp() override {
        a = standardVault(QStringLiteral("A"));
        startStore();
    }
    // requestUnlock picks the route itself: a password prompt, the saved password, or an owner
    // check followed by the saved password.
    void request(const Vault& vault) { QCoro::waitFor(store->requestUnlock(vault)); }
    Vault a;
};

// With nothing saved, the request only opens the password prompt for A; no attach is tried.
TEST_F(UnlockRoad, WithoutSavedPasswordAsksForIt) {
    request(a);
    ASSERT_TRUE(store->passwordPromptVault().has_value());
    EXPECT_EQ(store->passwordPromptVault()->id, a.id);
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 0);
}

// A saved password that the image accepts unlocks A without a prompt and logs the route as
// "keyring".
TEST_F(UnlockRoad, SavedPasswordUnlocksWithKeychain) {
    secrets.savePassword(QStringLiteral("pw"), a.id);
    // The "password" tool file sets the password the attach accepts; here it matches the saved
    // one.
    setToolFile(QStringLiteral("password"), "pw");
    request(a);
    EXPECT_TRUE(store->isUnlocked(a));
    EXPECT_FALSE(store->passwordPromptVault().has_value());
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A unlocked · keyring"));
    // No owner check is asked for, since A, with the vault's default settings, does not require
    // one.
    EXPECT_TRUE(owner.reasons().isEmpty());
}

// An attach that succeeds with a note from the tool still counts as an unlock, and the note is
// passed on in the error message.
TEST_F(UnlockRoad, AVolumeRepairedOnTheWayIsOpenAndTheUserIsTold) {
    // attach.note makes a successful attach report this text.
    setToolFile(QStringLiteral("attach.note"), "The volume's file system was damaged and has been repaired.");
    EXPECT_TRUE(unlockWith(a, QStringLiteral("pw")));
    EXPECT_TRUE(store->isUnlocked(a));
    // The message starts with the vault's name and "is unlocked" and then repeats the tool's note
    // word for word.
    EXPECT_EQ(store->errorMessage(),
              QStringLiteral("“A” is unlocked. The volume's file system was damaged and has been repaired."));
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A unlocked · password"));
}

// A refused, cancelled or impossible owner check is never silent: the password is asked for, with
// the reason the saved one was not used.
TEST_F(UnlockRoad, OwnerCheckPassedUnlocksWithTouchIDRefusedAsksForThePassword) {
    // The store's record and the local copy are both changed, because request passes the local
    // Vault and the store reads the flag from the copy it is given.
    store->modifyVault(a.id, [](Vault& v) { v.requireTouchID = true; });
    a.requireTouchID = true;
    secrets.savePassword(QStringLiteral("pw"), a.id);

    // Answers for the owner check in order: the first request is refused and the second passes.
    owner.queueAnswers({false, true});
    request(a);
    EXPECT_FALSE(store->isUnlocked(a));
    ASSERT_TRUE(store->passwordPromptVault().has_value());
    EXPECT_EQ(store->passwordPromptVault()->id, a.id);
    // The reason the saved password was skipped is kept per vault, so the prompt can show it.
    EXPECT_EQ(store->savedPasswordNotUsed(a.id),
              QStringLiteral("System authentication did not confirm it’s you, so the saved password was not used."));
    EXPECT_TRUE(store->errorMessage().isEmpty());
    // A refused check logs no activity, puts up no alert, and starts no attach.
    EXPECT_TRUE(store->activity().isEmpty());
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 0);
    // Closes the prompt, as the user would, before the second request.
    store->setPasswordPromptVault(std::nullopt);

    request(a);
    // Once a check passes, the stored reason for skipping the saved password is cleared.
    EXPECT_TRUE(store->savedPasswordNotUsed(a.id).isEmpty());
    EXPECT_TRUE(store->isUnlocked(a));
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A unlocked · system authentication"));
    // Each request asked the owner once, with the same reason text, so two checks in total.
    EXPECT_EQ(owner.reasons(),
              QStringList({QStringLiteral("unlock the vault “A”"), QStringLiteral("unlock the vault “A”")}));
}

// A busy vault is left alone and an open one is not attached again, so three requests lead to
// exactly one attach.
TEST_F(UnlockRoad, OpenOrBusyVaultIsLeftAlone) {
    secrets.savePassword(QStringLiteral("pw"), a.id);
    {
        TestStore::BusyMark busy(*store, a.id);
        // While BusyMark holds A, the request returns without unlocking, even with a saved
        // password.
        request(a);
        EXPECT_FALSE(store->isUnlocked(a));
    }
    request(a);
    ASSERT_TRUE(store->isUnlocked(a));
    // A is already open, so this request must not start a second attach.
    request(a);
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 1);
}

// A bundle that is gone from its folder leads to the relocate alert, and one on a disk that is not
// mounted leads to the waiting alert. Neither attaches anything.
TEST_F(UnlockRoad, MissingFileShowsTheFittingAlertAndStaysLocked) {
    Vault moved = a;
    // Still inside the fixture's directory, whose disk is present, so the file counts as moved.
    moved.bundlePath = dir.filePath(QStringLiteral("vaults/Gone.sparsebundle"));
    Vault unplugged = a;
    // Under /Volumes on a disk that does not exist, so the file counts as unplugged rather than
    // moved.
    unplugged.bundlePath = QStringLiteral("/Volumes/NoSuchDiskForLarkholdTests/Vaults/A.sparsebundle");
    secrets.savePassword(QStringLiteral("pw"), a.id);

    request(moved);
    // host.relocated records one relocate alert, for the moved bundle.
    EXPECT_EQ(host.relocated.size(), 1);
    EXPECT_FALSE(unlockWith(unplugged, QStringLiteral("pw")));
    // host.waiting records one waiting alert, for the unplugged disk; unlockWith returns false for
    // it.
    EXPECT_EQ(host.waiting.size(), 1);
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_TRUE(store->activity().isEmpty());
    EXPECT_FALSE(store->passwordPromptVault().has_value());
    // Neither path reaches the attach tool, prompts, or logs activity.
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 0);
}

// A saved password that the image rejects is deleted and an error is shown, so the next request
// falls back to the prompt.
TEST_F(UnlockRoad, WrongSavedPasswordIsForgottenAndTheNextRequestAsks) {
    setToolFile(QStringLiteral("password"), "right");
    // The saved password "stale" differs from the accepted password "right", so the attach rejects
    // it.
    secrets.savePassword(QStringLiteral("stale"), a.id);
    request(a);
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Wrong password for “A”."));
    EXPECT_FALSE(store->passwordPromptVault().has_value()) << "the error alert shows instead of the prompt";
    // The rejected saved password is removed from the secrets store.
    EXPECT_FALSE(secrets.saved(a.id).has_value());
    // The vault is no longer marked busy after the failed attempt.
    EXPECT_FALSE(store->isBusy(a.id));

    // The prompt only appears when no error is being shown, so the error is cleared first.
    store->clearErrorMessage();
    request(a);
    EXPECT_TRUE(store->passwordPromptVault().has_value());
}

// Only a saved password that fails is forgotten; a mistyped one leaves the correct saved password
// in place.
TEST_F(UnlockRoad, TypedWrongPasswordKeepsARightSavedOne) {
    setToolFile(QStringLiteral("password"), "right");
    secrets.savePassword(QStringLiteral("right"), a.id);
    EXPECT_FALSE(unlockWith(a, QStringLiteral("typo")));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Wrong password for “A”."));
    EXPECT_EQ(secrets.saved(a.id), QStringLiteral("right"));
}

// A successful unlock records the mount point, stamps unlockedAt and lastOpenedAt, writes the list
// to disk, logs the unlock and saves the password.
TEST_F(UnlockRoad, SuccessStampsSavesRecordsAndRemembers) {
    // Moves the clock on so that the stamps below can be told apart from the fixture's start time.
    clock.advance(42);
    // The third argument asks for the password to be saved, which is checked against secrets
    // below.
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw"), true));
    EXPECT_EQ(store->mountPoints().value(a.id), fakeMountPoint(QStringLiteral("A")));
    EXPECT_EQ(store->unlockedAt().value(a.id), clock.now());
    EXPECT_EQ(store->vault(a.id)->lastOpenedAt, clock.now());
    // Reads the list straight from the data folder to show that lastOpenedAt was written to disk,
    // not only held in memory.
    const VaultListLoad saved = VaultList(dataFolder()).load();
    ASSERT_EQ(saved.vaults.size(), 1);
    EXPECT_EQ(saved.vaults.first().lastOpenedAt, clock.now());
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A unlocked · password"));
    EXPECT_EQ(secrets.saved(a.id), QStringLiteral("pw"));
    EXPECT_FALSE(store->isBusy(a.id));
    // After the unlock, mdutil -i runs once.
    EXPECT_EQ(callCount(QStringLiteral("mdutil -i")), 1);
    // The opener is not run, because openInFinderAfterUnlock is not set for A.
    EXPECT_EQ(callCount(QStringLiteral("opener ") + fakeMountPoint(QStringLiteral("A"))), 0);
}

// An attach failure other than a wrong password shows a message for the failure and keeps the
// saved password.
TEST_F(UnlockRoad, OtherAttachFailureShowsTheToolsTextAndDeletesNothing) {
    secrets.savePassword(QStringLiteral("pw"), a.id);
    setToolFile(QStringLiteral("attach.err"), "hdiutil: attach failed - no such image\n");
    // attach.status sets the tool's exit status together with the error text above.
    setToolFile(QStringLiteral("attach.status"), "93");
    EXPECT_FALSE(unlockWith(a, QStringLiteral("pw")));
    // This failure is reported as the file no longer being where it was.
    EXPECT_EQ(store->errorMessage(), QStringLiteral("“A” could not be unlocked. Its file is not where it was."));
    // Unlike a wrong saved password, this failure does not delete the saved password.
    EXPECT_TRUE(secrets.saved(a.id).has_value());
    EXPECT_FALSE(store->isUnlocked(a));
}

// With opening enabled, the unlock runs the opener on the mount point. When the opener fails, the
// folder is handed to the host instead.
TEST_F(UnlockRoad, OpensTheVolumeWhenAskedAndFallsBackWhenTheOpenerFails) {
    store->modifyVault(a.id, [](Vault& v) { v.openInFinderAfterUnlock = true; });
    a.openInFinderAfterUnlock = true;
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    const QString mountPoint = fakeMountPoint(QStringLiteral("A"));
    // Opening is not part of the awaited unlock, so the test waits until the opener has recorded
    // the mount point.
    ASSERT_TRUE(waitUntil([&] { return toolLines(QStringLiteral("opened")).contains(mountPoint); }));
    // A successful opener leaves nothing for the host's fallback.
    EXPECT_TRUE(host.openedFolders.isEmpty());

    // A non-zero opener status makes the opener fail, so openVault falls back to
    // host.openedFolders.
    setToolFile(QStringLiteral("opener.status"), "3");
    store->openVault(a);
    ASSERT_TRUE(waitUntil([&] { return !host.openedFolders.isEmpty(); }));
    EXPECT_EQ(host.openedFolders, QStringList{mountPoint});
}

// After the attach, the unlock looks the record up again by id, so a rename made during the attach
// is kept and still gets the lastOpenedAt stamp.
TEST_F(UnlockRoad, RecordIsFoundByIdAfterTheAttach) {
    // attach.gate holds the attach open until the file is removed.
    setToolFile(QStringLiteral("attach.gate"));
    bool done = false;
    bool result = false;
    auto run = [&]() -> QCoro::Task<> {
        auto unlocking = store->unlock(a, QStringLiteral("pw"), false, UnlockMethod::password);
        result = co_await unlocking;
        done = true;
    };
    // Starts the coroutine without waiting; it runs until the attach suspends it at the gate.
    run();
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil attach")) == 1; }));
    // The vault is marked busy for the whole time the attach is under way.
    EXPECT_TRUE(store->isBusy(a.id));
    // Renames the stored record while the unlock is suspended; the local copy a keeps the old
    // name.
    store->modifyVault(a.id, [](Vault& v) { v.name = QStringLiteral("Renamed meanwhile"); });
    removeToolFile(QStringLiteral("attach.gate"));
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(result);
    // The rename survives, so the unlock did not write back its own older copy of the record.
    EXPECT_EQ(store->vault(a.id)->name, QStringLiteral("Renamed meanwhile"));
    EXPECT_EQ(store->vault(a.id)->lastOpenedAt, clock.now());
}

// lockNow runs store->lock with the given quiet flag and reason and waits for it to end.
class Locking : public StoreFixture {
protected:
    // quiet chooses whether a failure may put up an alert; reason is the text logged in brackets
    // after "locked" or "not locked".
    void lockNow(const Vault& vault, bool quiet, const QString& reason) {
        QCoro::waitFor(store->lock(vault, quiet, reason));
    }
};

// A detach refused because the volume is in use is silent for a quiet sleep lock, but shows a
// message for a manual lock. Both attempts are logged.
TEST_F(Locking, RefusedDetachShowsItsMessageOnlyForAManualLock) {
    Vault a = standardVault(QStringLiteral("A"));
    startStore();
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    setToolFile(QStringLiteral("detach.err"), "hdiutil: detach failed - couldn't unmount \"disk4\" - Resource busy\n");
    // detach.status gives the refused detach a non-zero exit status.
    setToolFile(QStringLiteral("detach.status"), "16");

    // A quiet lock: the refusal leaves A open and puts up no message.
    lockNow(a, true, LockReason::sleep);
    EXPECT_TRUE(store->errorMessage().isEmpty());
    EXPECT_TRUE(store->isUnlocked(a));

    lockNow(a, false, LockReason::manual);
    // Only the ending of the message is fixed; the start is checked no further here.
    EXPECT_TRUE(
        store->errorMessage().endsWith(QStringLiteral(" is in use — close the files open in it, then lock again.")));
    EXPECT_TRUE(store->isUnlocked(a));
    // After a refused lock, unlockedAt is kept and the busy mark is cleared, so auto-lock can try
    // again later.
    EXPECT_TRUE(store->unlockedAt().contains(a.id));
    EXPECT_FALSE(store->isBusy(a.id));
    // Newest first: the manual refusal, then the sleep refusal, then the unlock that came before
    // both.
    EXPECT_EQ(activityTexts().mid(0, 3),
              QStringList({QStringLiteral("A not locked (manual)"), QStringLiteral("A not locked (sleep)"),
                           QStringLiteral("A unlocked · password")}));
}

// A tool that fails after the volume went (the system's disk service ending half-way through):
// the vault shows locked, as it is, and the next lock has nothing to do.
TEST_F(Locking, ALockThatFailedAfterTheVolumeWentShowsTheVaultLocked) {
    // If the tool reports a failure but the volume is in fact gone, the vault is treated as
    // locked, with no error.
    const Vault a = standardVault(QStringLiteral("A"));
    startStore();
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    setToolFile(QStringLiteral("detach.err"), "hdiutil: detach failed - couldn't unmount - Resource busy\n");
    setToolFile(QStringLiteral("detach.status"), "16");
    // detach.detaches makes the tool remove the volume even though it still reports the error and
    // status above.
    setToolFile(QStringLiteral("detach.detaches"));
    lockNow(a, false, LockReason::manual);
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_TRUE(store->errorMessage().isEmpty()) << store->errorMessage().toStdString();
    // The outcome is logged as an ordinary manual lock, not as a failure.
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A locked (manual)"));
    EXPECT_FALSE(store->unlockedAt().contains(a.id));
}

// The write-out a lock starts with meets a full host disk. Asked for, the lock is refused and the
// vault stays open, saying what to do; tried again once there is room, it goes ahead and says what
// the disk turned away before. A lock that cannot wait (the screen locking) goes ahead, and what it
// could not write is said, once, as the window next shows, not only in the activity log.
TEST_F(Locking, ALockTheFullDiskTurnsAwayKeepsTheVaultOpenOrSaysWhatWasLost) {
    // Two vaults on the same full host disk: Tax is locked by hand and Notes by the screen
    // locking.
    const Vault tax = standardVault(QStringLiteral("Tax"));
    const Vault notes = standardVault(QStringLiteral("Notes"));
    startStore();
    ASSERT_TRUE(unlockWith(tax, QStringLiteral("pw")));
    ASSERT_TRUE(unlockWith(notes, QStringLiteral("pw")));
    setToolFile(QStringLiteral("detach.err"),
                "hdiutil: detach failed - There is not enough space on the disk that holds this vault.\n");
    // The full-disk text and this status together make the detach report that the disk is full.
    setToolFile(QStringLiteral("detach.status"), "81");
    lockNow(tax, false, LockReason::manual);
    EXPECT_TRUE(store->isUnlocked(tax));
    // The manual lock is refused, and the message tells the user to make room and lock again.
    EXPECT_EQ(store->errorMessage(), QStringLiteral("“Tax” could not be locked because the disk that holds it is "
                                                    "full — make room on it, then lock it again."));

    // From now on the detach removes the volume even though it still reports the full disk.
    setToolFile(QStringLiteral("detach.detaches"));
    store->clearErrorMessage();
    // A quiet screen-lock lock goes ahead and does not wait for room on the disk.
    lockNow(notes, true, LockReason::screenLocked);
    EXPECT_FALSE(store->isUnlocked(notes));
    EXPECT_TRUE(store->errorMessage().isEmpty()) << "nothing is put up over the lock screen";
    const QString lost = QStringLiteral("Changes made in “Notes” just before it was locked could not be written, "
                                        "because the disk that holds it is full; they may be missing when it is next "
                                        "unlocked.");
    // The loss is written to the activity log at the time of the lock.
    EXPECT_TRUE(activityTexts().contains(lost));
    // The same text is kept as an unread notice and put up the next time showUnreadNotices is
    // called.
    store->showUnreadNotices();
    EXPECT_EQ(store->errorMessage(), lost);
    store->clearErrorMessage();
    // A second call finds no unread notice, so the loss is reported only once.
    store->showUnreadNotices();
    EXPECT_TRUE(store->errorMessage().isEmpty()) << "told once";

    // Exit status 0 with this text: the detach succeeds but reports that something was not
    // written.
    setToolFile(QStringLiteral("detach.err"), "hdiutil: detach: what the full disk turned away was not written\n");
    setToolFile(QStringLiteral("detach.status"), "0");
    lockNow(tax, false, LockReason::manual);
    EXPECT_FALSE(store->isUnlocked(tax));
    // The lock goes ahead, and the message says what the full disk turned away earlier.
    EXPECT_EQ(store->errorMessage(), QStringLiteral("“Tax” is locked, but some of what was saved in it before its disk "
                                                    "filled up could not be written; it may be missing when “Tax” is "
                                                    "next unlocked."));
}

// Every lock that cannot wait, as its trigger asks for it; the display going away ends the program
// through the quit, and with its reason.
class LockThatCannotWait : public Locking, public ::testing::WithParamInterface<QString> {
protected:
    // Path of the unread-notices file in the data folder; its name comes from
    // UnreadNotices::kFileName.
    QString notePath() const { return dataFolder() + u'/' + QString::fromLatin1(UnreadNotices::kFileName); }
    // Sets the full-disk failure with detach.detaches, so each volume goes anyway, then locks
    // every vault quietly for the given reason.
    void lockAllOnAFullDisk(const QString& reason) {
        setToolFile(QStringLiteral("detach.err"),
                    "hdiutil: detach failed - There is not enough space on the disk that holds this vault.\n");
        setToolFile(QStringLiteral("detach.status"), "81");
        setToolFile(QStringLiteral("detach.detaches"));
        QCoro::waitFor(store->lockAll(true, reason));
    }
    // The notice expected for Notes after a lock on a full disk; the tests compare against it word
    // for word.
    const QString lost = QStringLiteral("Changes made in “Notes” just before it was locked could not be written, "
                                        "because the disk that holds it is full; they may be missing when it is "
                                        "next unlocked.");
};

// The program ends (or crashes) before a window has said what the lock could not write: the first
// window of the next start says it, and only that one.
TEST_P(LockThatCannotWait, WhatItLeftUnwrittenIsSaidOnceEvenWhenTheProgramEndsFirst) {
    // Runs once for each reason in the instantiation below.
    const Vault notes = standardVault(QStringLiteral("Notes"));
    startStore();
    ASSERT_TRUE(unlockWith(notes, QStringLiteral("pw")));
    lockAllOnAFullDisk(GetParam());
    ASSERT_FALSE(store->isUnlocked(notes));
    EXPECT_TRUE(store->errorMessage().isEmpty());
    // The store is destroyed before any window has shown the notice, so it only survives in the
    // notes file.
    store.reset();

    startStore();
    store->showUnreadNotices();
    // The first store after the restart shows the saved notice.
    EXPECT_EQ(store->errorMessage(), lost);
    // The notes file is deleted once the notice has been shown, but not at once, so the test waits
    // for the file to disappear.
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(notePath()); }));
    store.reset();
    startStore();
    store->showUnreadNotices();
    // A third start finds no file, so nothing is repeated.
    EXPECT_TRUE(store->errorMessage().isEmpty()) << "told once";
}

// The four reasons that lock without waiting: quit, sleep, screen locked and the panic shortcut.
INSTANTIATE_TEST_SUITE_P(Triggers, LockThatCannotWait,
                         ::testing::Values(LockReason::quit, LockReason::sleep, LockReason::screenLocked,
                                           LockReason::panicShortcut),
                         [](const ::testing::TestParamInfo<QString>& info) {
                             // Test names may only contain letters, digits and underscores, so
                             // spaces in reason texts such as "panic shortcut" are removed.
                             return QString(info.param).remove(u' ').toStdString();
                         });

// A note that cannot be read (cut short here) holds up nothing and says nothing; the next takes its place.
TEST_F(LockThatCannotWait, ADamagedNoteIsPassedOverAndReplaced) {
    // A notes file that cannot be parsed shows nothing and does not stop the store from loading
    // its list. The next notice written replaces it.
    const Vault notes = standardVault(QStringLiteral("Notes"));
    QDir().mkpath(dataFolder());
    // The note is a JSON array cut off partway through its first string.
    writeFile(notePath(), "[\n    \"Changes made in “Old” just before it was locked could not be wri");
    startStore();
    store->showUnreadNotices();
    EXPECT_TRUE(store->errorMessage().isEmpty());
    // The damaged note did not get in the way of loading the vault list.
    EXPECT_TRUE(store->vault(notes.id));
    ASSERT_TRUE(unlockWith(notes, QStringLiteral("pw")));
    lockAllOnAFullDisk(LockReason::quit);
    store.reset();
    startStore();
    store->showUnreadNotices();
    // The new notice replaced the damaged file and is shown after a restart.
    EXPECT_EQ(store->errorMessage(), lost);
}

// A failed quiet lock is logged and sent through the lockFailed signal instead of an alert.
// Repeated automatic failures are logged and sent only once.
TEST_F(Locking, AFailedQuietLockIsRecordedAndAnnouncedOnce) {
    const Vault a = standardVault(QStringLiteral("A"));
    startStore();
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    setToolFile(QStringLiteral("detach.err"), "hdiutil: detach failed - couldn't unmount \"disk4\" - Resource busy\n");
    setToolFile(QStringLiteral("detach.status"), "16");
    QStringList announced;
    // Collects each lockFailed emission as "name|text" so that their number and content can be
    // checked.
    QObject::connect(store.get(), &VaultStore::lockFailed, [&](const QString& name, const QString& text) {
        announced.append(name + QLatin1Char('|') + text);
    });
    QCoro::waitFor(store->lockAll(true, LockReason::screenLocked));
    EXPECT_TRUE(store->isUnlocked(a));
    EXPECT_TRUE(store->errorMessage().isEmpty()) << "a quiet lock puts up no alert";
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A not locked (screen locked)"));
    ASSERT_EQ(announced.size(), 1);
    // The signal gives the vault's name separately from the full message.
    EXPECT_EQ(announced.first(), QStringLiteral("A|“A” is still unlocked: a file inside may still be open. Close the "
                                                "files and apps using it, then lock it again."));

    // Auto-lock tries every minute; the log and the notices do not fill up with it.
    QCoro::waitFor(store->lock(a, true, LockReason::automatic));
    // The second of two failed automatic locks in a row adds neither a log entry nor a signal: one
    // "auto" entry and one more announcement in total.
    QCoro::waitFor(store->lock(a, true, LockReason::automatic));
    EXPECT_EQ(activityTexts().filter(QStringLiteral("not locked (auto)")).size(), 1);
    EXPECT_EQ(announced.size(), 2);
}

// A successful lock removes A from the open set, detaches its image, and measures the image on
// disk.
TEST_F(Locking, CompletedLockForgetsTheVolumeAndMeasuresTheImage) {
    Vault a = standardVault(QStringLiteral("A"));
    startStore();
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    // du.kb sets the size du reports in kilobytes; 300 KB is stored as 300 × 1024 = 307,200 bytes.
    setToolFile(QStringLiteral("du.kb"), "300");
    lockNow(a, false, LockReason::manual);
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_FALSE(store->unlockedAt().contains(a.id));
    EXPECT_EQ(store->sizesOnDisk().value(a.id), 300 * 1024);
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A locked (manual)"));
    // Every attached image has been detached, so the list of attached images is empty.
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty());
}

// lockAll locks listed vaults in list order and then reaches a volume that is still mounted for a
// vault no longer on the list.
TEST_F(Locking, LockAllGoesInListOrderAndReachesUnlistedVaults) {
    Vault a = standardVault(QStringLiteral("A"));
    Vault b = standardVault(QStringLiteral("B"));
    Vault c = standardVault(QStringLiteral("C"));
    Vault gone = standardVault(QStringLiteral("Gone"));
    startStore();
    // Unlocks in the order C, Gone, A, B, so that the lock order below cannot come from the unlock
    // order.
    for (const Vault& v : {c, gone, a, b})
        ASSERT_TRUE(unlockWith(v, QStringLiteral("pw")));
    // Forgotten while open: the list no longer names it, but its volume is still mounted.
    ASSERT_TRUE(store->removeVault(gone.id));

    QCoro::waitFor(store->lockAll(true, LockReason::panicShortcut));
    // No vault is left open, including the one that was removed from the list.
    EXPECT_EQ(store->openCount(), 0);
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty());
    // Newest first, so the locks ran in the order A, B, C and then the unlisted Gone.
    EXPECT_EQ(activityTexts().mid(0, 4),
              QStringList({QStringLiteral("Gone locked (panic shortcut)"), QStringLiteral("C locked (panic shortcut)"),
                           QStringLiteral("B locked (panic shortcut)"), QStringLiteral("A locked (panic shortcut)")}));
}

// An attach that reports no mount point leaves its image attached. lockAll later finds and
// detaches it once the listing works.
TEST_F(Locking, ImageAttachedByAFailedUnlockIsLockedByLockAll) {
    Vault a = standardVault(QStringLiteral("A"));
    startStore();
    // attach.nomount makes the attach succeed without naming a mount point.
    setToolFile(QStringLiteral("attach.nomount"));
    // info.err makes the listing fail, so the store cannot find the mount point on its own either.
    setToolFile(QStringLiteral("info.err")); // nobody can tell yet where it went
    EXPECT_FALSE(unlockWith(a, QStringLiteral("pw")));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Vault unlocked but no mount point was reported."));
    EXPECT_FALSE(store->isUnlocked(a));
    // The image stays attached even though the unlock returned false.
    ASSERT_EQ(toolLines(QStringLiteral("attached")).size(), 1);

    removeToolFile(QStringLiteral("info.err"));
    // With the listing working again, lockAll finds the image and detaches it.
    QCoro::waitFor(store->lockAll(true, LockReason::quit));
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty());
    EXPECT_FALSE(store->isUnlocked(a));
    // The lock is logged under A's name, with quit as the reason.
    EXPECT_EQ(activityTexts().first(), QStringLiteral("A locked (quit)"));
}

// When the attach names no mount point but the listing shows the image mounted, the mount point
// from the listing is recorded and the vault counts as open.
TEST_F(Locking, ImageAttachedWithoutMountPointThatIsListedCountsAsOpen) {
    Vault a = standardVault(QStringLiteral("A"));
    startStore();
    setToolFile(QStringLiteral("attach.nomount"));
    EXPECT_FALSE(unlockWith(a, QStringLiteral("pw")));
    // The mount point comes from the listing, not from the attach.
    EXPECT_EQ(store->mountPoints().value(a.id), fakeMountPoint(QStringLiteral("A")));
    EXPECT_TRUE(store->unlockedAt().contains(a.id)) << "so that auto-lock reaches it too";
}

// refreshNow runs refresh, which reads the attached images from the listing and matches them to
// listed vaults.
class Refresh : public StoreFixture {
protected:
    void refreshNow() { QCoro::waitFor(store->refresh()); }
    // An image attached outside the store.
    void attachOutside(const QString& imagePath, const QString& mountPoint) {
        // The listing reads this "attached" file, one image per line as "imagePath|mountPoint".
        QFile file(tool(QStringLiteral("attached")));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write((imagePath + QLatin1Char('|') + mountPoint + QLatin1Char('\n')).toUtf8());
    }
};

// Images attached outside the store are matched to vaults even when only the listed path or only
// the listing's path goes through a symbolic link. Pocket vaults are not given a mount point.
TEST_F(Refresh, AdoptsImagesAttachedOutsideThroughSymbolicLinks) {
    Vault a = standardVault(QStringLiteral("A"));
    Vault b = standardVault(QStringLiteral("B"));
    Vault p = pocketVault(QStringLiteral("P"), QStringLiteral("pw"));
    // A reaches its image through a link; B's image is listed under a link to it.
    const QString linkToA = dir.filePath(QStringLiteral("linkA.sparsebundle"));
    // listed[0] is A's entry in the fixture's list; it now names the link, while the listing names
    // the real path.
    ASSERT_TRUE(QFile::link(listed[0].bundlePath, linkToA));
    listed[0].bundlePath = linkToA;
    a.bundlePath = linkToA;
    const QString linkToB = dir.filePath(QStringLiteral("linkB.sparsebundle"));
    // B stays listed under its real path, while the listing below names the link to it.
    ASSERT_TRUE(QFile::link(b.bundlePath, linkToB));
    startStore();
    attachOutside(dir.filePath(QStringLiteral("vaults/A.sparsebundle")), QStringLiteral("/mnt/a"));
    attachOutside(linkToB, QStringLiteral("/mnt/b"));
    // Pocket vault P is attached outside too, but the store must not adopt a mount point for it.
    attachOutside(p.bundlePath, QStringLiteral("/mnt/p"));
    clock.advance(10);

    refreshNow();
    EXPECT_EQ(store->mountPoints().value(a.id), QStringLiteral("/mnt/a"));
    EXPECT_EQ(store->mountPoints().value(b.id), QStringLiteral("/mnt/b"));
    EXPECT_FALSE(store->mountPoints().contains(p.id));
    // An image adopted by refresh is stamped as used at the moment of the refresh.
    EXPECT_EQ(store->unlockedAt().value(a.id), clock.now());
    EXPECT_EQ(store->sizesOnDisk().value(p.id), 0);
    // Sizes are recorded for all three vaults, and P's size is 0.
    EXPECT_EQ(store->sizesOnDisk().size(), 3);

    clock.advance(10);
    refreshNow();
    // A second refresh keeps the first stamp rather than moving it to the new time.
    EXPECT_NE(store->unlockedAt().value(a.id), clock.now()) << "an existing last use stays";
}

// A failed listing keeps the mount points already known. A listing that no longer names an image
// removes that vault from the open set.
TEST_F(Refresh, FailedListingKeepsWhatIsKnownAndDetachedImagesDropOut) {
    Vault a = standardVault(QStringLiteral("A"));
    Vault b = standardVault(QStringLiteral("B"));
    startStore();
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    ASSERT_TRUE(unlockWith(b, QStringLiteral("pw")));

    setToolFile(QStringLiteral("info.err"));
    // With info.err set the listing fails, and refresh keeps A and B open.
    refreshNow();
    EXPECT_TRUE(store->isUnlocked(a));
    EXPECT_TRUE(store->isUnlocked(b));
    QCoro::waitFor(store->lockAll(true, LockReason::screenLocked));
    // Even with the listing failing, lockAll detaches both volumes from what the store already
    // knew.
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty()) << "lock-all still reached both volumes";

    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    removeToolFile(QStringLiteral("info.err"));
    // An empty "attached" file: the listing works but names no image, as if A had been detached
    // outside the application.
    setToolFile(QStringLiteral("attached")); // detached outside the application
    refreshNow();
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_FALSE(store->unlockedAt().contains(a.id));
}

// A listing taken before an unlock or lock finished does not override what that operation set.
TEST_F(Refresh, ListingTakenBeforeAnUnlockOrLockFinishedDoesNotUndoIt) {
    Vault a = standardVault(QStringLiteral("A"));
    Vault b = standardVault(QStringLiteral("B"));
    Vault c = standardVault(QStringLiteral("C"));
    startStore();
    ASSERT_TRUE(unlockWith(b, QStringLiteral("pw")));

    // info.gate holds the listing open until the file is removed.
    setToolFile(QStringLiteral("info.gate"));
    bool refreshed = false;
    auto run = [&]() -> QCoro::Task<> {
        auto refreshing = store->refresh();
        co_await refreshing;
        refreshed = true;
    };
    run();
    // The listing has started and is waiting at the gate.
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil info")) == 1; }));
    // While the listing is under way A unlocks, B locks, and C unlocks and locks again. The fake
    // answers with the state it finds when its gate opens, so give it a state from before all that:
    // B attached, and C caught while it was open.
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    QCoro::waitFor(store->lock(b, false, LockReason::manual));
    ASSERT_TRUE(unlockWith(c, QStringLiteral("pw")));
    QCoro::waitFor(store->lock(c, false, LockReason::manual));
    // Replaces the attached list with the state from before these operations: B and C attached, A
    // not.
    setToolFile(QStringLiteral("attached"),
                (b.bundlePath + QLatin1Char('|') + fakeMountPoint(QStringLiteral("B")) + QLatin1Char('\n') +
                 c.bundlePath + QLatin1Char('|') + fakeMountPoint(QStringLiteral("C")) + QLatin1Char('\n'))
                    .toUtf8());
    removeToolFile(QStringLiteral("info.gate"));
    ASSERT_TRUE(waitUntil([&] { return refreshed; }));

    // A's mount point was set after the listing started, so its absence from the listing does not
    // remove it.
    EXPECT_TRUE(store->isUnlocked(a)) << "the new mount point survives";
    // B's lock ended after the listing started, so B's line in it does not reopen B.
    EXPECT_FALSE(store->isUnlocked(b)) << "the finished lock is not undone";
    EXPECT_FALSE(store->isUnlocked(c)) << "opened and closed again meanwhile: the listing is older";
    // C does not come back as open and gets no unlockedAt stamp from the old listing.
    EXPECT_FALSE(store->unlockedAt().contains(c.id));
}

// With no listed vaults, refresh records nothing and never runs du.
TEST_F(Refresh, EmptyListMeasuresNothing) {
    startStore();
    refreshNow();
    EXPECT_TRUE(store->mountPoints().isEmpty());
    EXPECT_TRUE(store->sizesOnDisk().isEmpty());
    EXPECT_EQ(callCount(QStringLiteral("du -sk")), 0);
}

// refreshUnlockedSizes measures only open vaults. A vault whose mount point is a real volume is
// measured through its file system instead of du.
TEST_F(Refresh, SizesOfOpenVaultsOnly) {
    Vault a = standardVault(QStringLiteral("A"));
    Vault b = standardVault(QStringLiteral("B"));
    startStore();
    // Nothing is open yet, so this round records no size.
    QCoro::waitFor(store->refreshUnlockedSizes());
    EXPECT_TRUE(store->sizesOnDisk().isEmpty());

    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    setToolFile(QStringLiteral("du.kb"), "300");
    QCoro::waitFor(store->refreshUnlockedSizes());
    // The fake's mount point is a plain folder, not a volume: its disk's numbers would be wrong,
    // so the image is measured instead.
    EXPECT_EQ(store->sizesOnDisk().value(a.id), 300 * 1024);
    // B is locked, so this round does not measure it.
    EXPECT_FALSE(store->sizesOnDisk().contains(b.id));

    // A real volume is measured by its file system.
    attachOutside(b.bundlePath, QStringLiteral("/"));
    refreshNow();
    ASSERT_TRUE(store->isUnlocked(b));
    EXPECT_GT(store->sizesOnDisk().value(b.id), 0);
    // The size comes from the root file system, so it differs from du's 300 KB answer.
    EXPECT_NE(store->sizesOnDisk().value(b.id), 300 * 1024);
}

TEST_F(Refresh, WithTheTimersRunningAnOpenVolumeIsMeasuredWithoutBeingAsked) {
    const Vault a = standardVault(QStringLiteral("A"));
    startStore();
    // Replaces the store with one built directly from storeDeps so that its timers run, as the
    // test name says.
    store = std::make_unique<TestStore>(storeDeps());
    setToolFile(QStringLiteral("du.kb"), "300");
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    // The unlock itself does not record a size; the size appears later, without any call from the
    // test.
    EXPECT_FALSE(store->sizesOnDisk().contains(a.id));
    // The fake's folder is not a volume: its file is measured instead.
    ASSERT_TRUE(waitUntil([&] { return store->sizesOnDisk().value(a.id) == 300 * 1024; }));
}

// A round that finds no new sizes emits no signal. A round with new sizes emits sizesOnDiskChanged
// once and vaultStateChanged once for each vault whose size changed.
TEST_F(Refresh, ARoundThatFindsNoNewSizeSaysNothingAndANewRoundSaysSoOnce) {
    const Vault a = standardVault(QStringLiteral("A"));
    const Vault b = standardVault(QStringLiteral("B"));
    const Vault c = standardVault(QStringLiteral("C"));
    startStore();
    setToolFile(QStringLiteral("du.kb"), "300");
    // Measures the three listed images at 300 KB before the signals are connected.
    refreshNow();
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    QCoro::waitFor(store->refreshUnlockedSizes());

    int whole = 0;
    QList<QUuid> named;
    QObject::connect(store.get(), &VaultStore::sizesOnDiskChanged, [&] { ++whole; });
    QObject::connect(store.get(), &VaultStore::vaultStateChanged, [&](const QUuid& id) { named.append(id); });
    refreshNow();
    QCoro::waitFor(store->refreshUnlockedSizes());
    // Same sizes as before, so neither signal fires.
    EXPECT_EQ(whole, 0);
    EXPECT_TRUE(named.isEmpty());

    // du now reports 400 KB, which is a new size for every image.
    setToolFile(QStringLiteral("du.kb"), "400");
    refreshNow();
    EXPECT_EQ(whole, 1) << "one change for the whole round";
    // Three vaultStateChanged signals, one for each of A, B and C, although only A is open.
    EXPECT_EQ(named.size(), 3);
    EXPECT_EQ(QSet<QUuid>(named.cbegin(), named.cend()), (QSet<QUuid>{a.id, b.id, c.id}));
    // C is locked, yet refresh measured it: 400 × 1024 = 409,600 bytes.
    EXPECT_EQ(store->sizesOnDisk().value(c.id), 400 * 1024);
}

// Opening at launch unlocks flagged vaults with saved passwords and runs only once. Missing and
// already open vaults are passed over without alerts.
TEST_F(Refresh, AutoOpenRunsOnceAndSkipsMissingAndOpenVaults) {
    Vault a = standardVault(QStringLiteral("A"));
    Vault missing = standardVault(QStringLiteral("Missing"));
    Vault open = standardVault(QStringLiteral("Open"));
    Vault plain = standardVault(QStringLiteral("Plain"));
    for (int i : {0, 1, 2})
        listed[i].autoOpenAtLaunch = true;
    // Deletes Missing's bundle, which would otherwise lead to a relocate alert.
    QDir(missing.bundlePath).removeRecursively();
    startStore();
    ASSERT_TRUE(unlockWith(open, QStringLiteral("pw")));
    secrets.savePassword(QStringLiteral("pw"), a.id);

    QCoro::waitFor(store->autoOpenFavorites());
    EXPECT_TRUE(store->didAutoOpen());
    EXPECT_TRUE(store->isUnlocked(a));
    EXPECT_FALSE(store->isUnlocked(plain));
    EXPECT_TRUE(host.relocated.isEmpty());
    EXPECT_TRUE(host.waiting.isEmpty());
    // Two attaches in total: one from unlocking Open by hand and one from the auto-open of A.
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 2);

    QCoro::waitFor(store->lock(a, false, LockReason::manual));
    // didAutoOpen is already set, so a second call unlocks nothing.
    QCoro::waitFor(store->autoOpenFavorites());
    EXPECT_FALSE(store->isUnlocked(a));
}

// openVault on a locked vault runs no opener and hands nothing to the host.
TEST_F(Refresh, OpeningALockedVaultDoesNothing) {
    Vault a = standardVault(QStringLiteral("A"));
    startStore();
    store->openVault(a);
    EXPECT_FALSE(store->unlockedAt().contains(a.id));
    // Runs pending events so that any opener the call might have queued would have run before the
    // checks.
    QCoreApplication::processEvents();
    EXPECT_EQ(callCount(QStringLiteral("opener ") + a.bundlePath), 0);
    EXPECT_TRUE(host.openedFolders.isEmpty());
}

// formatLimitMB shows a limit in GB when it is a whole multiple of 1024 MB and in MB otherwise.
// capacityCaption combines the size with the limit.
TEST(VaultStoreCaptions, LimitsAndCaptions) {
    // Zero is a multiple of 1024, so it is shown as "0 GB".
    EXPECT_EQ(formatLimitMB(0), QStringLiteral("0 GB"));
    EXPECT_EQ(formatLimitMB(16), QStringLiteral("16 MB"));
    EXPECT_EQ(formatLimitMB(1024), QStringLiteral("1 GB"));
    // 1536 MB is one and a half GB, not a whole multiple, so it stays in MB.
    EXPECT_EQ(formatLimitMB(1536), QStringLiteral("1536 MB"));
    // 4,194,304 ÷ 1024 = 4096, so the limit is shown as 4096 GB.
    EXPECT_EQ(formatLimitMB(4194304), QStringLiteral("4096 GB"));

    Vault standard;
    standard.maxSizeMB = 2048;
    // Sizes on disk use units of 1000: 1,500,000 bytes is "1.5 MB", while the 2048 MB limit is "2
    // GB".
    EXPECT_EQ(capacityCaption(1'500'000, standard, false), QStringLiteral("1.5 MB on disk · up to 2 GB"));
    // A size of zero is written as "Zero KB".
    EXPECT_EQ(capacityCaption(0, standard, false), QStringLiteral("Zero KB on disk · up to 2 GB"));
    // With the third argument true, the caption shows space used: 999,600 bytes rounds to "1 MB".
    EXPECT_EQ(capacityCaption(999'600, standard, true), QStringLiteral("1 MB used of 2 GB"));
    Vault pocket;
    pocket.kind = VaultKind::pocket;
    pocket.maxSizeMB = 5;
    // A pocket vault that is not in use shows its kind and limit instead of a size on disk.
    EXPECT_EQ(capacityCaption(123, pocket, false), QStringLiteral("Pocket Vault · 5 MB"));
    // 2,345 bytes rounds to "2 KB".
    EXPECT_EQ(capacityCaption(2'345, pocket, true), QStringLiteral("2 KB used of 5 MB"));
}

// volumeIsPresent is false when the path lies on a disk under /Volumes, /media or /mnt that is not
// mounted, and true for the home folder and for /Volumes itself.
TEST(VaultVolumes, PresentUnlessItsDiskIsMissing) {
    EXPECT_FALSE(Vault::volumeIsPresent(QStringLiteral("/Volumes/NoSuchDiskForLarkholdTests/Vaults/A.sparsebundle")));
    // Under /media the disk is the folder two levels down, after the user's folder.
    EXPECT_FALSE(Vault::volumeIsPresent(QStringLiteral("/media/nobody-here/Backup/A.sparsebundle")));
    EXPECT_TRUE(Vault::volumeIsPresent(QDir::homePath() + QStringLiteral("/Vaults/A.sparsebundle")));
    EXPECT_TRUE(Vault::volumeIsPresent(QStringLiteral("/Volumes")));
    EXPECT_FALSE(Vault::volumeIsPresent(QStringLiteral("/mnt/NoSuchDiskForLarkholdTests/A.sparsebundle")));
}

// A folder that exists under /mnt but has nothing mounted on it still counts as a missing disk.
TEST(VaultVolumes, AFolderUnderMntIsADiskOnlyWhenSomethingIsMountedThere) {
    // A leftover folder under /mnt is what an unplugged disk leaves behind.
    const QString folder = QStringLiteral("/mnt/larkhold-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Creating a folder under /mnt needs rights the test may not have, so the test is skipped
    // there rather than failed.
    if (!QDir().mkpath(folder))
        GTEST_SKIP() << "cannot create a folder under /mnt here";
    EXPECT_FALSE(Vault::volumeIsPresent(folder + QStringLiteral("/A.pocketvault")));
    // Removes the folder so that repeated runs do not leave folders behind.
    QDir().rmdir(folder);
}

// Two clicks the windows make possible: unlocking and locking the same vaults at once.
class StoreRaces : public StoreFixture {
protected:
    // Starts each race test with A listed and locked.
    void SetUp() override {
        a = standardVault(QStringLiteral("A"));
        startStore();
    }
    // Starts an operation without waiting for it; `done` is set when it has ended.
    template <typename T> void start(QCoro::Task<T> task, bool& done) { runDetached(std::move(task), done); }
    // Awaits the task and then sets done, so the caller can see from the flag when the operation
    // has ended.
    template <typename T> static QCoro::Task<> runDetached(QCoro::Task<T> task, bool& done) {
        co_await task;
        done = true;
    }
    Vault a;
};

// A lockAll started while an unlock is attaching waits for that unlock to end and then locks the
// vault it opened.
TEST_F(StoreRaces, LockAllDuringAnAttachLocksTheVaultWhenTheAttachEnds) {
    secrets.savePassword(QStringLiteral("pw"), a.id);
    setToolFile(QStringLiteral("attach.gate"));
    bool requested = false;
    // The saved password starts the attach without a prompt; the gate then holds it open.
    start(store->requestUnlock(a), requested);
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil attach")) == 1; }));

    bool lockedAll = false;
    start(store->lockAll(true, LockReason::panicShortcut), lockedAll);
    // lockAll has not finished, because the unlock is still under way.
    EXPECT_FALSE(lockedAll) << "lock-all waits for the unlock under way";
    removeToolFile(QStringLiteral("attach.gate"));
    ASSERT_TRUE(waitUntil([&] { return lockedAll; }));

    EXPECT_TRUE(requested);
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty());
    // Newest first: the unlock finished and was logged before the lock.
    EXPECT_EQ(activityTexts().mid(0, 2),
              QStringList({QStringLiteral("A locked (panic shortcut)"), QStringLiteral("A unlocked · keyring")}));
    // No password prompt is shown after the panic lock, and no error either.
    EXPECT_FALSE(store->passwordPromptVault().has_value()) << "nobody is asked for a password after a panic";
    EXPECT_TRUE(store->errorMessage().isEmpty());
    EXPECT_FALSE(store->isBusy(a.id));
}

// Even when the held attach ends without reporting a mount point, the waiting lockAll detaches the
// image.
TEST_F(StoreRaces, LockAllDuringAnAttachThatReportsNoMountPointStillLocksIt) {
    setToolFile(QStringLiteral("attach.gate"));
    setToolFile(QStringLiteral("attach.nomount"));
    bool unlockEnded = false;
    start(store->unlock(a, QStringLiteral("pw"), false, UnlockMethod::password), unlockEnded);
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil attach")) == 1; }));

    bool lockedAll = false;
    start(store->lockAll(true, LockReason::sleep), lockedAll);
    removeToolFile(QStringLiteral("attach.gate"));
    ASSERT_TRUE(waitUntil([&] { return lockedAll; }));

    EXPECT_TRUE(unlockEnded);
    EXPECT_FALSE(store->isUnlocked(a));
    // No image stays attached, although the unlock reported no mount point.
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty()) << "nothing stays attached after the lock-all";
}

// Unlocking a vault that is already open returns true without an attach or a log entry. Unlocking
// a busy vault is refused with a message.
TEST_F(StoreRaces, UnlockOfAnOpenVaultReturnsAtOnceAndABusyOneIsRefused) {
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    EXPECT_TRUE(unlockWith(a, QStringLiteral("pw")));
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 1);
    // Only one "unlocked" entry in the log, from the first call.
    EXPECT_EQ(activityTexts().filter(QStringLiteral("unlocked")).size(), 1);

    QCoro::waitFor(store->lock(a, false, LockReason::manual));
    {
        TestStore::BusyMark busy(*store, a.id);
        EXPECT_FALSE(unlockWith(a, QStringLiteral("pw")));
        EXPECT_EQ(store->errorMessage(), QStringLiteral("Wait until “A” is no longer busy, then unlock it."));
    }
    // The refused unlock of the busy vault did not attach either.
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 1);
    EXPECT_FALSE(store->isUnlocked(a));
}

// relocate refuses to move an open vault, so the store keeps the mount point and the next lock can
// still detach it.
TEST_F(StoreRaces, LocatingAnOpenVaultIsRefusedSoItsVolumeStaysInReach) {
    const Vault b = standardVault(QStringLiteral("B"));
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    QCoro::waitFor(store->relocate(a, b.bundlePath));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("Lock “A” first, then locate it."));
    // The record keeps its old bundle path.
    EXPECT_EQ(store->vault(a.id)->bundlePath, a.bundlePath);

    QCoro::waitFor(store->refresh());
    // refresh still matches the mounted image to A.
    EXPECT_EQ(store->mountPoints().value(a.id), fakeMountPoint(QStringLiteral("A")));
    QCoro::waitFor(store->lock(a, false, LockReason::manual));
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty());
}

// forget and deleteVault are both refused while A's unlock is attaching. The bundle stays on disk
// and A stays listed.
TEST_F(StoreRaces, RemovingOrDeletingAVaultWhileItsUnlockRunsIsRefused) {
    setToolFile(QStringLiteral("attach.gate"));
    bool unlocked = false;
    start(store->unlock(a, QStringLiteral("pw"), true, UnlockMethod::password), unlocked);
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil attach")) == 1; }));
    // awaitTask waits for each operation and returns its StoreOutcome, with ok and message.
    const StoreOutcome forgotten = awaitTask(store->forget(a));
    EXPECT_FALSE(forgotten.ok);
    EXPECT_EQ(forgotten.message, QStringLiteral("Wait until “A” is no longer busy, then remove it."));
    const StoreOutcome deleted = awaitTask(store->deleteVault(a));
    EXPECT_EQ(deleted.message, QStringLiteral("Wait until “A” is no longer busy, then move it to the Trash."));
    // The refused delete left the bundle in place.
    EXPECT_TRUE(QFileInfo::exists(a.bundlePath));
    removeToolFile(QStringLiteral("attach.gate"));
    ASSERT_TRUE(waitUntil([&] { return unlocked; }));
    EXPECT_TRUE(store->isUnlocked(a));
    EXPECT_TRUE(store->vault(a.id)) << "still listed, so still in reach of every lock";
}

// An unlock that ends after its vault was removed from the list detaches again at once and does
// not save the password.
TEST_F(StoreRaces, AnUnlockEndingForAVaultNoLongerListedLocksItAgainAtOnce) {
    setToolFile(QStringLiteral("attach.gate"));
    bool unlocked = false;
    start(store->unlock(a, QStringLiteral("pw"), true, UnlockMethod::password), unlocked);
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil attach")) == 1; }));
    // Removes A while its attach is held at the gate.
    ASSERT_TRUE(store->removeVault(a.id));
    removeToolFile(QStringLiteral("attach.gate"));
    ASSERT_TRUE(waitUntil([&] { return unlocked; }));
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_TRUE(toolLines(QStringLiteral("attached")).isEmpty());
    // The unlock asked for the password to be saved, yet nothing is saved for the removed vault.
    EXPECT_FALSE(secrets.saved(a.id).has_value()) << "no password is kept for a vault that is gone";

    // A prompt answered after its vault left the list attaches nothing.
    store->clearErrorMessage();
    // Unlocking with a record no longer on the list is refused before any attach.
    EXPECT_FALSE(unlockWith(a, QStringLiteral("pw")));
    EXPECT_EQ(store->errorMessage(), QStringLiteral("“A” is no longer in the vault list."));
    // The attach count is still one, from the first unlock.
    EXPECT_EQ(callCount(QStringLiteral("hdiutil attach")), 1);
}

// Two locks of the same vault that overlap lead to one detach and one log entry, the one from the
// lock that started first.
TEST_F(StoreRaces, OverlappingLocksDetachOnceAndLogOnce) {
    ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
    // detach.gate holds the first detach open so that the second lock starts while it is still
    // under way.
    setToolFile(QStringLiteral("detach.gate"));
    bool first = false;
    bool second = false;
    start(store->lock(a, false, LockReason::manual), first);
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil detach")) == 1; }));
    start(store->lock(a, true, LockReason::sleep), second);
    removeToolFile(QStringLiteral("detach.gate"));
    ASSERT_TRUE(waitUntil([&] { return first && second; }));

    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_EQ(callCount(QStringLiteral("hdiutil detach")), 1);
    // Only the manual lock is logged; the quiet sleep lock adds no entry of its own.
    EXPECT_EQ(activityTexts().filter(QStringLiteral(" locked (")), QStringList{QStringLiteral("A locked (manual)")});
    EXPECT_TRUE(store->errorMessage().isEmpty());
    EXPECT_FALSE(store->isBusy(a.id));
}

} // namespace
} // namespace larkhold::test
