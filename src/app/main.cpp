#include "ColorScheme.h"
#include "DBusSingleInstance.h"
#include "Defaults.h"
#include "Dialogs.h"
#include "DiskImage.h"
#include "DumpProtection.h"
#include "FileLook.h"
#include "LarkholdApp.h"
#include "MenuBarIcon.h"
#include "SettingsServices.h"
#include "ShellStyle.h"
#include "StandardSelfTest.h"
#include "Startup.h"
#include "Theme.h"
#include "VaultList.h"
#include "WindowPresenting.h"
#include "X11GlobalHotKey.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QMessageBox>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <cstdio>
#include <ctime>
#include <future>
#include <malloc.h>
#include <thread>

using namespace larkhold;

namespace {

void printError(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv) {
    // Open vaults' passwords, keys and items live in this process's memory.
    protectProcessFromDumps();

    // Every thread that allocates would otherwise get a heap of its own (the font configuration's
    // reader, the store's and Qt's pools: some thirty by the first idle moment), each keeping pages
    // after its thread is gone. Fewer than the start's threads that allocate at once (this one, the
    // vault list's four lanes, the font configuration's reader and the fonts' preparation) would have
    // them queue for one another's heap: a long list then took half as long again to decode, and this
    // thread waited on the lanes' locks while it made the application object.
    mallopt(M_ARENA_MAX, 8);

    // Qt takes the first thread that makes one of its objects for the main thread, and the threads started
    // below make theirs while this one is still making the application object: this one goes first.
    QThread::currentThread();

    const QStringList arguments = [&] {
        QStringList list;
        for (int i = 0; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();

    switch (Startup::modeFor(arguments)) {
    case Startup::Mode::pocketSelfTest: {
        // No display and no window: a core application only.
        QCoreApplication app(argc, argv);
        return Startup::runPocketSelfTest();
    }
    case Startup::Mode::standardSelfTest: {
        QCoreApplication app(argc, argv);
        const DiskImage engine;
        return Startup::runSelfTest([&engine] {
            Startup::runPocketChecks();
            StandardSelfTest::run(engine);
        });
    }
    case Startup::Mode::application:
        break;
    }

    // Whether the files exist is looked at beside the start: one on a share that stopped answering
    // must not keep the window from showing.
    QFuture<QList<QUrl>> files = Startup::existingFilesLater(Startup::filePathsFrom(arguments, QDir::currentPath()));
    // A long vault list takes a while to decode; that happens beside the display's connection and the claims.
    // Only read: whether the file is still the same once the data folder is ours decides whether it is used.
    QFuture<VaultListReadAhead> vaultList = lookInThread<VaultListReadAhead>(
        [folder = VaultList::defaultFolder()] { return VaultList::readAhead(folder); });
    // While the display is connected and the single-instance claim waits for the bus.
    Theme::loadFontConfigurationEarly();
    // The claims wait for the bus and the disk: they are made while the display is connected. The colour scheme
    // whose portal they listen to is made first, so that it is this thread's.
    ColorScheme::instance();
    std::future<Startup::StartClaims> claiming =
        std::async(std::launch::async, [gui = QThread::currentThread(), files]() mutable {
            return Startup::claimStart(gui, [&files] { return DBusSingleInstance::fileUrlsOnly(files.result()); });
        });
    QApplication app(argc, argv);
    // What the GUI thread asks for next is looked up beside it, the first window's fonts first: the window waits
    // for them. The local time zone (times are shown and read in local time) comes after.
    const std::jthread early([] {
        Theme::prepareFonts(QApplication::font());
        tzset();
    });
    // Qt converts and scales large images (a window's first paint) on the shared pool's threads; an idle window
    // needs none of them, so they go soon after rather than waking at half a minute to end.
    QThreadPool::globalInstance()->setExpiryTimeout(2000);
    QApplication::setStyle(new ShellStyle(QApplication::style()->name()));
    QApplication::setApplicationName(QStringLiteral("Larkhold"));
    QApplication::setApplicationVersion(QStringLiteral(LARKHOLD_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("org.larkhold.Larkhold"));
    initAppResources();
    Dialogs::installPlainToolTips(&app);

    const Startup::StartClaims claims = claiming.get();
    // One application per user: a second start hands its files (or a "show yourself") to the first and ends.
    switch (claims.bus) {
    case DBusSingleInstance::Claim::forwarded:
        return 0;
    case DBusSingleInstance::Claim::failed:
        printError("Larkhold is already running but does not answer.\n");
        return 1;
    case DBusSingleInstance::Claim::primary:
    case DBusSingleInstance::Claim::noBus:
        break;
    }
    // Also across sessions of the same user, whatever their runtime folder or bus: never two writers of one
    // vault list, nor two lists of what is attached.
    if (claims.folder != Startup::FolderClaim::claimed) {
        const AlertSpec alert = Startup::refusalAlert(claims.folder);
        printError((alert.text + QLatin1Char(' ') + alert.informativeText + QLatin1Char('\n')).toLocal8Bit().constData());
        // Drawn as every other alert is, in the application's colours.
        ColorScheme::followDesktop(app);
        Dialogs::runAlert(nullptr, alert);
        return 1;
    }

    ColorScheme::followDesktop(app);
    LarkholdApp shell(app, Defaults::shared(), claims.instance.get(), std::move(vaultList));
    SettingsServices settings(std::make_unique<X11GlobalHotKey>(), Defaults::shared(), shell.store());
    shell.seams.updatePanicHotKey = [&settings] { settings.panicHotKey().update(); };
    shell.seams.startUpdateChecks = [&settings] { settings.updateChecker().startAutomaticChecks(); };
    shell.seams.showSettings = [&settings, &shell] {
        settings.showWindow([&shell](QWidget* window) { presentWindow(window, &shell.presenter()); });
    };
    shell.start({});
    files.then(&shell, [&shell](const QList<QUrl>& found) { shell.openFiles(found); });
    return app.exec();
}
