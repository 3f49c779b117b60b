/*
 * Drives the Pocket window through a real TestStore: typing and saving, drag and drop, the add and
 * export panels, delete prompts, locking and the close box, save failures, the second-password
 * setup, and PDFs or photos whose decoders are separate processes. openWindow makes the store the
 * shared one and registers it with PocketWindows. It then unlocks a vault, which makes WindowHost
 * show the window, and waits until the window is exposed. WindowHost records every alert and
 * answers from a script. Most checks poll with eventually(), because saves, imports and decoding
 * finish off the GUI thread. The memory tests scan the process's own writable memory for a random
 * marker, so they can show that a lock leaves none of a note's text behind.
 */
#include "AtomicFile.h"
#include "PocketDocument.h"
#include "PocketEditor.h"
#include "PocketImportStatus.h"
#include "PocketItemListModel.h"
#include "PocketPanels.h"
#include "PocketPayload.h"
#include "PocketTestSupport.h"
#include "PocketVaultError.h"
#include "PocketVaultModel.h"
#include "PocketViewers.h"
#include "PocketWindows.h"
#include "SecondPasswordDialog.h"
#include "SecretText.h"
#include "Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace larkhold::test {
namespace {

// The application's side of the store as far as the Pocket windows go: it shows and closes them.
class WindowHost final : public StoreHost {
public:
    // Every alert the store asked this host to run, in the order asked.
    QList<StoreAlert> alerts;
    // Scripted answers, taken from the front one per alert; once the list is empty, runAlert
    // answers -1.
    QList<int> alertAnswers;

    void presentWaiting(const Vault&) override {}
    void presentRelocated(const Vault&) override {}
    void showPocketWindow(PocketSession& session, const Vault& vault) override { PocketWindows::show(session, vault); }
    void closePocketWindow(const QUuid& id) override { PocketWindows::close(id); }
    int runAlert(const StoreAlert& alert) override {
        alerts.append(alert);
        return alertAnswers.isEmpty() ? -1 : alertAnswers.takeFirst();
    }
    void openFolder(const QString&) override {}
};

// Records links the desktop would be asked to open.
class LinkRecorder : public QObject {
    Q_OBJECT

public:
    // Each URL passed to open. Once the recorder is registered as a scheme's handler,
    // QDesktopServices calls open instead of the desktop.
    QList<QUrl> opened;

public slots:
    // Must stay a slot with this name, because setUrlHandler finds it by the string "open".
    void open(const QUrl& url) { opened.append(url); }
};

class PocketWindowTest : public PocketFixture {
protected:
    // Until openWindow builds a store, the PocketWindows dependencies hold a null store.
    PocketWindowTest() { PocketWindows::setDependencies({nullptr, &secrets, &defaults, &importer}); }
    ~PocketWindowTest() override {
        for (const QUuid& id : PocketWindows::openWindows())
            PocketWindows::close(id);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Opens the vault through the store, which shows its window through the host.
    PocketWindow* openWindow(const QString& name = QStringLiteral("Travel")) {
        // Unlike the screen tests, this fixture also installs the store as VaultStore's shared
        // instance.
        pocket = pocketVault(name, QStringLiteral("correct horse"));
        pocketPassword = QStringLiteral("correct horse");
        VaultStoreDeps deps = storeDeps();
        deps.startTimers = false;
        deps.documentHost = &importer;
        deps.host = &windowHost;
        QDir().mkpath(dataFolder());
        EXPECT_FALSE(VaultList(dataFolder()).save(listed).has_value());
        store = std::make_unique<TestStore>(deps);
        VaultStore::setShared(store.get());
        PocketWindows::setDependencies({store.get(), &secrets, &defaults, &importer});
        EXPECT_TRUE(unlockWith(pocket, pocketPassword));
        PocketWindow* window = PocketWindows::window(pocket.id);
        EXPECT_NE(window, nullptr);
        if (window) {
            // The test waits up to 60 s for exposure, so the clicks and keys the tests send reach
            // a window that is mapped.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window, 60000));
        }
        return window;
    }

    // Dereferences the store's session without a check, so it is only valid while the vault is
    // unlocked.
    PocketSession& session() { return *store->pocketSession(pocket.id); }
    PocketDocument& document() { return session().document(); }

    // Waits until the session has written everything edited so far.
    bool savedEverything() {
        // Everything is saved once no save is pending or running and the storage's saved
        // generation has caught up with the session's. For example, if edits have raised the
        // generation to 3, the wait ends when savedGeneration reaches 3.
        return eventually([&] {
            return !session().hasPendingSave() && !session().saving() &&
                   session().storage()->savedGeneration() >= session().generation();
        });
    }

    // Simulates a drag: a drag-enter and then a drop, both at the target's centre and sharing one
    // QMimeData. Both events are sent synchronously, so the data can be deleted right after them.
    static void drop(QWidget* target, const QList<QUrl>& urls) {
        auto* mime = new QMimeData;
        mime->setUrls(urls);
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        delete mime;
        // The files are read off the GUI thread; the tests look at what they became.
        for (QWidget* widget = target; widget; widget = widget->parentWidget()) {
            // The walk goes up every parent. A drop on an editor's list viewport or note view
            // therefore waits until that editor's document has no imports under way, whether the
            // editor belongs to the window or to the dialog.
            if (auto* editor = qobject_cast<PocketEditor*>(widget)) {
                EXPECT_TRUE(eventually([editor] { return editor->model().document()->importsUnderWay() == 0; }));
            }
        }
    }

    void select(PocketEditor* editor, int row) { editor->itemList()->setCurrentIndex(editor->itemModel()->index(row)); }

    WindowHost windowHost;
};

TEST_F(PocketWindowTest, ANoteTypedIsSavedAfterThePause) {
    PocketWindow* window = openWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Travel"));
    PocketEditor* editor = window->editor();
    EXPECT_TRUE(editor->showsDropHint());
    EXPECT_EQ(editor->placeholderText(), QStringLiteral("Nothing here yet"));

    QTest::mouseClick(editor->newNoteButton(), Qt::LeftButton);
    ASSERT_EQ(document().items().size(), 1u);
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("New Note"));
    EXPECT_FALSE(editor->showsDropHint());
    editor->nameField()->selectAll();
    QTest::keyClicks(editor->nameField(), QStringLiteral("Packing list"));
    QTest::keyClicks(editor->noteView(), QStringLiteral("Passport, tickets, charger."));
    EXPECT_EQ(document().items().front().text(), QStringLiteral("Passport, tickets, charger."));
    EXPECT_EQ(editor->itemModel()->index(0).data().toString(), QStringLiteral("Packing list"));
    // Right after typing, the save may or may not have started, so the expected label follows
    // whatever saving() reports at that moment.
    EXPECT_EQ(window->saveStateLabel()->text(),
              session().saving() ? QStringLiteral("Saving…") : QStringLiteral("Saved"));

