/*
 * Screenshot tests that open the app's sheets one after another, drive each sheet's form into a
 * chosen state and save an image of it under the "sheets" group through renderScreen. SetUp makes
 * a standard vault with a password file and a pocket vault before starting the store, and the
 * tests open sheets against both. After every change a test calls render, which flushes events,
 * stops strength-meter animations just before the grab, and checks the report and that the sheet
 * and its primary button fit on the screen. MeterAtEachLevel renders the strength meter by itself,
 * with no sheet around it.
 */
#include "PasswordStrengthView.h"
#include "Screens.h"
#include "UnlockPromptWindow.h"
#include "VaultSizeField.h"
#include "WidgetFixture.h"

#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QVBoxLayout>

namespace larkhold::test {
namespace {

// Every sheet in light and dark, empty and with each of its messages, under build/screens/sheets/.
class SheetScreens : public WidgetFixture {
protected:
    void SetUp() override {
        standard = standardVault(QStringLiteral("Tax Records"));
        // The string written here is the password that the settings, change-password and verify
        // tests later save or type for the standard vault.
        writeFile(standard.bundlePath + QStringLiteral("/.password"), "pw-standard");
        pocket = pocketVault(QStringLiteral("Diary"), QStringLiteral("pw-pocket"));
        // Runs last, after both vaults are set up; the tests reach the store through `store`.
        startStore();
    }

    // Renders an open sheet; `prepare` puts it in the state to show.
    template <class Sheet> void render(Sheet* sheet, const QString& name, const std::function<void()>& prepare = {}) {
        if (prepare)
            prepare();
        // Lets layout and repaint work caused by `prepare` or by earlier model setters finish
        // before the grab.
        QCoreApplication::processEvents();
        ScreenOptions options;
        // Lets the field named directory be cut short without failing the report; NewVault sets a
        // path far longer than the field.
        options.mayElide = {QStringLiteral("directory")};
        // Meters animate toward their level, so finishing them before the grab makes the image
        // show the final bar rather than a frame partway through. The bool argument is ignored.
        options.beforeGrab = [sheet](bool) {
            for (auto* meter : sheet->template findChildren<PasswordStrengthView*>())
                meter->finishAnimation();
        };
        const ScreenReport report = renderScreen(sheet, QStringLiteral("sheets"), name, options);
        EXPECT_TRUE(report.ok()) << name.toStdString() << ": "
                                 << report.problems.join(QStringLiteral("; ")).toStdString();
        // On the screen whole, the buttons included (the offscreen screen is 800 high).
        const QRect room = sheet->screen()->availableGeometry();
        EXPECT_TRUE(room.contains(sheet->frameGeometry())) << name.toStdString();
        // Not every sheet has to return a primary button; when it does, its rectangle is mapped to
        // global coordinates and must also fit on the screen.
        if (QPushButton* primary = sheet->primaryButton()) {
            EXPECT_TRUE(room.contains(QRect(primary->mapToGlobal(QPoint(0, 0)), primary->size())))
                << name.toStdString();
        }
    }

