/*
 * Checks AppDelegate over a store on the fake disk-image tools, with its session monitor and sleep
 * inhibitor driven by hand. The Shell fixture fills AppDelegateDeps with recorders: launch steps
 * go into launchSteps, handed-over files into imported, and each terminate call bumps terminations
 * and snapshots the activity log. The tests cover launch wiring, the quit path with and without
 * lockOnQuit, quits racing unlocks and screen locks, Pocket Vault saves on quit, screen-lock and
 * sleep handling, and file handover.
 */
#include "AppDelegate.h"

#include "FakeSession.h"
#include "PocketSession.h"
#include "PocketStorage.h"
#include "fakes/store/StoreFixture.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace larkhold::test {
namespace {

// A shell over a store on the fake disk-image tools, with the session and the inhibitor driven by hand.
class Shell : public StoreFixture {
protected:
    // Each call builds a fresh delegate, dropping the previous one. Tests that build it in a loop
    // therefore reset it at the end of each pass.
    AppDelegate& makeDelegate() {
        AppDelegateDeps deps;
        deps.store = store.get();
        deps.defaults = &defaults;
        deps.session = &session;
        deps.sleepInhibitor = &inhibitor;
        deps.showImportWindow = [this](const QList<QUrl>& files) { imported.append(files); };
        deps.terminate = [this] {
            ++terminations;
            // The snapshot shows what was logged before the process was told to end, since later
            // entries would not count.
            activityAtTermination = activityTexts();
        };
        deps.applyTaskbarPolicy = [this] { launchSteps << QStringLiteral("taskbar"); };
        deps.registerServices = [this] { launchSteps << QStringLiteral("services"); };
        deps.updatePanicHotKey = [this] {
            launchSteps << QStringLiteral("hotkey");
            // The hotkey step throws, so the launch test can prove the steps after it still run.
            throw std::runtime_error("no X server");
        };
        deps.startUpdateChecks = [this] { launchSteps << QStringLiteral("updates"); };
        deps.showChangelogIfUpdated = [this] { launchSteps << QStringLiteral("changelog"); };
        delegate = std::make_unique<AppDelegate>(deps);
        return *delegate;
    }

    // Both vaults are unlocked before the delegate exists, so the delegate starts with two open.
    void openTwo() {
        a = standardVault(QStringLiteral("A"));
        b = standardVault(QStringLiteral("B"));
        startStore();
        ASSERT_TRUE(unlockWith(a, QStringLiteral("pw")));
        ASSERT_TRUE(unlockWith(b, QStringLiteral("pw")));
        ASSERT_EQ(store->openCount(), 2);
        makeDelegate();
    }