    ASSERT_TRUE(savedEverything());
    EXPECT_EQ(window->saveStateLabel()->text(), QStringLiteral("Saved"));
    // itemsOnDisk decrypts the file with the password, so these checks test what was written, not
    // the document in memory.
    const PocketItems onDisk = itemsOnDisk(pocketPassword);
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk.front().name, QStringLiteral("Packing list"));
    EXPECT_EQ(onDisk.front().text(), QStringLiteral("Passport, tickets, charger."));
}

TEST_F(PocketWindowTest, DroppedPhotosAndPdfsShowAndExport) {
    PocketWindow* window = openWindow();
    PocketEditor* editor = window->editor();
    const QString jpeg = inputFile(QStringLiteral("Beach.jpg"), encodedPicture(testPicture(120, 80), "jpeg"));
    const QString png = inputFile(QStringLiteral("Map.png"), encodedPicture(testPicture(90, 90, Qt::darkGreen), "png"));
    const QString heic = inputFile(QStringLiteral("Harbour.heic"), heicOf(testPicture(64, 48, Qt::darkRed)));
    const QString pdf = inputFile(QStringLiteral("Ticket.pdf"), testPdf());
    // The https URL is not a local file, so only four of the five dropped URLs become items, and
    // no notice is raised.
    drop(editor->itemList()->viewport(),
         {QUrl::fromLocalFile(jpeg), QUrl::fromLocalFile(png), QUrl::fromLocalFile(heic), QUrl::fromLocalFile(pdf),
          QUrl(QStringLiteral("https://example.org/x.jpg"))});
    ASSERT_EQ(document().items().size(), 4u) << document().notice().value_or(QString()).toStdString();
    EXPECT_FALSE(document().notice().has_value());
    EXPECT_EQ(document().selection(), document().items().back().id) << "the last file taken is selected";

    QTemporaryDir out;
    for (int row = 0; row < 4; ++row) {
        select(editor, row);
        const PocketItem& item = document().items()[std::size_t(row)];
        // Photos are checked once decoding has stopped. PDFs are checked once the renderer has
        // left the loading state, and they must then be ready with one page.
        if (item.kind == PocketItem::Kind::image) {
            EXPECT_TRUE(eventually([&] { return !editor->imageView()->isDecoding(); }));
            EXPECT_TRUE(editor->imageView()->hasImage()) << item.name.toStdString();
            EXPECT_TRUE(editor->imageView()->isVisible());
        } else {
            EXPECT_EQ(item.kind, PocketItem::Kind::pdf);
            const PdfRenderer& renderer = editor->pdfView()->renderer();
            ASSERT_TRUE(eventually([&] { return renderer.state() != PdfRenderer::State::loading; }));
            EXPECT_EQ(renderer.state(), PdfRenderer::State::ready);
            EXPECT_EQ(renderer.pageSizes().size(), 1);
        }
        const QString target = out.filePath(QStringLiteral("export-%1").arg(row));
        // Queues the path the next panel returns, so clicking Export writes there.
        PocketPanels::answerNextPanel(QStringList{target});
        QTest::mouseClick(editor->exportButton(), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return QFileInfo::exists(target); }));
        // The exported file holds exactly the stored bytes of the item.
        EXPECT_EQ(readFile(target), bytesOf(item));
    }
    // Row 2 came from Harbour.heic but is stored under a .jpg name.
    EXPECT_EQ(document().items()[2].name, QStringLiteral("Harbour.jpg")) << "optimised photos are kept as JPEG";
}

