/*
 * Turns a vault's settings and state into what the home screens show, using no widgets: a design's
 * window sizes and colour scheme, a vault card's icons, captions and controls, the context menu's
 * entries, and the header's summary line. probeVaultFile asks the file system; the other functions
 * build their results from their arguments, so tests can compare two models with ==.
 * vaultMenuEntries takes each title from vaultMenuTitle. A locked vault's card caption uses
 * relativeTimeText for when it was last opened.
 */
#include "HomeModels.h"

#include "Glossary.h"
#include "VaultStore.h"

#include <QFileInfo>
#include <cmath>

namespace larkhold {

// ---- designs ----

HomeDesignSpec homeDesignSpec(AppTheme design) {
    // Classic breaks out to the return after the switch, which also answers any value the cases do
    // not list.
    switch (design) {
    case AppTheme::classic:
        break;
    case AppTheme::nativePro:
        return {design, {700, 440}, {760, 520}, SchemePreference::light};
    case AppTheme::nightWatch:
        return {design, {640, 500}, {700, 600}, SchemePreference::dark};
    case AppTheme::softFocus:
        return {design, {620, 480}, {700, 560}, SchemePreference::light};
    }
    return {AppTheme::classic, {460, 380}, {500, 460}, SchemePreference::system};
}

HomeDesignSpec homeDesignSpec(const QString& raw) {
    return homeDesignSpec(appThemeOrClassic(raw));
}

// ---- files ----

VaultFileState probeVaultFile(const QString& bundlePath) {
    // Any entry at the path counts as present. Only when nothing is there is the volume asked: a
    // connected volume means the file itself is gone, otherwise the disk is waited for. This
    // function never returns unknown.
    if (QFileInfo::exists(bundlePath))
        return VaultFileState::present;
    return Vault::volumeIsPresent(bundlePath) ? VaultFileState::fileMissing : VaultFileState::waitingForDisk;
}

// ---- texts ----

QString relativeTimeText(Date then, Date now) {
    // A positive delta means `then` is in the past. Flooring the absolute value drops fractions,
    // so 59.9 seconds reads "59 sec.".
    const double delta = now.secondsSinceReference - then.secondsSinceReference;
    const bool future = delta < 0;
    const double seconds = std::floor(std::abs(delta));
    struct Unit {
        double seconds;
        const char* one;
        const char* many;
    };
    // The units run from largest to smallest, so the first one the span reaches is the one used. A
    // month is 30 days and a year is 365.
    static const Unit units[] = {
        {365.0 * 86400, "yr.", "yr."}, {30.0 * 86400, "mo.", "mo."}, {7.0 * 86400, "wk.", "wk."},
        {86400, "day", "days"},        {3600, "hr.", "hr."},         {60, "min.", "min."},
    };
    // A span under a minute keeps its raw seconds with "sec.". A delta of exactly 0 is not future,
    // so it reads "0 sec. ago".
    qint64 count = qint64(seconds);
    QString unit = QStringLiteral("sec.");
    for (const Unit& u : units) {
        if (seconds >= u.seconds) {
            // Example: 90061 seconds first reaches the day row; floor(90061 / 86400) = 1, which
            // gives "1 day ago".
            count = qint64(std::floor(seconds / u.seconds));
            unit = QString::fromLatin1(count == 1 ? u.one : u.many);
            break;
        }
    }
    const QString amount = QString::number(count) + QLatin1Char(' ') + unit;
    // Example: a delta of -120 is future, counts as 2 min. and reads "in 2 min.".
    return future ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}

// ---- the card ----

QString CardText::keptOutOfCloud() {
    return QStringLiteral("Kept out of %1 — never uploaded").arg(glossary::cloudSync);
}

QString CardText::askingKeyring() {
    return QStringLiteral("Asking your ") + glossary::keyring + QStringLiteral(" for the saved password…");
}

QString CardText::ownerCheckRequired() {
    return glossary::ownerCheckTitle + QStringLiteral(" required to unlock");
}

VaultCardModel VaultCardModel::make(const VaultCardInput& in) {
    VaultCardModel m;
    const Vault& v = in.vault;
    m.unlocked = in.unlocked;
    // Waiting for the keyring counts as busy, so the card shows progress.
    m.busy = in.busy || in.askingKeyring;
    m.fileState = in.fileState;
    m.tileSymbol = in.unlocked ? QStringLiteral("lock.open.fill") : QStringLiteral("lock.fill");
    m.tileGradient = in.unlocked ? GradientKind::unlocked : GradientKind::locked;
    m.showOpenIcon = in.unlocked;
    m.showCloudIcon = v.excludedFromCloud;
    m.showOwnerCheckIcon = v.requireTouchID;
    m.openBorder = in.unlocked;

    // The usage bar and caption appear only when the file is present; in every other state the
    // missing-file line takes their place.
    const bool present = in.fileState == VaultFileState::present;
    m.fraction = Capacity::usedFraction(in.usedBytes, v.maxSizeMB);
    m.sealed = v.kind == VaultKind::pocket && !in.unlocked;
    m.showUsage = present;
    if (present) {
        m.badge = Capacity::nearlyFullBadge(m.fraction);
        if (m.badge) {
            m.badgeText = CardText::nearlyFull;
            m.badgeTooltip = v.kind == VaultKind::pocket ? CardText::pocketFull : CardText::standardFull;
        }
        m.caption = capacityCaption(in.usedBytes, v, in.unlocked);
        if (!in.unlocked && v.lastOpenedAt)
            m.caption += kStatusSeparator + QStringLiteral("opened ") + relativeTimeText(*v.lastOpenedAt, in.now);
    } else {
        const bool diskGone = in.fileState == VaultFileState::waitingForDisk;
        const bool unknown = in.fileState == VaultFileState::unknown;
        // Unknown is checked first, so a share that does not answer never reads as a missing file.
        m.missingText = unknown    ? CardText::notResponding
                        : diskGone ? CardText::waitingForDisk
                                   : CardText::fileNotFound;
        m.missingSymbol = diskGone || unknown ? QStringLiteral("externaldrive.badge.questionmark")
                                              : QStringLiteral("exclamationmark.triangle.fill");
        m.missingTooltip = CardText::lastKnownPath + v.bundlePath;
    }

    // Later assignments win. Example: a present vault that is unlocked, on a full disk, and asking
    // the keyring ends up with the keyring caption.
    if (in.unlocked && present && !in.fullHostDisk.isEmpty())
        m.caption = in.fullHostDisk;
    if (in.askingKeyring && present)
        m.caption = CardText::askingKeyring();
    // Busy is tested before everything else. An unlocked vault keeps openVault whatever its file
    // state, and a vault waiting for its disk falls through to unlock.
    if (in.busy || in.askingKeyring)
        m.controls = Controls::progress;
    else if (in.unlocked)
        m.controls = Controls::openVault;
    else if (in.fileState == VaultFileState::fileMissing)
        m.controls = Controls::locate;
    else if (in.fileState == VaultFileState::unknown)
        m.controls = Controls::none;
    else
        m.controls = Controls::unlock;
    return m;
}

// ---- the context menu ----

QString vaultMenuTitle(VaultMenuItem item) {
    switch (item) {
    case VaultMenuItem::locate:
        return QStringLiteral("Locate Vault…");
    case VaultMenuItem::reveal:
        return QStringLiteral("Show Vault File in ") + glossary::fileManagerTitle;
    case VaultMenuItem::settings:
        return QStringLiteral("Vault Settings…");
    case VaultMenuItem::secondPassword:
        return QStringLiteral("Second Password…");
    case VaultMenuItem::rename:
        return QStringLiteral("Rename…");
    case VaultMenuItem::changePassword:
        return QStringLiteral("Change Password…");
    case VaultMenuItem::resize:
        return QStringLiteral("Change Size Limit…");
    case VaultMenuItem::compact:
        return QStringLiteral("Reclaim Free Space…");
    case VaultMenuItem::verify:
        return QStringLiteral("Verify Vault…");
    case VaultMenuItem::keepOutOfCloud:
        return glossary::keepOutOfCloudSync;
    case VaultMenuItem::separator:
        return {};
    case VaultMenuItem::forget:
        return QStringLiteral("Remove from List (keep file)");
    case VaultMenuItem::trash:
        return QStringLiteral("Move Vault to Trash…");
    }
    return {};
}

QList<VaultMenuEntry> vaultMenuEntries(const VaultMenuInput& in) {
    QList<VaultMenuEntry> entries;
    auto add = [&](VaultMenuItem item) { entries.append({item, vaultMenuTitle(item)}); };
    // While busy, the menu offers reveal alone.
    if (in.busy) {
        // An unlock, lock or other operation is running on the file: showing it is all that is safe.
        add(VaultMenuItem::reveal);
        return entries;
    }
    const bool present = in.fileState == VaultFileState::present;
    // Locate comes before reveal, and only when the disk is connected but the file is gone.
    if (in.fileState == VaultFileState::fileMissing)
        add(VaultMenuItem::locate);
    add(VaultMenuItem::reveal);
    // An open vault gets settings. Commands that change the file are offered only while it is
    // closed and present. A vault waiting for its disk, or in the unknown state, gets only reveal
    // plus the closing entries.
    if (in.open) {
        add(VaultMenuItem::settings);
        if (in.vault.kind == VaultKind::pocket)
            add(VaultMenuItem::secondPassword);
    } else if (present) {
        add(VaultMenuItem::rename);
        add(VaultMenuItem::changePassword);
        if (in.vault.kind == VaultKind::standard) {
            add(VaultMenuItem::resize);
            add(VaultMenuItem::compact);
        }
        add(VaultMenuItem::verify);
        // This entry is built directly so that checkable and checked can be set on it.
        VaultMenuEntry toggle{VaultMenuItem::keepOutOfCloud, vaultMenuTitle(VaultMenuItem::keepOutOfCloud)};
        toggle.checkable = true;
        toggle.checked = in.vault.excludedFromCloud;
        entries.append(toggle);
    }
    // Whenever the vault is not busy, the separator, forget and trash always close the menu, with
    // trash last.
    add(VaultMenuItem::separator);
    add(VaultMenuItem::forget);
    VaultMenuEntry trash{VaultMenuItem::trash, vaultMenuTitle(VaultMenuItem::trash)};
    trash.destructive = true;
    entries.append(trash);
    return entries;
}

// ---- the header ----

qint64 totalUsedBytes(const QList<Vault>& vaults, const QMap<QUuid, qint64>& sizes) {
    qint64 total = 0;
    for (const Vault& vault : vaults)
        total += sizes.value(vault.id, 0);
    return total;
}

QString homeSubtitle(const HomeSummaryInput& in) {
    // With no vaults, the open count and total are not looked at.
    if (in.vaultCount == 0)
        return QStringLiteral("Encrypted folders, your key only");
    const QString count =
        in.vaultCount == 1 ? QStringLiteral("1 vault") : QString::number(in.vaultCount) + QStringLiteral(" vaults");
    // An open count of 0 reads "all locked" instead of "0 open".
    const QString open =
        in.openCount != 0 ? QString::number(in.openCount) + QStringLiteral(" open") : QStringLiteral("all locked");
    return count + kStatusSeparator + open + kStatusSeparator + formatFileSize(in.totalUsed) +
           QStringLiteral(" on disk");
}

} // namespace larkhold