    // Vault named "Tax Records" whose password sits in a file inside its bundle.
    Vault standard;
    // Pocket vault named "Diary" with password "pw-pocket".
    Vault pocket;
};

// Each setter changes one input from the previous state, so each image shows one more validation
// message or clears the last one, ending with a valid form.
TEST_F(SheetScreens, NewVault) {
    auto* sheet = open<CreateVaultSheet>(sheets().createVault(&window));
    CreateVaultModel& m = sheet->form();
    m.setDirectory(QStringLiteral("/home/robin/Documents/Private Papers/Taxes and Receipts/2024/Scanned"));
    render(sheet, QStringLiteral("create-empty"));
    m.setName(QStringLiteral("Tax/2024"));
    render(sheet, QStringLiteral("create-name-separator"));
    m.setName(QStringLiteral("Taxes\n2024"));
    render(sheet, QStringLiteral("create-name-control"));
    m.setName(QStringLiteral(".."));
    render(sheet, QStringLiteral("create-name-dots"));
    m.setName(QStringLiteral("Taxes"));
    m.setPassword(QStringLiteral("abc"));
    render(sheet, QStringLiteral("create-password-short"));
    m.setPassword(QStringLiteral("correct horse battery"));
    m.setConfirmPassword(QStringLiteral("correct horse"));
    render(sheet, QStringLiteral("create-password-mismatch"));
    m.setConfirmPassword(QStringLiteral("correct horse battery"));
    // A hint of 121 'h' characters, for the hint-too-long image.
    m.setPasswordHint(QString(121, u'h'));
    render(sheet, QStringLiteral("create-hint-long"));
    // The hint equals the password, for the hint-reveals-password message.
    m.setPasswordHint(QStringLiteral("correct horse battery"));
    render(sheet, QStringLiteral("create-hint-password"));
    m.setPasswordHint(QStringLiteral("the stable"));
    render(sheet, QStringLiteral("create-ready"));
    // Turns cloud exclusion off and points at the home cloud-documents folder to draw the cloud
    // warning.
    m.setExcludeFromCloud(false);
    m.setDirectory(QDir::homePath() + QStringLiteral("/Library/Mobile Documents/com~apple~CloudDocs"));
    render(sheet, QStringLiteral("create-cloud-warning"));
    // Cloud exclusion is turned back on so that only the pocket-in-a-synced-folder warning shows.
    m.setExcludeFromCloud(true);
    m.setKind(VaultKind::pocket);
    m.setDirectory(QDir::homePath() + QStringLiteral("/Dropbox"));
    render(sheet, QStringLiteral("create-pocket-sync-warning"));
}

TEST_F(SheetScreens, Unlock) {
    Vault hinted = standard;
    hinted.passwordHint = QStringLiteral("the street you grew up on, then the year");
    render(open<UnlockSheet>(sheets().unlock(&window, hinted)), QStringLiteral("unlock-standard-hint"));
    Vault guarded = standard;
    guarded.requireTouchID = true;
    // Both the local copy and the stored vault need requireTouchID set; the saved password plus a
    // queued "no" answer make requestUnlock end without using it.
    store->modifyVault(guarded.id, [](Vault& v) { v.requireTouchID = true; });
    secrets.savePassword(QStringLiteral("saved"), guarded.id);
    owner.queueAnswers({false});
    QCoro::waitFor(store->requestUnlock(guarded));
    render(open<UnlockSheet>(sheets().unlock(&window, guarded)), QStringLiteral("unlock-saved-password-not-used"));
    // Clears the prompt vault left by requestUnlock before the pocket sheets open.
    store->setPasswordPromptVault(std::nullopt);
    auto* pocketSheet = open<UnlockSheet>(sheets().unlock(&window, pocket));
    render(pocketSheet, QStringLiteral("unlock-pocket"));
    pocketSheet->form().setPassword(QStringLiteral("typed"));
    render(pocketSheet, QStringLiteral("unlock-pocket-typed"));

    // The standalone unlock window is tried with a wrong password and waited on until it settles,
    // so its failure message is shown.
    UnlockPromptWindow::show(*store, standard);
    UnlockSheet* prompt = UnlockPromptWindow::current();
    ASSERT_NE(prompt, nullptr);
    prompt->form().setPassword(QStringLiteral("wrong"));
    prompt->form().unlock();
    ASSERT_TRUE(settles(prompt));
    render(prompt, QStringLiteral("unlock-window-failed"));
}

TEST_F(SheetScreens, ChangeSizeLimit) {
    auto* sheet = open<ResizeSheet>(sheets().resize(&window, standard));
    render(sheet, QStringLiteral("resize-empty"));
    // What the vault holds raises the smallest limit the field offers.
    sheet->form().setPassword(QStringLiteral("pw"));
    // The size tool now reports 2100000 KB, just over 2 GiB (2100000 / 1048576 ≈ 2.003), so the
    // smallest limit the field offers rises.
    setToolFile(QStringLiteral("du.kb"), "2100000");
    QCoro::waitFor(store->refresh());
    // The vault's own limit stays until the user changes it; a step then lands in the new range.
    EXPECT_EQ(sheet->sizeField()->model().value(), 1);
    EXPECT_FALSE(sheet->primaryButton()->isEnabled());
    // One step moves from 1 to 3, the bottom of the new range, and 3 × 1024 gives 3072 MB.
    sheet->sizeField()->numberField()->stepBy(1);
    EXPECT_EQ(sheet->sizeField()->model().value(), 3);
    EXPECT_EQ(sheet->form().newSizeMB(), 3072);
    EXPECT_EQ(shown(sheet, "validation"), "");
    render(sheet, QStringLiteral("resize-measured"));
}

TEST_F(SheetScreens, Rename) {
    auto* sheet = open<RenameSheet>(sheets().rename(&window, standard));
    render(sheet, QStringLiteral("rename-standard"));
    render(open<RenameSheet>(sheets().rename(&window, pocket)), QStringLiteral("rename-pocket"));
}

TEST_F(SheetScreens, VaultSettings) {
    auto* pocketSheet = open<VaultSettingsSheet>(sheets().vaultSettings(&window, pocket));
    render(pocketSheet, QStringLiteral("settings-pocket"));
    // Turning on auto-open and a 130-character hint puts both messages on the pocket settings
    // sheet.
    pocketSheet->form().setAutoOpen(true);
    pocketSheet->form().setPasswordHint(QString(130, u'x'));
    render(pocketSheet, QStringLiteral("settings-pocket-messages"));

    // A saved password lets the sheet compare the hint with it; the hint is set to the same
    // string.
    secrets.savePassword(QStringLiteral("pw-standard"), standard.id);
    auto* sheet = open<VaultSettingsSheet>(sheets().vaultSettings(&window, standard));
    sheet->form().setPasswordHint(QStringLiteral("pw-standard"));
    render(sheet, QStringLiteral("settings-standard-hint-password"));
}

TEST_F(SheetScreens, ChangePassword) {
    auto* sheet = open<ChangePasswordSheet>(sheets().changePassword(&window, pocket));
    render(sheet, QStringLiteral("change-password-empty"));
    secrets.savePassword(QStringLiteral("pw-standard"), standard.id);
    auto* filled = open<ChangePasswordSheet>(sheets().changePassword(&window, standard));
    // New password, confirmation and hint all match, so the password-related messages show
    // together.
    filled->form().setNewPassword(QStringLiteral("Summer2024!"));
    filled->form().setConfirmPassword(QStringLiteral("Summer2024!"));
    filled->form().setPasswordHint(QStringLiteral("Summer2024!"));
    render(filled, QStringLiteral("change-password-messages"));
}

TEST_F(SheetScreens, PasswordAction) {
    // The action's task always reports success; the test only renders the sheet and never runs the
    // task.
    PasswordAction reclaim{QStringLiteral("Reclaim Free Space"),
                           QStringLiteral("Shrinks the vault file on disk after files were deleted inside."),
                           QStringLiteral("Reclaim"),
                           [](QString) -> QCoro::Task<StoreOutcome> { co_return StoreOutcome::success(); }};
    render(open<PasswordActionSheet>(sheets().passwordAction(&window, standard, reclaim)),
           QStringLiteral("password-action"));
}

TEST_F(SheetScreens, Verify) {
    auto* sheet = open<VerifySheet>(sheets().verify(&window, pocket));
    render(sheet, QStringLiteral("verify-empty"));
    sheet->form().setPassword(QStringLiteral("pw-pocket"));
    sheet->form().verify();
    ASSERT_TRUE(settles(sheet));
    render(sheet, QStringLiteral("verify-healthy"));
    sheet->form().setPassword(QStringLiteral("wrong"));
    sheet->form().verify();
    ASSERT_TRUE(settles(sheet));
    render(sheet, QStringLiteral("verify-wrong-password"));

    auto* problems = open<VerifySheet>(sheets().verify(&window, standard));
    // Fake verify-tool output with several lines and a failing exit, so the standard vault's check
    // reports problems.
    setToolFile(QStringLiteral("verify.fail"), "Checking the inode table\nInode 1207 has a bad checksum\n"
                                               "Directory entry for 'Receipts' is damaged\nexit code is 4\n");
    problems->form().setPassword(QStringLiteral("pw-standard"));
    problems->form().verify();
    ASSERT_TRUE(settles(problems));
    render(problems, QStringLiteral("verify-problems"));
}

TEST_F(SheetScreens, MoveToTrash) {
    auto* sheet = open<DeleteSheet>(sheets().deleteVault(&window, standard));
    render(sheet, QStringLiteral("delete-empty"));
    // A wrong password, waited on until it settles, puts the delete sheet into its failure state.
    sheet->form().setPassword(QStringLiteral("wrong"));
    sheet->form().deleteVault();
    ASSERT_TRUE(settles(sheet));
    render(sheet, QStringLiteral("delete-wrong-password"));
}

TEST_F(SheetScreens, MeterAtEachLevel) {
    // One sample password per level, named by the label the meter must show for it.
    const std::pair<const char*, QString> samples[] = {
        {"weak", QStringLiteral("abcdef")},
        {"fair", QStringLiteral("Summer2024!")},
        {"good", QStringLiteral("qzmvtkwrplbx")},
        {"strong", QStringLiteral("staple orbit lantern quiet")},
    };
    for (const auto& [name, password] : samples) {
        QWidget frame;
        // A fixed-width frame with 14-pixel margins holds the meter, so it renders without a sheet
        // around it.
        frame.setFixedWidth(376);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(14, 14, 14, 14);
        auto* meter = new PasswordStrengthView;
        layout->addWidget(meter);
        meter->setPassword(password);
        meter->finishAnimation();
        // The level label, lowercased, must match the sample's name, so a password that lands on a
        // different level fails before the image is saved.
        EXPECT_EQ(PasswordStrengthView::label(*meter->level()).toLower().toStdString(), name);
        const ScreenReport report =
            renderScreen(&frame, QStringLiteral("sheets"), QStringLiteral("meter-%1").arg(QLatin1String(name)));
        EXPECT_TRUE(report.ok()) << report.problems.join(QStringLiteral("; ")).toStdString();
    }
}

} // namespace
} // namespace larkhold::test