TEST_F(PocketWindowTest, TheExportPanelAsksBeforeReplacingAndWarns) {
    PocketWindow* window = openWindow();
    // The panel is built without being run, so its settings can be inspected and then deleted.
    QFileDialog* panel = PocketPanels::makeExportPanel(window, QStringLiteral("Ideas.txt"));
    EXPECT_EQ(panel->directory().absolutePath(), QFileInfo(pocket.bundlePath).absolutePath())
        << "a first export opens in the vault's folder, not the program's working folder";
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    // Overwrite confirmation stays on because DontConfirmOverwrite is not set.
    EXPECT_FALSE(panel->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(panel->selectedFiles().value(0).section(QLatin1Char('/'), -1), QStringLiteral("Ideas.txt"));
    auto* message = panel->findChild<QLabel*>(QStringLiteral("panelMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(),
              QStringLiteral("The exported copy is not encrypted and can leave traces on this computer."));
    delete panel;

    // A cancelled panel exports nothing.
    QTest::mouseClick(window->editor()->newNoteButton(), Qt::LeftButton);
    // nullopt stands for a cancelled panel. The check afterwards expects no notice, so nothing is
    // reported either.
    PocketPanels::answerNextPanel(std::nullopt);
    QTest::mouseClick(window->editor()->exportButton(), Qt::LeftButton);
    // Runs any queued work from the export click before the notice is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(document().notice().has_value());
}

TEST_F(PocketWindowTest, AKeyboardUserWritesInTheNewNoteAndLeavesItWithControlTab) {
    PocketWindow* window = openWindow();
    PocketEditor* editor = window->editor();
    editor->newNoteButton()->setFocus(Qt::TabFocusReason);
    // Space on the focused button makes the note and moves focus into the note view, so a second
    // Space types into the note instead of pressing the button again.
    QTest::keyClick(editor->newNoteButton(), Qt::Key_Space);
    ASSERT_EQ(document().items().size(), 1u);
    EXPECT_EQ(window->focusWidget(), editor->noteView()) << "the next Space would make another empty note";
    QTest::keyClicks(window->focusWidget(), QStringLiteral("a b"));
    // Plain Tab inserts a tab character. Ctrl+Tab and Ctrl+Shift+Backtab move focus out, and
    // neither adds text, so the note stays "a b\t".
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), editor->noteView()) << "Tab types a tab, as in other editors";
    QTest::keyClick(window->focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_NE(window->focusWidget(), editor->noteView());
    EXPECT_EQ(document().items().front().text(), QStringLiteral("a b\t"));
    editor->noteView()->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(editor->noteView(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NE(window->focusWidget(), editor->noteView());
    EXPECT_EQ(document().items().front().text(), QStringLiteral("a b\t"));
}

// Counts the copies of `pattern` in the process's writable memory, the caller's own among them.
int bytesInMemory(QByteArrayView pattern) {
    // Reads /proc/self/maps and takes each writable region of at most 2 GiB. It copies the region
    // through /proc/self/mem into a private anonymous buffer, counts the pattern's occurrences
    // there, and frees the buffer. Returns -1 if either proc file cannot be opened.
    QFile maps(QStringLiteral("/proc/self/maps"));
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (!maps.open(QIODevice::ReadOnly) || mem < 0)
        return -1;
    int found = 0;
    // Read into mappings made after the list was read, so that no region holds what was read before.
    for (const QByteArray& line : maps.readAll().split('\n')) {
        // The second field holds the permissions, for example rw-p, so only regions that are
        // readable and writable are scanned.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2 || !fields[1].startsWith("rw"))
            continue;
        const QList<QByteArray> range = fields[0].split('-');
        // The first field is a hex range such as 7f00a000-7f00c000, and the region's size is the
        // end minus the start.
        const std::size_t size = range[1].toULongLong(nullptr, 16) - range[0].toULongLong(nullptr, 16);
        // Regions larger than 2^31 bytes are skipped.
        if (size > (std::size_t(1) << 31))
            continue;
        void* copy = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED)
            continue;
        const ssize_t got = ::pread(mem, copy, size, off_t(range[0].toULongLong(nullptr, 16)));
        // A failed or empty read leaves an empty view, which counts nothing.
        const QByteArrayView read(static_cast<const char*>(copy), got > 0 ? got : 0);
        // The search resumes one byte after each hit, so overlapping occurrences are counted too.
        for (qsizetype at = 0; (at = read.indexOf(pattern, at)) >= 0; ++at)
            ++found;
        ::munmap(copy, size);
    }
    ::close(mem);
    return found;
}

int copiesInMemory(const QString& needle) {
    // Views the QString's UTF-16 code units as raw bytes, two per character, which is how the text
    // sits in memory.
    return bytesInMemory(QByteArrayView(reinterpret_cast<const char*>(needle.constData()), needle.size() * 2));
}

// A long note (over 64 KiB, one paragraph of it longer than that), typed and pasted in paragraphs, partly
// copied and pasted back, with undo and redo: the document's buffers grow and move many times over, and the
// clipboard and the undo history hold pieces of it.
TEST_F(PocketWindowTest, ANotesTextIsNotLeftInMemoryAfterTheLock) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, where nothing is wiped";
#endif
    PocketWindow* window = openWindow();
    QTest::mouseClick(window->editor()->newNoteButton(), Qt::LeftButton);
    NoteView* note = window->editor()->noteView();
    // Made up at run time, so that no copy is in the program; the test's own (one of each encoding) are the
    // copies expected. Not ASCII, so that its UTF-8 is not its Latin-1.
    const QString marker = QStringLiteral("m4rk\u00f8") +
                           QString::number(QRandomGenerator::global()->generate64(), 36) + QStringLiteral("qz");
    // This QByteArray is the test's own UTF-8 copy, the single UTF-8 copy that should remain after
    // the lock.
    const QByteArray utf8 = marker.toUtf8();
    QTest::keyClicks(note, QStringLiteral("Rent for the flat, paid to "));
    QTest::keyClicks(note, marker);
    QTest::keyClicks(note, QStringLiteral(" on the first of every month."));
    // Six further paragraphs, each begun with Return, add typed text around the marker.
    for (int paragraph = 0; paragraph < 6; ++paragraph) {
        QTest::keyClick(note, Qt::Key_Return);
        QTest::keyClicks(note, QStringLiteral("The keys are with the neighbour upstairs, who waters the plants on "
                                              "Tuesdays and takes in the post; the boiler is serviced each autumn "
                                              "and the meter is read at the end of the quarter. "));
    }
    // The sentence is 119 characters, so 600 copies make one paragraph of 71,400 characters, past
    // 64 KiB. Four shorter paragraphs of 40 copies each follow it.
    const QString sentence = QStringLiteral("The lease runs from spring to spring and is renewed by a letter sent a "
                                            "month before; the deposit is held by the agent. ");
    QString pasted = sentence.repeated(600);
    // Half the long paragraph's length, counted from where the paste begins. Added to pastedAt, it
    // places the second marker inside that paragraph.
    const int middle = int(pasted.size() / 2);
    for (int paragraph = 0; paragraph < 4; ++paragraph)
        pasted += QLatin1Char('\n') + sentence.repeated(40);
    QGuiApplication::clipboard()->setText(pasted);
    QTest::keyClick(note, Qt::Key_Return);
    // The position just after the Return, where the paste will begin.
    const int pastedAt = note->textCursor().position();
    QTest::keyClick(note, Qt::Key_V, Qt::ControlModifier);
    // Confirms the paste went in: the document has more than 65,536 characters.
    ASSERT_GT(note->document()->characterCount(), 64 * 1024);
    QTextCursor inLong(note->document());
    inLong.setPosition(pastedAt + middle);
    note->setTextCursor(inLong);
    QTest::keyClicks(note, marker);
    // The marker selected with the mouse (so the desktop's selection has it), copied, and pasted at the end.
    QTextCursor inMarker(note->document());
    // The prefix is 27 characters long, so position 30 is three characters into the marker. The
    // marker has no spaces, so the double-click selects it whole as one word.
    inMarker.setPosition(int(QStringLiteral("Rent for the flat, paid to ").size()) + 3);
    note->setTextCursor(inMarker);
    note->ensureCursorVisible();
    QTest::mouseDClick(note->viewport(), Qt::LeftButton, {}, note->cursorRect(inMarker).center());
    // The test's own passing copies are wiped too, so that only the program's are counted.
    const auto holds = [&](QString text) {
        const bool held = text.contains(marker);
        wipeText(text);
        return held;
    };
    ASSERT_TRUE(holds(note->textCursor().selectedText())) << "the double-click takes the marker";
    QTest::keyClick(note, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(note, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(note, Qt::Key_Return);
    QTest::keyClick(note, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClicks(note, QStringLiteral(" again"));
    // An undo followed by a redo leaves pieces of the text in the undo history.
    QTest::keyClick(note, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(note, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(holds(document().items().front().text()));
    // Before the lock, at least three UTF-16 copies (the test's marker and the note's) and at
    // least two UTF-8 copies must be found, which shows the scan sees the note's copies.
    ASSERT_GE(copiesInMemory(marker), 3) << "the look finds the note's own copies";
    ASSERT_GE(bytesInMemory(utf8), 2);

    // A QPointer becomes null when the window is deleted, and the wait below relies on that.
    const QPointer<PocketWindow> watched(window);
    QTest::mouseClick(window->lockButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return !store->isUnlocked(pocket.id) && watched.isNull(); }));
    QCoreApplication::processEvents();
    // After the lock, exactly one copy in each encoding is allowed: marker and utf8, which the
    // test itself still holds.
    EXPECT_EQ(copiesInMemory(marker), 1) << "UTF-16 copies of the note's text besides the test's own";
    EXPECT_EQ(bytesInMemory(utf8), 1) << "UTF-8 copies of the note's text besides the test's own";

    // Opened again, the note read from the file, and shown: nothing of it stays after the next lock either.
    ASSERT_TRUE(unlockWith(pocket, pocketPassword));
    // Second round: the note is now read from the file instead of typed.
    window = PocketWindows::window(pocket.id);
    ASSERT_NE(window, nullptr);
    // Clicks near the top of the list to select the first row, then waits until the note view
    // shows its text.
    QTest::mouseClick(window->editor()->itemList()->viewport(), Qt::LeftButton, {}, QPoint(40, 20));
    ASSERT_TRUE(eventually([&] { return !window->editor()->noteView()->document()->isEmpty(); }));
    ASSERT_GE(copiesInMemory(marker), 2);
    const QPointer<PocketWindow> reopened(window);
    QTest::mouseClick(window->lockButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return !store->isUnlocked(pocket.id) && reopened.isNull(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(copiesInMemory(marker), 1) << "UTF-16 copies after the second lock";
    EXPECT_EQ(bytesInMemory(utf8), 1) << "UTF-8 copies after the second lock";
}

TEST_F(PocketWindowTest, AddFilesTakesWhatThePanelGives) {
    PocketWindow* window = openWindow();
    QFileDialog* panel = PocketPanels::makeAddPanel(window);
    // The panel must allow picking several existing files.
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(panel->findChild<QLabel*>(QStringLiteral("panelMessage"))->text(),
              QStringLiteral("Notes (text files), photos (JPEG, PNG, HEIC) and PDFs — up to 5 MB each"));
    delete panel;

    // The answer is queued before the click, so the Add Files button takes both paths. The text
    // file becomes an item named "a", while the PDF keeps its whole file name.
    PocketPanels::answerNextPanel(QStringList{inputFile(QStringLiteral("a.txt"), "The first of two notes."),
                                              inputFile(QStringLiteral("b.pdf"), testPdf())});
    QTest::mouseClick(window->editor()->addFilesButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return document().items().size() == 2; }));
    EXPECT_EQ(document().items()[0].name, QStringLiteral("a"));
    EXPECT_EQ(document().items()[1].name, QStringLiteral("b.pdf"));
}

TEST_F(PocketWindowTest, LockingClosesTheWindowAndEmptiesTheDocument) {
    PocketWindow* window = openWindow();
    QTest::mouseClick(window->editor()->newNoteButton(), Qt::LeftButton);
    QTest::keyClicks(window->editor()->noteView(), QStringLiteral("before the lock"));
    // Holds a shared_ptr to the session, so its document can still be checked after the store lets
    // go of it.
    const std::shared_ptr<PocketSession> held = store->pocketSessions().value(pocket.id);
    const QPointer<PocketWindow> watched(window);

    QTest::mouseClick(window->lockButton(), Qt::LeftButton);
    // The last save is under way: nothing typed now could be saved, so nothing can be typed.
    ASSERT_TRUE(store->isBusy(pocket.id));
    EXPECT_TRUE(window->editor()->noteView()->isReadOnly());
    QTest::keyClicks(window->editor()->noteView(), QStringLiteral(" and during it"));
    EXPECT_EQ(held->document().items().front().text(), QStringLiteral("before the lock"));

    ASSERT_TRUE(eventually([&] { return !store->isUnlocked(pocket.id); }));
    // The session object is still alive through held, but its document has been emptied.
    EXPECT_TRUE(held->document().items().empty());
    EXPECT_FALSE(PocketWindows::window(pocket.id));
    EXPECT_TRUE(eventually([&] { return watched.isNull(); }));
    // The file holds only the text from before the lock.
    EXPECT_EQ(itemsOnDisk(pocketPassword).front().text(), QStringLiteral("before the lock"));
}

TEST_F(PocketWindowTest, TheCloseBoxLocksAndAFailedSaveKeepsTheWindow) {
    PocketWindow* window = openWindow();
    QTest::mouseClick(window->editor()->newNoteButton(), Qt::LeftButton);
    WriteFaultPlan plan;
    // The fault plan covers only the save the close box starts. That save fails, so the lock gives
    // up: the vault stays unlocked and the window stays up and editable, with the lockFailure box
    // showing. The second close, without the plan, saves and locks.
    plan.failAfterBytes = 0;
    larkholdTestWriteFault = &plan;
    window->close();
    ASSERT_TRUE(eventually([&] { return !store->isBusy(pocket.id); }));
    larkholdTestWriteFault = nullptr;

    EXPECT_TRUE(store->isUnlocked(pocket.id));
    ASSERT_EQ(PocketWindows::window(pocket.id), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->editor()->noteView()->isReadOnly()) << "editable again once the lock gave up";
    EXPECT_TRUE(window->saveStateLabel()->text().startsWith(QStringLiteral("Not saved: ")));
    auto* failure = window->findChild<QMessageBox*>(QStringLiteral("lockFailure"));
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->text().startsWith(QStringLiteral("“Travel” could not be saved, so it stays open. ")));
    failure->close();

    window->close();
    EXPECT_TRUE(eventually([&] { return !store->isUnlocked(pocket.id); }));
    // After the second close the file holds the one new note.
    EXPECT_EQ(itemsOnDisk(pocketPassword).size(), 1u);
}

TEST_F(PocketWindowTest, AFileChangedElsewhereIsNotSavedOverAndACopyKeepsTheEdits) {
    PocketWindow* window = openWindow();
    EXPECT_FALSE(window->saveCopyButton()->isVisible());
    // Saves an empty item list at generation 1 through a second storage handle, so the file no
    // longer matches what the session opened. Its bytes are kept as theirs.
    PocketStorage::open(pocket.bundlePath, pocketPassword, false).storage->save({}, 1);
    const std::vector<std::uint8_t> theirs = readWholeFile(pocket.bundlePath);
    QTest::mouseClick(window->editor()->newNoteButton(), Qt::LeftButton);
    // The flush refuses to write over the changed file and returns false, and the file's bytes
    // stay as they were.
    EXPECT_FALSE(QCoro::waitFor(session().flush()));
    EXPECT_EQ(window->saveStateLabel()->text(),
              QStringLiteral("Not saved: ") + PocketVaultError::changedElsewhere().message());
    // Its last words say what to do: the footer shows the sentence whole.
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->saveStateLabel()->isElided());
    EXPECT_EQ(readWholeFile(pocket.bundlePath), theirs);
    ASSERT_TRUE(window->saveCopyButton()->isVisible());

    // Save Copy writes the session's current items to a new path, and that copy opens with the
    // same password.
    const QString copy = dir.filePath(QStringLiteral("Travel copy.pocketvault"));
    PocketPanels::answerNextPanel(QStringList{copy});
    QTest::mouseClick(window->saveCopyButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return QFileInfo::exists(copy); }));
    EXPECT_EQ(PocketStorage::open(copy, pocketPassword, false).items, document().items());
    EXPECT_EQ(PocketWindows::window(pocket.id), window) << "the vault stays open";
}