    bool waitForQuit() {
        // Allows up to 60 s for the whole quit path, including any locking it waits for.
        return waitUntil([this] { return delegate->quitPath().hasFinished(); }, 60'000);
    }

    FakeSessionMonitor session;
    FakeSleepInhibitor inhibitor;
    std::unique_ptr<AppDelegate> delegate;
    QList<QUrl> imported;
    QStringList launchSteps;
    QStringList activityAtTermination;
    int terminations = 0;
    Vault a, b;
};

// Launch runs the five steps in order, takes the sleep inhibitor, and keeps the app alive after
// its last window closes.
TEST_F(Shell, LaunchWiringRunsInOrderAndAFailingStepStopsNothing) {
    startStore();
    makeDelegate().applicationDidFinishLaunching();
    EXPECT_EQ(launchSteps, (QStringList{QStringLiteral("taskbar"), QStringLiteral("services"), QStringLiteral("hotkey"),
                                        QStringLiteral("updates"), QStringLiteral("changelog")}));
    EXPECT_TRUE(inhibitor.isHeld()) << "the sleep inhibitor is taken at launch";
    EXPECT_FALSE(AppDelegate::shouldTerminateAfterLastWindowClosed());
}

// With lockOnQuit off, nothing is detached and both vaults stay open.
TEST_F(Shell, QuitWithLockOnQuitOffEndsAtOnceAndLeavesVaultsOpen) {
    openTwo();
    defaults.setValue(SettingsKeys::lockOnQuit, false);
    delegate->requestQuit();
    ASSERT_TRUE(waitForQuit());
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(store->openCount(), 2);
    EXPECT_EQ(callCount(QStringLiteral("hdiutil detach")), 0);
}

// A listed but locked vault gives the quit nothing to lock.
TEST_F(Shell, QuitWithNothingOpenEndsWithoutLocking) {
    a = standardVault(QStringLiteral("A"));
    startStore();
    makeDelegate().requestQuit();
    ASSERT_TRUE(waitForQuit());
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(callCount(QStringLiteral("hdiutil detach")), 0);
}

TEST_F(Shell, QuitWaitsForAnUnlockUnderWayAndLocksWhatItOpened) {
    a = standardVault(QStringLiteral("A"));
    startStore();
    // While this tool file exists, the fake attach stays under way, so the unlock can be caught
    // midway.
    setToolFile(QStringLiteral("attach.gate"));
    bool unlockEnded = false;
    // The unlock is started without being awaited, so the test can go on while it runs; the flag
    // shows when it ended.
    [](QCoro::Task<bool> task, bool& ended) -> QCoro::Task<> {
        co_await task;
        ended = true;
    }(store->unlock(a, QStringLiteral("pw"), false, UnlockMethod::password), unlockEnded);
    // The quit must begin only once the attach has really started.
    ASSERT_TRUE(waitUntil([&] { return callCount(QStringLiteral("hdiutil attach")) == 1; }));

    makeDelegate().requestQuit();
    EXPECT_EQ(terminations, 0) << "the quit waits for the attach under way";
    removeToolFile(QStringLiteral("attach.gate"));
    ASSERT_TRUE(waitForQuit());
    EXPECT_TRUE(unlockEnded);
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(store->isUnlocked(a));
    EXPECT_EQ(callCount(QStringLiteral("hdiutil detach")), 1);
    // The activity log lists newest first, so the quit's lock is its latest entry.
    EXPECT_EQ(activityAtTermination.first(), QStringLiteral("A locked (quit)"));
}

TEST_F(Shell, QuitLocksEveryOpenVaultInListOrderBeforeTheEnd) {
    openTwo();
    delegate->requestQuit();
    // A second request must not lock or terminate twice.
    delegate->requestQuit(); // joins the running quit
    ASSERT_TRUE(waitForQuit());
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(store->openCount(), 0);
    // Newest first: A was locked first, then B, both before the process was told to end.
    ASSERT_GE(activityAtTermination.size(), 2);
    EXPECT_EQ(activityAtTermination.at(0), QStringLiteral("B locked (quit)"));
    EXPECT_EQ(activityAtTermination.at(1), QStringLiteral("A locked (quit)"));
}

TEST_F(Shell, QuitEndsEvenWhenAVaultFailsToLock) {
    openTwo();
    // This tool file makes every fake detach fail with that message.
    setToolFile(QStringLiteral("detach.err"), "hdiutil: detach failed - Resource busy");
    delegate->requestQuit();
    ASSERT_TRUE(waitForQuit());
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(store->errorMessage().isEmpty()) << "quit locks quietly";
}

TEST_F(Shell, QuitLetsAScreenLockUnderWayFinishFirst) {
    openTwo();
    defaults.setValue(SettingsKeys::lockOnQuit, false);
    delegate->applicationDidFinishLaunching();
    // The screen lock starts detaching A before the quit is asked for.
    session.lockScreen(); // A starts detaching
    delegate->requestQuit();
    ASSERT_TRUE(waitForQuit());
    EXPECT_EQ(terminations, 1);
    // The screen lock ran to the end for both vaults, even with lockOnQuit off, before
    // termination.
    EXPECT_TRUE(activityAtTermination.contains(QStringLiteral("A locked (screen locked)")));
    EXPECT_TRUE(activityAtTermination.contains(QStringLiteral("B locked (screen locked)")));
}

TEST_F(Shell, QuitSavesAPocketVaultsPendingEditsWhateverLockOnQuitSays) {
    // Each pass clears the list and uses its own vault name, and it resets delegate and store at
    // the end, so the passes do not share state.
    for (bool lockOnQuit : {false, true}) {
        SCOPED_TRACE(lockOnQuit);
        listed.clear();
        const Vault pocket = pocketVault(QStringLiteral("Notes%1").arg(lockOnQuit), QStringLiteral("pocket pw"));
        startStore();
        ASSERT_TRUE(unlockWith(pocket, QStringLiteral("pocket pw")));
        PocketSession* session = store->pocketSession(pocket.id);
        ASSERT_NE(session, nullptr);
        session->document().addNote();
        // The note is not yet on disk; only the quit can flush it.
        ASSERT_TRUE(session->hasPendingSave());

        defaults.setValue(SettingsKeys::lockOnQuit, lockOnQuit);
        terminations = 0;
        makeDelegate().requestQuit();
        ASSERT_TRUE(waitForQuit());
        EXPECT_EQ(terminations, 1);
        const PocketStorage::Opened reopened =
            PocketStorage::open(pocket.bundlePath, QStringLiteral("pocket pw"), false);
        EXPECT_EQ(reopened.items.size(), 1u) << "the note made just before quitting is on disk";
        delegate.reset();
        store.reset();
    }
}

// Left open by the quit, a Pocket Vault whose file was changed elsewhere keeps its edits in a copy beside the
// file, and the log and the next start say where.
TEST_F(Shell, QuitWithLockOnQuitOffKeepsEditsTheChangedFileCannotTakeBesideIt) {
    const Vault pocket = pocketVault(QStringLiteral("Notes"), QStringLiteral("pocket pw"));
    startStore();
    ASSERT_TRUE(unlockWith(pocket, QStringLiteral("pocket pw")));
    const QString theirs = pocket.bundlePath + QStringLiteral(".theirs");
    // The replacement bundle has another password, so the open session cannot write its edits over
    // it.
    PocketStorage::create(theirs, 1, QStringLiteral("their pw"), false);
    ASSERT_TRUE(QFile::remove(pocket.bundlePath));
    ASSERT_TRUE(QFile::rename(theirs, pocket.bundlePath));
    store->pocketSession(pocket.id)->document().addNote();

    defaults.setValue(SettingsKeys::lockOnQuit, false);
    makeDelegate().requestQuit();
    ASSERT_TRUE(waitForQuit());
    // The kept copy sits in the same folder as the bundle, under the vault's name with a suffix.
    const QString kept =
        QFileInfo(pocket.bundlePath).dir().filePath(QStringLiteral("Notes (unsaved changes).pocketvault"));
    EXPECT_EQ(PocketStorage::open(kept, QStringLiteral("pocket pw"), false).items.size(), 1u);
    EXPECT_TRUE(PocketStorage::open(pocket.bundlePath, QStringLiteral("their pw"), false).items.empty());
    const QString notice =
        QStringLiteral("“Notes” was changed elsewhere; its last changes were kept in a new copy: ") + kept;
    EXPECT_TRUE(activityAtTermination.contains(notice));
    delegate.reset();
    store.reset();
    // A new store shows the same notice, so the notice survives a restart as unread.
    startStore().showUnreadNotices();
    EXPECT_EQ(store->errorMessage(), notice);
}

TEST_F(Shell, ScreenLockReadsItsSettingWhenItArrives) {
    openTwo();
    defaults.setValue(SettingsKeys::lockOnScreenLock, false);
    // Awaited directly with the setting off, the screen lock leaves both vaults open. The setting
    // is read when the event arrives, not when the delegate is made.
    QCoro::waitFor(delegate->screenLocked());
    EXPECT_EQ(store->openCount(), 2);

    defaults.setValue(SettingsKeys::lockOnScreenLock, true);
    delegate->applicationDidFinishLaunching();
    session.lockScreen();
    // The lock queue must also be idle, not just both vaults closed.
    ASSERT_TRUE(waitUntil([this] { return store->openCount() == 0 && !delegate->lockQueue().isLocking(); }, 60'000));
    EXPECT_EQ(activityTexts().first(), QStringLiteral("B locked (screen locked)"));
}

TEST_F(Shell, SleepReleasesTheInhibitorOnlyAfterTheLastVaultLocked) {
    openTwo();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(inhibitor.isHeld());
    int openAtRelease = -1;
    // Records how many vaults were still open at the moment the inhibitor was let go.
    inhibitor.onRelease = [&] { openAtRelease = store->openCount(); };

    session.prepareForSleep();
    ASSERT_TRUE(waitUntil([&] { return !inhibitor.isHeld(); }, 60'000));
    EXPECT_EQ(openAtRelease, 0);
    EXPECT_EQ(activityTexts().first(), QStringLiteral("B locked (sleep)"));

    session.wake();
    // The inhibitor event log shows it was released once and taken again on wake.
    EXPECT_TRUE(inhibitor.isHeld()) << "taken again for the next sleep";
    EXPECT_EQ(inhibitor.events,
              (QStringList{QStringLiteral("take"), QStringLiteral("release"), QStringLiteral("take")}));
}

// Sleep must never be held back: a failing detach and lockOnSleep off each still end with the
// inhibitor released and both vaults open.
TEST_F(Shell, SleepIsLetGoAlsoWhenLockingFailsOrIsSwitchedOff) {
    openTwo();
    delegate->applicationDidFinishLaunching();
    setToolFile(QStringLiteral("detach.err"), "busy");
    QCoro::waitFor(delegate->sleepRequested());
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_EQ(store->openCount(), 2);

    // Taken again on resume, so the second sleep has something to release.
    delegate->resumed();
    defaults.setValue(SettingsKeys::lockOnSleep, false);
    removeToolFile(QStringLiteral("detach.err"));
    QCoro::waitFor(delegate->sleepRequested());
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_EQ(store->openCount(), 2);
}

// When sleep arrives while a screen lock is still detaching, the inhibitor is released only once
// every vault is closed.
TEST_F(Shell, SleepWaitsForAScreenLockStillLocking) {
    openTwo();
    delegate->applicationDidFinishLaunching();
    int openAtRelease = -1;
    inhibitor.onRelease = [&] { openAtRelease = store->openCount(); };
    session.lockScreen(); // starts detaching A
    session.prepareForSleep();
    ASSERT_TRUE(waitUntil([&] { return !inhibitor.isHeld(); }, 60'000));
    EXPECT_EQ(openAtRelease, 0);
}

TEST_F(Shell, HandedOverFilesKeepOnlyFileUrls) {
    startStore();
    makeDelegate();
    // Non-file and empty URLs are dropped, and an empty list never opens the import window.
    delegate->addToVault({QUrl(QStringLiteral("https://example.org/a")), QUrl()});
    EXPECT_TRUE(imported.isEmpty());
    delegate->addToVault({});
    EXPECT_TRUE(imported.isEmpty());
    delegate->addToVault({QUrl(QStringLiteral("https://example.org/a")), QUrl::fromLocalFile(QStringLiteral("/tmp/x")),
                          QUrl::fromLocalFile(QStringLiteral("/tmp/y"))});
    EXPECT_EQ(imported, (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/x")),
                                     QUrl::fromLocalFile(QStringLiteral("/tmp/y"))}));
}

} // namespace
} // namespace larkhold::test