TEST_F(PocketWindowTest, TheNoticeAndASaveErrorShowTogether) {
    PocketWindow* window = openWindow();
    WriteFaultPlan plan;
    // The failed save comes first and the refused two-byte tool.bin second. The notice banner and
    // the save state both show, and dismissing the notice leaves the save state as it was.
    plan.failAfterBytes = 0;
    larkholdTestWriteFault = &plan;
    QTest::mouseClick(window->editor()->newNoteButton(), Qt::LeftButton);
    EXPECT_FALSE(QCoro::waitFor(session().flush()));
    larkholdTestWriteFault = nullptr;
    drop(window->editor()->itemList()->viewport(),
         {QUrl::fromLocalFile(inputFile(QStringLiteral("tool.bin"), QByteArray("\x00\x01", 2)))});

    EXPECT_TRUE(window->editor()->noticeBanner()->isVisible());
    EXPECT_TRUE(window->editor()->noticeLabel()->text().startsWith(QStringLiteral("“tool.bin” can’t be added")));
    EXPECT_TRUE(window->saveStateLabel()->isVisible());
    EXPECT_TRUE(window->saveStateLabel()->text().startsWith(QStringLiteral("Not saved: ")));

    QTest::mouseClick(window->editor()->findChild<QWidget*>(QStringLiteral("dismissNotice")), Qt::LeftButton);
    EXPECT_FALSE(window->editor()->noticeBanner()->isVisible());
    EXPECT_TRUE(window->saveStateLabel()->text().startsWith(QStringLiteral("Not saved: ")));
}

TEST_F(PocketWindowTest, DeletingAsksFirst) {
    PocketWindow* window = openWindow();
    PocketEditor* editor = window->editor();
    QTest::mouseClick(editor->newNoteButton(), Qt::LeftButton);
    editor->nameField()->selectAll();
    QTest::keyClick(editor->nameField(), Qt::Key_Backspace);
    // With the name cleared, the list and the delete question both show it as "Untitled".
    ASSERT_EQ(document().items().front().name, QString());
    EXPECT_EQ(editor->itemModel()->index(0).data().toString(), QStringLiteral("Untitled"));

    // Cancel in the question keeps the item. A second Delete press, answered with Delete, removes
    // it and brings the placeholder back.
    QTest::mouseClick(editor->deleteButton(), Qt::LeftButton);
    QMessageBox* question = editor->openQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(), QStringLiteral("Delete “Untitled”?"));
    EXPECT_EQ(question->informativeText(), QStringLiteral("It is removed from the vault. This can’t be undone."));
    for (QAbstractButton* button : question->buttons())
        if (button->text() == QStringLiteral("Cancel"))
            QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(document().items().size(), 1u);

    QTest::mouseClick(editor->deleteButton(), Qt::LeftButton);
    question = editor->openQuestion();
    ASSERT_NE(question, nullptr);
    for (QAbstractButton* button : question->buttons())
        if (button->text() == QStringLiteral("Delete"))
            QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(document().items().empty());
    EXPECT_EQ(editor->placeholderText(), QStringLiteral("Nothing here yet"));
}

TEST_F(PocketWindowTest, AnItemNamedInMarkupIsAskedAboutAsText) {
    PocketWindow* window = openWindow();
    PocketEditor* editor = window->editor();
    QTest::mouseClick(editor->newNoteButton(), Qt::LeftButton);
    editor->nameField()->selectAll();
    // The name is markup. Any label in the question that contains it must use PlainText, so the
    // name is shown as typed.
    QTest::keyClicks(editor->nameField(), QStringLiteral("<h1>Taxes</h1><font color=\"#ffffff\">"));
    QTest::mouseClick(editor->deleteButton(), Qt::LeftButton);
    QMessageBox* question = editor->openQuestion();
    ASSERT_NE(question, nullptr);
    for (QLabel* label : question->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("Taxes"))) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    question->reject();
}

TEST_F(PocketWindowTest, WipingLetsGoOfEveryShownCopy) {
    PocketWindow* window = openWindow();
    PocketEditor* editor = window->editor();
    addAndWait(document(),
               {inputFile(QStringLiteral("Ticket.pdf"), testPdf()),
                inputFile(QStringLiteral("Beach.png"), encodedPicture(testPicture(40, 30), "png"))},
               false);
    // Selecting the photo after the PDF empties the PDF renderer and leaves it with no pages
    // drawn. Wiping then empties the image view and the note view too.
    select(editor, 0);
    ASSERT_TRUE(eventually([&] { return editor->pdfView()->renderer().state() == PdfRenderer::State::ready; }));
    select(editor, 1);
    ASSERT_TRUE(eventually([&] { return editor->imageView()->hasImage(); }));
    EXPECT_EQ(editor->pdfView()->renderer().state(), PdfRenderer::State::empty) << "a viewer not shown holds nothing";
    EXPECT_EQ(editor->pdfView()->pagesDrawn(), 0);
    window->wipe();
    EXPECT_FALSE(editor->imageView()->hasImage());
    EXPECT_EQ(editor->pdfView()->renderer().state(), PdfRenderer::State::empty);
    EXPECT_TRUE(editor->noteView()->toPlainText().isEmpty());
}

TEST_F(PocketWindowTest, LockingTakesBackWhatWasCopied) {
    PocketWindow* window = openWindow();
    QTest::mouseClick(window->editor()->newNoteButton(), Qt::LeftButton);
    NoteView* note = window->editor()->noteView();
    QTest::keyClicks(note, QStringLiteral("the safe code is 4711"));
    window->activateWindow();
    // Waits until the window is active before the note text is selected and copied.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60000));
    note->setFocus();
    note->selectAll();
    note->copy();
    ASSERT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("the safe code is 4711"));
    // This lock empties the clipboard, which still held the note's copied text.
    QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());

    // Something copied elsewhere afterwards is not touched by a later lock.
    QGuiApplication::clipboard()->setText(QStringLiteral("from another program"));
    // Text copied elsewhere after the first lock must survive the second one.
    ASSERT_TRUE(unlockWith(pocket, pocketPassword));
    QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("from another program"));
}

TEST_F(PocketWindowTest, LinksInAPdfOpenNothing) {
    LinkRecorder recorder;
    // Sends https and mailto links to the recorder. The handlers are removed before the check, so
    // later tests get the usual handling back.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &recorder, "open");
    PocketWindow* window = openWindow();
    addAndWait(document(), {inputFile(QStringLiteral("Linked.pdf"), testPdf("Visit us", "https://example.org/"))},
               false);
    PdfItemView* view = window->editor()->pdfView();
    ASSERT_TRUE(eventually([&] { return view->pagesDrawn() == 1; }));
    // Clicks and double-clicks at the viewport's centre and at two points near the top left; none
    // of them may open a link.
    for (const QPoint at : {view->viewport()->rect().center(), QPoint(40, 40), QPoint(80, 30)}) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }
    QCoreApplication::processEvents();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    EXPECT_TRUE(recorder.opened.isEmpty());
}

// A PDF on which the PDF library never ends, and one that grows it by gigabytes: the window stays
// usable and a lock ends the drawing at once.
TEST_F(PocketWindowTest, APdfThatHangsOrFloodsThePdfLibraryHoldsNothingUp) {
    // For each PDF: lock, write it directly to the file as the only item, unlock, and wait until a
    // renderer exists. Then lock again and require that no renderer remains and the window is
    // gone.
    openWindow();
    for (const QByteArray& bytes : {selfListingPdf(), nestedFormsPdf()}) {
        // The lock comes first, so the file is written while no session has it open, and the next
        // unlock reads the new item.
        QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
        // A note item is reused as the carrier: its kind and data are overwritten to make a PDF
        // item.
        PocketItem hostile = PocketItem::note(QStringLiteral("Hostile.pdf"), QString(), Date::now());
        hostile.kind = PocketItem::Kind::pdf;
        hostile.data = SecureBytes(bytes.begin(), bytes.end());
        PocketStorage::open(pocket.bundlePath, pocketPassword, false).storage->save({hostile}, 1);

        ASSERT_TRUE(unlockWith(pocket, pocketPassword));
        PocketWindow* window = PocketWindows::window(pocket.id);
        ASSERT_NE(window, nullptr);
        const PdfRenderer& renderer = window->editor()->pdfView()->renderer();
        // pdfRenderers lists the ids of the running renderer processes. A non-empty list means
        // drawing is under way.
        ASSERT_TRUE(eventually([] { return !pdfRenderers().isEmpty(); }));
        EXPECT_NE(renderer.state(), PdfRenderer::State::empty);
        QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
        EXPECT_EQ(PocketWindows::window(pocket.id), nullptr);
        EXPECT_TRUE(pdfRenderers().isEmpty());
    }
}

// A photo whose decoding takes minutes: the window answers while it is decoded elsewhere, and a lock
// ends the decoder at once.
TEST_F(PocketWindowTest, APhotoThatTakesMinutesToDecodeHoldsNothingUp) {
    openWindow();
    QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
    PocketItem bomb = PocketItem::note(QStringLiteral("Scan.jpg"), QString(), Date::now());
    bomb.kind = PocketItem::Kind::image;
    const QByteArray bytes = scanBombJpeg(20'000);
    bomb.data = SecureBytes(bytes.begin(), bytes.end());
    PocketStorage::open(pocket.bundlePath, pocketPassword, false).storage->save({bomb}, 1);

    ASSERT_TRUE(unlockWith(pocket, pocketPassword));
    PocketWindow* window = PocketWindows::window(pocket.id);
    ASSERT_NE(window, nullptr);
    // Photo decoders are found by childrenNamed with this prefix. A non-empty list means decoding
    // is under way.
    const auto decoders = [] { return childrenNamed("larkhold-photo-"); };
    ASSERT_TRUE(eventually([&] { return !decoders().isEmpty(); }));
    EXPECT_TRUE(window->editor()->imageView()->isDecoding());
    // While the photo is decoding, the viewer shows no message.
    EXPECT_FALSE(window->editor()->imageView()->showsMessage());
    QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
    EXPECT_EQ(PocketWindows::window(pocket.id), nullptr);
    EXPECT_TRUE(decoders().isEmpty());
}

// Memory files this process holds open: what it handed a decoder, while it does.
int decoderInputsOpen() {
    // Counts this process's file descriptors whose link target names a larkhold-decode memory
    // file. QDir::System is needed so entries whose targets are not ordinary files are listed.
    int open = 0;
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System))
        open += fd.symLinkTarget().contains(QStringLiteral("memfd:larkhold-decode")) ? 1 : 0;
    return open;
}

// A lock while the import checks a PDF the PDF library never ends on: the checking process goes at
// once (its deadline is hours here), and nothing of the file joins the vault or stays behind.
TEST_F(PocketWindowTest, ALockDuringAnImportsCheckEndsTheChecker) {
    // With a one-hour deadline the check cannot end on its own during the test. Passing {} at the
    // end sets the deadline back.
    PdfRenderer::setImportCheckDeadlineForTesting(std::chrono::hours(1));
    openWindow();
    // A snapshot of the vault's folder, hidden entries included, used to show that the import
    // leaves no file behind.
    const QStringList filesBefore = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QFuture<PocketDocument::Added> added =
        document().add({inputFile(QStringLiteral("Loop.pdf"), selfListingPdf())}, false);
    ASSERT_TRUE(eventually([] { return !pdfRenderers().isEmpty(); }));
    const QList<int> checkers = pdfRenderers();
    QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
    EXPECT_EQ(PocketWindows::window(pocket.id), nullptr);
    // Ended, not merely asked to: the worker that waited for it reaps it.
    ASSERT_TRUE(eventually([] { return pdfRenderers().isEmpty(); }));
    // The add has finished, is invalid, has no result, or its first result added no item; any of
    // these shows the file did not join the vault.
    EXPECT_TRUE(added.isFinished() || !added.isValid() || added.resultCount() == 0 ||
                !added.result().items.value(0).has_value());
    EXPECT_EQ(decoderInputsOpen(), 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), filesBefore);
    PdfRenderer::setImportCheckDeadlineForTesting({});
}

// While an add checks its file the footer says which, and Cancel, by key or by click, ends the
// checking decoder at once and adds nothing: a PDF the PDF library never ends on, and a photo
// whose decoding takes minutes.
TEST_F(PocketWindowTest, AnImportSaysWhatItChecksAndCancelEndsIt) {
    PdfRenderer::setImportCheckDeadlineForTesting(std::chrono::hours(1));
    PocketWindow* window = openWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60000));
    auto* status = window->findChild<PocketImportStatus*>();
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isHidden());
    const auto photoDecoders = [] { return childrenNamed("larkhold-photo-"); };
    // One hostile file per case: its name and bytes, the function that lists its decoder
    // processes, and whether Cancel comes from Escape or from a click.
    struct Case {
        QString name;
        QByteArray bytes;
        std::function<QList<int>()> decoders;
        bool byKey;
    };
    for (const Case& hostile : {Case{QStringLiteral("Loop.pdf"), selfListingPdf(), pdfRenderers, true},
                                Case{QStringLiteral("Scan.jpg"), scanBombJpeg(20'000), photoDecoders, false}}) {
        SCOPED_TRACE(hostile.name.toStdString());
        // The note comes first and the hostile file second, so while the second is checked the
        // status reads "(2 of 2)".
        QFuture<PocketDocument::Added> added = document().add(
            {inputFile(QStringLiteral("Note.txt"), "A short note."), inputFile(hostile.name, hostile.bytes)}, false);
        ASSERT_TRUE(eventually([&] { return !hostile.decoders().isEmpty(); }));
        // The note is read by then; the add may still be saying so.
        ASSERT_TRUE(eventually([&] {
            return status->isVisible() &&
                   status->label()->text() == QStringLiteral("Checking “%1” (2 of 2)…").arg(hostile.name);
        }));
        // The key shows the button pressed for a moment before it acts.
        if (hostile.byKey)
            QTest::keyClick(window, Qt::Key_Escape);
        else
            QTest::mouseClick(status->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(eventually([&] { return added.isFinished(); }));
        EXPECT_TRUE(status->isHidden());
        ASSERT_TRUE(eventually([&] { return hostile.decoders().isEmpty(); }));
        // Both results are nullopt: cancelling drops the note as well, even though it was read
        // before the cancel.
        EXPECT_EQ(added.result().items, (QList<std::optional<QUuid>>{std::nullopt, std::nullopt}));
        EXPECT_TRUE(document().items().empty());
        EXPECT_EQ(document().importsUnderWay(), 0);
    }
    // An add after a cancel goes through as ever.
    addAndWait(document(), {inputFile(QStringLiteral("Later.txt"), "Added after the cancel.")}, false);
    EXPECT_EQ(document().items().size(), 1u);
    PdfRenderer::setImportCheckDeadlineForTesting({});
}

// A lock of one vault ends that vault's import only: another vault's check goes on, and its own
// Cancel ends it.
TEST_F(PocketWindowTest, ALockEndsOnlyThatVaultsImport) {
    // Work's add starts first and takes the only checker. Travel's add waits behind it. Locking
    // Travel finishes Travel's add while Work's checker keeps running, and Work's own Cancel then
    // ends it.
    PdfRenderer::setImportCheckDeadlineForTesting(std::chrono::hours(1));
    const Vault work = pocketVault(QStringLiteral("Work"), QStringLiteral("staple battery"));
    openWindow();
    ASSERT_TRUE(unlockWith(work, QStringLiteral("staple battery")));
    PocketWindow* workWindow = PocketWindows::window(work.id);
    ASSERT_NE(workWindow, nullptr);
    PocketDocument& workDocument = store->pocketSession(work.id)->document();
    QFuture<PocketDocument::Added> working =
        workDocument.add({inputFile(QStringLiteral("Loop.pdf"), selfListingPdf())}, false);
    ASSERT_TRUE(eventually([] { return pdfRenderers().size() == 1; }));
    const int checker = pdfRenderers().constFirst();
    // This vault's add waits behind the other's, and goes with the lock.
    QFuture<PocketDocument::Added> travelling =
        document().add({inputFile(QStringLiteral("Ticket.pdf"), testPdf())}, false);
    QCoro::waitFor(store->lock(pocket, true, LockReason::automatic));
    EXPECT_TRUE(travelling.isFinished());
    QCoreApplication::processEvents();
    EXPECT_EQ(pdfRenderers(), QList<int>{checker});
    QFile state(QStringLiteral("/proc/%1/stat").arg(checker));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    // A ") Z " in /proc/<pid>/stat marks a zombie, a process that has exited but not been reaped,
    // so its absence shows the checker is still running.
    EXPECT_FALSE(state.readAll().contains(") Z ")) << "the other vault's checker was ended";
    EXPECT_FALSE(working.isFinished());
    EXPECT_EQ(workDocument.importsUnderWay(), 1);

    auto* status = workWindow->findChild<PocketImportStatus*>();
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(eventually([&] { return status->isVisible(); }));
    QTest::mouseClick(status->cancelButton(), Qt::LeftButton);
    // Checked right after the click, without waiting, so the cancel must finish the add before the
    // click returns.
    EXPECT_TRUE(working.isFinished());
    ASSERT_TRUE(eventually([] { return pdfRenderers().isEmpty(); }));
    PdfRenderer::setImportCheckDeadlineForTesting({});
}

TEST_F(PocketWindowTest, TheSameVaultNeverGetsASecondWindow) {
    PocketWindow* window = openWindow();
    // Showing the window again, opening the vault again and closing an unknown id all leave the
    // one existing window in place.
    PocketWindows::show(session(), pocket);
    store->openVault(pocket);
    EXPECT_EQ(PocketWindows::openWindows().size(), 1);
    EXPECT_EQ(PocketWindows::window(pocket.id), window);
    PocketWindows::close(QUuid::createUuid());
    EXPECT_EQ(PocketWindows::window(pocket.id), window);
}

TEST_F(PocketWindowTest, GrowingKeepsTheTopEdgeAndTheCentreAndStaysOnScreen) {
    PocketWindow* window = openWindow();
    const QRect screen = window->screen()->availableGeometry();
    // The minimum size is lowered first so the window can be set to 300×200.
    window->setMinimumSize(100, 100);
    window->setGeometry(screen.left() + 150, screen.top() + 100, 300, 200);
    const QRect before = window->geometry();
    // Growing from 300 wide at screen x 150 to 400 wide puts the left edge near x 100, which keeps
    // the centre near x 300 and the top edge where it was.
    PocketWindows::growToFit(QSize(400, 260), pocket.id);
    QRect after = window->geometry();
    EXPECT_EQ(after.size(), QSize(400, 260));
    EXPECT_EQ(after.top(), before.top());
    EXPECT_NEAR(after.center().x(), before.center().x(), 1);

    PocketWindows::growToFit(QSize(200, 100), pocket.id);
    EXPECT_EQ(window->geometry(), after) << "never shrinks";

    // More than the screen holds: as large as the screen, and on it.
    PocketWindows::growToFit(screen.size() + QSize(300, 300), pocket.id);
    after = window->frameGeometry();
    EXPECT_EQ(after.size(), screen.size());
    EXPECT_TRUE(screen.contains(after));
}

TEST_F(PocketWindowTest, SecondPasswordSetupFromTheStore) {
    PocketWindow* window = openWindow();
    addAndWait(document(),
               {inputFile(QStringLiteral("Real.txt"),
                          "Meeting notes from the lawyer about the house, keep these safe and private.")},
               false);
    // A saved password and the scripted answer 0 cover the first alert the store raises for the
    // setup. Once the dialog is up, the request flag has been cleared and the window has grown to
    // 1020×720, or to the screen size if that is smaller.
    secrets.savePassword(pocketPassword, pocket.id);
    windowHost.alertAnswers = {0};
    store->requestSecondPasswordSetup(pocket);
    ASSERT_TRUE(eventually([&] { return window->secondPasswordDialog() != nullptr; }));
    EXPECT_FALSE(session().secondPasswordRequested());
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_GE(window->frameGeometry().width(), std::min(1020, screen.width()));
    EXPECT_GE(window->frameGeometry().height(), std::min(720, screen.height()));

    SecondPasswordDialog* dialog = window->secondPasswordDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, 60000));
    EXPECT_FALSE(dialog->saveButton()->isEnabled());
    QTest::keyClicks(dialog->passwordField(), QStringLiteral("abc"));
    // Three characters bring up the length message. Once both fields hold "abcdef-ghi" the message
    // hides and the count reads 2 of 5. After the three files are dropped it reads 5 of 5 and Save
    // is enabled.
    EXPECT_EQ(dialog->messageLabel()->text(), QStringLiteral("At least 6 characters."));
    QTest::keyClicks(dialog->passwordField(), QStringLiteral("def-ghi"));
    QTest::keyClicks(dialog->confirmField(), QStringLiteral("abcdef-ghi"));
    EXPECT_TRUE(dialog->messageLabel()->isHidden());
    EXPECT_EQ(dialog->countLabel()->text(), QStringLiteral("2 of 5"));
    EXPECT_FALSE(dialog->saveButton()->isEnabled());

    drop(
        dialog->editor()->itemList()->viewport(),
        {QUrl::fromLocalFile(inputFile(QStringLiteral("Groceries.txt"),
                                       "Milk, bread, eggs, apples and coffee for the weekend breakfast.")),
         QUrl::fromLocalFile(inputFile(QStringLiteral("Gym.txt"), "Monday legs, Wednesday back and arms, Friday run.")),
         QUrl::fromLocalFile(
             inputFile(QStringLiteral("Recipes.txt"), "Soak the lentils overnight, then simmer slowly."))});
    EXPECT_EQ(dialog->countLabel()->text(), QStringLiteral("5 of 5"));
    EXPECT_TRUE(dialog->saveButton()->isEnabled());
    QTest::mouseClick(dialog->rememberBox(), Qt::LeftButton);

    // Save asks first, and the answer "Replace and Erase" goes ahead. Afterwards, the second
    // password opens the three decoys, the first password still opens the one real note, the
    // remembered password is the second one, and the window's document still has one item.
    QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    QMessageBox* question = dialog->openQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->informativeText().contains(QStringLiteral("erased for good")));
    for (QAbstractButton* button : question->buttons())
        if (button->text() == QStringLiteral("Replace and Erase"))
            QTest::mouseClick(button, Qt::LeftButton);
    const QPointer<SecondPasswordDialog> watched(dialog);
    ASSERT_TRUE(eventually([&] { return watched.isNull() || !watched->isVisible(); }));

    ASSERT_TRUE(savedEverything());
    EXPECT_EQ(itemsOnDisk(QStringLiteral("abcdef-ghi")).size(), 3u);
    EXPECT_EQ(itemsOnDisk(pocketPassword).size(), 1u);
    EXPECT_EQ(secrets.saved(pocket.id), QStringLiteral("abcdef-ghi"));
    EXPECT_EQ(document().items().size(), 1u);
}

TEST_F(PocketWindowTest, ALockDuringTheSetupClosesItAndForgetsTheSecondSet) {
    PocketWindow* window = openWindow();
    session().setSecondPasswordRequested(true);
    ASSERT_TRUE(eventually([&] { return window->secondPasswordDialog() != nullptr; }));
    const QPointer<SecondPasswordDialog> dialog(window->secondPasswordDialog());
    // lockAll with screenLocked while the setup is open deletes the dialog and closes the vault's
    // window.
    addAndWait(dialog->setup().decoy(),
               {inputFile(QStringLiteral("a.txt"), "Something to forget when the vault locks.")}, false);
    QTest::keyClicks(dialog->passwordField(), QStringLiteral("typed secret"));
    QCoro::waitFor(store->lockAll(true, LockReason::screenLocked));
    EXPECT_TRUE(eventually([&] { return dialog.isNull(); }));
    EXPECT_FALSE(PocketWindows::window(pocket.id));
}

TEST_F(PocketWindowTest, ThePhotoOptionIsReadWhenFilesArrive) {
    PocketWindow* window = openWindow();
    const QString big = inputFile(QStringLiteral("Wide.png"), encodedPicture(testPicture(3000, 200), "png"));
    // Unchecking the box writes false to the shared setting. The 3000-pixel-wide PNG is then
    // stored at full width.
    window->editor()->optimizeBox()->setChecked(false);
    EXPECT_FALSE(defaults.boolValue(SettingsKeys::pocketOptimizePhotos));
    drop(window->editor()->itemList()->viewport(), {QUrl::fromLocalFile(big)});
    ASSERT_EQ(document().items().size(), 1u);
    EXPECT_EQ(QImage::fromData(bytesOf(document().items().front())).width(), 3000);

    // The box is read when the files are dropped: once it is checked, the same file is stored 2500
    // pixels wide. The drop on the note view's viewport imports as well.
    window->editor()->optimizeBox()->setChecked(true);
    drop(window->editor()->noteView()->viewport(), {QUrl::fromLocalFile(big)});
    ASSERT_EQ(document().items().size(), 2u);
    EXPECT_EQ(QImage::fromData(bytesOf(document().items().back())).width(), 2500);
}

TEST_F(PocketWindowTest, EveryEditorFollowsTheSharedPhotoOptionAndARefusedRenameKeepsTheName) {
    // The vault's own editor and another one (the second-password sheet's) on a full document.
    PocketWindow* window = openWindow();
    // A whole number of seconds is the shortest date there is: any later one takes at least as much room.
    PocketItems items{PocketItem::note(QStringLiteral("Plans for the year"), QStringLiteral("text"), Date{818520641.0})};
    // The document is sized to exactly what its items take, so a change that makes them larger is
    // refused.
    PocketDocument full(items, PocketPayload::sizeOf(items));
    PocketEditor other(full, &defaults);
    // Unchecking this editor's box also changes the window's editor, and setting the shared value
    // checks both boxes again.
    other.optimizeBox()->setChecked(false);
    EXPECT_FALSE(window->editor()->optimizeBox()->isChecked());
    defaults.setValue(SettingsKeys::pocketOptimizePhotos, true);
    EXPECT_TRUE(other.optimizeBox()->isChecked());
    EXPECT_TRUE(window->editor()->optimizeBox()->isChecked());

    select(&other, 0);
    auto* name = other.findChild<QLineEdit*>(QStringLiteral("nameField"));
    name->setFocus();
    name->end(false);
    // Appending "X" would make the name longer, so the rename is refused and the field goes back
    // to the stored name.
    QTest::keyClicks(name, QStringLiteral("X"));
    EXPECT_EQ(full.items().front().name, QStringLiteral("Plans for the year"));
    EXPECT_EQ(name->text(), QStringLiteral("Plans for the year"));
    // Much shorter, so that the new modification date still fits.
    name->selectAll();
    QTest::keyClicks(name, QStringLiteral("P"));
    EXPECT_EQ(full.items().front().name, QStringLiteral("P"));
    EXPECT_EQ(name->text(), QStringLiteral("P"));
}

} // namespace
} // namespace larkhold::test

#include "PocketWindowTest.moc"
