/*
 * Keeps the vault list and the live state of open vaults (mount points, pocket sessions, busy
 * marks, sizes on disk, full host disks), and publishes every change as Qt signals. The
 * constructor loads the list, taking the read-ahead result when there is one, then the activity
 * log and the unread notices. Once startTimers() has run, auto-lock ticks and periodic size looks
 * follow the open volumes. Mount, session and busy changes pass through announceStateChanges(),
 * which emits vaultStateChanged for each vault that differs. Each coroutine holds a QPointer to
 * the store and stops if the store is destroyed while it waits.
 */
#include "VaultStore.h"

#include "Clock.h"
#include "Defaults.h"
#include "DiskImage.h"
#include "ErrorText.h"
#include "FileLook.h"
#include "OwnerCheck.h"
#include "PeriodicLooks.h"
#include "PocketSession.h"
#include "SecretStore.h"
#include "SettingsKeys.h"
#include "StoreHost.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <sys/inotify.h>
#include <unistd.h>

namespace larkhold {

namespace {

// Becomes null by itself when the store is destroyed, so shared() then returns null.
QPointer<VaultStore> sharedStore;

} // namespace

VaultStore::VaultStore(VaultStoreDeps deps, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), vaultList_(deps_.dataFolder), noticeNote_(deps_.dataFolder) {
    // Every dependency below is dereferenced without a check, so each one must be set.
    Q_ASSERT(deps_.diskImage && deps_.secrets && deps_.ownerCheck && deps_.defaults && deps_.clock && deps_.host);

    // A list that cannot be read starts the store empty; the reader has set the file aside so that
    // the next save cannot overwrite it, and the user is told why the list is empty.
    // The thread reading ahead started with the process and reads a local file, so that waiting for it here
    // is shorter than reading the file would be.
    const VaultListReadAhead ahead =
        deps_.listReadAhead.isValid() ? deps_.listReadAhead.result() : VaultListReadAhead{};
    // A default read-ahead has an empty path, so load() then reads the file itself.
    VaultListLoad loaded = vaultList_.load(&ahead);
    vaults_ = std::move(loaded.vaults);
    // Empty when the list was read or did not exist yet, so no message shows in that case.
    errorMessage_ = loaded.problem;
    activity_ = ActivityLog::load(*deps_.defaults);
    // A note that cannot be read says nothing and is not kept: it would stand in the way of the next one.
    UnreadNotices::Read unread = noticeNote_.read();
    unreadNotices_ = std::move(unread.sentences);
    // The damaged note is replaced by an empty one; the result is not awaited.
    if (unread.damaged)
        lookInThread<bool>(noticeNote_.writing({}));
    // An earlier version's notice joins the others; its setting goes once they are on the disk, and is
    // not told twice if it went there before a crash took the setting's removal.
    if (deps_.defaults->contains(kKeptCopyNoticeKey)) {
        const QString notice = deps_.defaults->stringValue(kKeptCopyNoticeKey);
        // An empty notice, or one already in the note, needs no write, so its setting goes at
        // once.
        if (notice.isEmpty() || unreadNotices_.contains(notice)) {
            deps_.defaults->remove(kKeptCopyNoticeKey);
        } else {
            // When the write fails or misses its deadline, kept is false and the setting stays, so
            // the next start offers the notice again.
            answerTo<bool>(this, keepUnreadNotice(notice), [this](bool kept) {
                if (kept)
                    deps_.defaults->remove(kKeptCopyNoticeKey);
            });
        }
    }

    autoLockTimer_.setInterval(kAutoLockInterval);
    connect(&autoLockTimer_, &QTimer::timeout, this, [this] { autoLockTick(); });
    // Ahead of every other listener, so that the one vault's signal comes before the whole list's.
    for (auto signal :
         {&VaultStore::mountPointsChanged, &VaultStore::pocketSessionsChanged, &VaultStore::busyVaultsChanged})
        connect(this, signal, this, &VaultStore::announceStateChanges);
    // Without startTimers(), sizeLooks_ stays null; followOpenVolumes() dereferences it, which is
    // why it is connected only inside startTimers().
    if (deps_.startTimers)
        startTimers();
}

VaultStore::~VaultStore() {
    // The notifier goes before its descriptor is closed, so it never watches a closed descriptor.
    delete hostDiskNotifier_;
    if (hostDiskWatch_ >= 0)
        ::close(hostDiskWatch_);
}

VaultStore* VaultStore::shared() {
    return sharedStore.data();
}

void VaultStore::setShared(VaultStore* store) {
    sharedStore = store;
}

void VaultStore::startTimers() {
    autoLockTimer_.start();
    // Measures volumeUse for each open volume every kSizeInterval, each look bounded by the
    // file-look deadline, and hands the results to takeVolumeSizes().
    sizeLooks_ = std::make_unique<PeriodicLooks<QString, std::optional<qint64>>>(
        &volumeUse, kSizeInterval, deps_.fileLookDeadline,
        [this](const QHash<QUuid, std::optional<qint64>>& sizes) { takeVolumeSizes(sizes); },
        // A volume that does not answer keeps the size last measured.
        [](const QUuid&) {});
    connect(this, &VaultStore::mountPointsChanged, this, &VaultStore::followOpenVolumes);
    followOpenVolumes();
}

std::chrono::milliseconds VaultStore::sizeInterval() const {
    return sizeLooks_ ? sizeLooks_->period() : std::chrono::milliseconds(0);
}

// Every mount change replaces the whole set of subjects with the current mount points, keyed by
// vault id.
void VaultStore::followOpenVolumes() {
    QHash<QUuid, QString> volumes;
    for (auto it = mountPoints_.cbegin(); it != mountPoints_.cend(); ++it)
        volumes.insert(it.key(), it.value());
    sizeLooks_->setSubjects(std::move(volumes));
}

// Results for vaults no longer mounted are dropped. A nullopt size means the volume could not be
// measured, so the vault's file is measured instead; for example {A: 1200, B: nullopt} sets A to
// 1200 and starts a separate measure for B.
void VaultStore::takeVolumeSizes(const QHash<QUuid, std::optional<qint64>>& sizes) {
    QHash<QUuid, qint64> measured;
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        if (!mountPoints_.contains(it.key()))
            continue;
        if (it.value()) {
            measured.insert(it.key(), *it.value());
        } else if (const Vault* vault = findVault(it.key())) {
            measureLeftBehind(*vault);
        }
    }
    setSizesOnDisk(measured);
}

// The vault is taken by value because the coroutine outlives the caller's reference.
QCoro::Task<> VaultStore::measureLeftBehind(Vault vault) {
    // The folder is no longer the volume (or cannot be looked at): what the vault's file takes, as when locked.
    const QPointer<VaultStore> self(this);
    auto measuring = measure({vault});
    const QHash<QUuid, qint64> sizes = co_await measuring;
    // The measure may finish after the vault was locked; its size is then not applied.
    if (self && isUnlocked(vault.id))
        setSizesOnDisk(sizes);
}

QString VaultStore::storePath() const {
    return vaultList_.filePath();
}

Date VaultStore::now() const {
    return deps_.clock->now();
}

// ---- published state ----

PocketSession* VaultStore::pocketSession(const QUuid& id) const {
    const auto it = pocketSessions_.constFind(id);
    return it == pocketSessions_.cend() ? nullptr : it->get();
}

void VaultStore::setErrorMessage(const QString& message) {
    // QString's == treats null and empty as equal, so the null check makes a switch between them
    // count as a change.
    if (message == errorMessage_ && message.isNull() == errorMessage_.isNull())
        return;
    errorMessage_ = message;
    emit errorMessageChanged();
}

// Folds every unread notice into the error message, after any message already shown, separated by
// blank lines, and then empties the note on disk.
void VaultStore::showUnreadNotices() {
    if (unreadNotices_.isEmpty())
        return;
    if (!errorMessage_.isEmpty())
        unreadNotices_.prepend(errorMessage_);
    setErrorMessage(unreadNotices_.join(QStringLiteral("\n\n")));
    unreadNotices_.clear();
    lookInThread<bool>(noticeNote_.writing({}));
}

QFuture<bool> VaultStore::keepUnreadNotice(const QString& sentence) {
    // The in-memory list grows first, so the note written holds every unread notice, including
    // this one.
    unreadNotices_.append(sentence);
    // Yields false when the write misses noticeNoteDeadline.
    return lookInThread<bool>(noticeNote_.writing(unreadNotices_), deps_.noticeNoteDeadline, false);
}

void VaultStore::setPasswordPromptVault(std::optional<Vault> vault) {
    if (vault == passwordPromptVault_)
        return;
    passwordPromptVault_ = std::move(vault);
    emit passwordPromptVaultChanged();
}

void VaultStore::setNewVaultRequested(bool requested) {
    if (requested == newVaultRequested_)
        return;
    newVaultRequested_ = requested;
    emit newVaultRequestedChanged();
}

// Only listed, unlocked vaults get a time; auto-lock skips any vault that has none.
void VaultStore::markUsed(const QUuid& id) {
    if (findVault(id) && isUnlocked(id))
        unlockedAt_[id] = now();
}

bool VaultStore::isUnlocked(const QUuid& id) const {
    return mountPoints_.contains(id) || pocketSessions_.contains(id);
}

void VaultStore::setMountPoint(const QUuid& id, const QString& mountPoint) {
    const auto it = mountPoints_.constFind(id);
    if (it != mountPoints_.cend() && *it == mountPoint)
        return;
    mountPoints_.insert(id, mountPoint);
    // Counts every mount change per vault, including removals.
    ++mountChanges_[id];
    emit mountPointsChanged();
    // The returned task is not awaited; the full-disk state follows when the look ends.
    lookAtHostDisks();
}

QString VaultStore::fullHostDiskText(const Vault& vault) const {
    if (!onFullHostDisk_.contains(vault.id))
        return {};
    return QStringLiteral("The disk that holds “%1” is full — make room on it, or what you save in “%1” may be lost.")
        .arg(vault.name);
}

// Reads the non-blocking inotify descriptor until read() returns nothing more. Each event is a
// header followed by event->len name bytes. IN_IGNORED means the kernel dropped the watch, so the
// flag is cleared and the next look sets it again.
void VaultStore::hostDisksChanged() {
    // Drained without waiting; a watch the kernel dropped (its folder removed) is set again at the next look.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(hostDiskWatch_, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_IGNORED)
                hostDiskWatched_ = false;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    lookAtHostDisks();
}

QCoro::Task<> VaultStore::lookAtHostDisks() {
    const QPointer<VaultStore> self(this);
    // The descriptor is made on first use; if inotify_init1 fails it stays negative and looks pass
    // -1, asking for no watch.
    if (hostDiskWatch_ < 0) {
        hostDiskWatch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (hostDiskWatch_ >= 0) {
            hostDiskNotifier_ = new QSocketNotifier(hostDiskWatch_, QSocketNotifier::Read, this);
            connect(hostDiskNotifier_, &QSocketNotifier::activated, this, &VaultStore::hostDisksChanged);
        }
    }
    const bool watch = !hostDiskWatched_ && hostDiskWatch_ >= 0;
    // Set before the await, so that a second look started meanwhile does not add the watch again.
    if (watch)
        hostDiskWatched_ = true; // one look sets it; a failed one clears it again
    bool watched = false;
    auto looking = diskImage().mountPointsOnFullDisks(watch ? hostDiskWatch_ : -1, &watched);
    const QSet<QString> full = co_await looking;
    if (!self)
        co_return;
    // The look could not set the watch, so the next look tries again.
    if (watch && !watched)
        hostDiskWatched_ = false;
    QSet<QUuid> now;
    for (auto it = mountPoints_.cbegin(); it != mountPoints_.cend(); ++it)
        if (full.contains(*it))
            now.insert(it.key());
    if (now == onFullHostDisk_)
        co_return;
    // Signals go to every vault in the old or the new set.
    QSet<QUuid> changed = now;
    changed.unite(onFullHostDisk_);
    onFullHostDisk_ = now;
    for (const QUuid& id : std::as_const(changed))
        emit vaultStateChanged(id);
}

void VaultStore::removeMountPoint(const QUuid& id) {
    // A vault that was not mounted changes nothing and emits nothing.
    if (mountPoints_.remove(id) == 0)
        return;
    ++mountChanges_[id];
    // No own signal is needed: mountPointsChanged reaches announceStateChanges(), which emits for
    // this vault.
    onFullHostDisk_.remove(id);
    emit mountPointsChanged();
}

void VaultStore::setSizeOnDisk(const QUuid& id, qint64 bytes) {
    setSizesOnDisk({{id, bytes}});
}

// Stores only sizes that differ from the known ones, emits vaultStateChanged for each of those,
// then sizesOnDiskChanged once; nothing is emitted when nothing changed.
void VaultStore::setSizesOnDisk(const QHash<QUuid, qint64>& sizes) {
    QList<QUuid> changed;
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        const auto known = sizesOnDisk_.constFind(it.key());
        if (known != sizesOnDisk_.cend() && *known == it.value())
            continue;
        sizesOnDisk_.insert(it.key(), it.value());
        changed.append(it.key());
    }
    if (changed.isEmpty())
        return;
    for (const QUuid& id : std::as_const(changed))
        emit vaultStateChanged(id);
    emit sizesOnDiskChanged();
}

// Compares mount points, sessions and busy vaults with what was last announced and emits for each
// vault in any difference. For example, announced {A: /m/a} and now {A: /m/b, B: /m/c} emits for A
// and B.
void VaultStore::announceStateChanges() {
    QSet<QUuid> differing;
    for (auto it = mountPoints_.cbegin(); it != mountPoints_.cend(); ++it)
        if (announcedMounts_.value(it.key()) != it.value() || !announcedMounts_.contains(it.key()))
            differing.insert(it.key());
    for (auto it = announcedMounts_.cbegin(); it != announcedMounts_.cend(); ++it)
        if (!mountPoints_.contains(it.key()))
            differing.insert(it.key());
    QSet<QUuid> sessions;
    for (auto it = pocketSessions_.cbegin(); it != pocketSessions_.cend(); ++it)
        sessions.insert(it.key());
    differing += (sessions - announcedSessions_) + (announcedSessions_ - sessions);
    differing += (busyVaults_ - announcedBusy_) + (announcedBusy_ - busyVaults_);
    announcedMounts_ = mountPoints_;
    announcedSessions_ = std::move(sessions);
    announcedBusy_ = busyVaults_;
    for (const QUuid& id : std::as_const(differing))
        emit vaultStateChanged(id);
}

void VaultStore::removePocketSession(const QUuid& id, const PocketSession* session) {
    const auto it = pocketSessions_.find(id);
    // A session that is no longer the one stored for this id removes nothing, so an ended old
    // session cannot drop a newer one.
    if (it == pocketSessions_.end() || it->get() != session)
        return;
    pocketSessions_.erase(it);
    emit pocketSessionsChanged();
}

// ---- the vault list and the activity log ----

const Vault* VaultStore::findVault(const QUuid& id) const {
    for (const Vault& vault : vaults_)
        if (vault.id == id)
            return &vault;
    return nullptr;
}

std::optional<Vault> VaultStore::vault(const QUuid& id) const {
    const Vault* found = findVault(id);
    return found ? std::optional<Vault>(*found) : std::nullopt;
}

// A failed save keeps the in-memory list as changed and only shows the message.
bool VaultStore::save() {
    const std::optional<QString> problem = vaultList_.save(vaults_);
    if (problem)
        setErrorMessage(*problem);
    return !problem;
}

void VaultStore::setVaults(QList<Vault> vaults) {
    vaults_ = std::move(vaults);
    emit vaultsChanged();
    save();
}

void VaultStore::appendVault(const Vault& vault) {
    vaults_.append(vault);
    emit vaultsChanged();
    save();
}

bool VaultStore::removeVault(const QUuid& id) {
    for (qsizetype i = 0; i < vaults_.size(); ++i) {
        if (vaults_[i].id != id)
            continue;
        vaults_.removeAt(i);
        emit vaultsChanged();
        save();
        return true;
    }
    return false;
}

// Only the first vault with this id is changed.
bool VaultStore::modifyVault(const QUuid& id, const std::function<void(Vault&)>& change) {
    for (Vault& vault : vaults_) {
        if (vault.id != id)
            continue;
        change(vault);
        emit vaultsChanged();
        save();
        return true;
    }
    return false;
}

void VaultStore::recordActivity(const QString& text) {
    ActivityLog::append(*deps_.defaults, activity_, ActivityEvent::make(text, now()));
    emit activityChanged();
}

// ---- busy marks ----

VaultStore::BusyMark::BusyMark(VaultStore& store, const QUuid& id) : store_(&store), id_(id) {
    // Marks are counted per vault; only the first mark adds the vault to busyVaults_ and signals.
    if (++store.busyCounts_[id] == 1) {
        store.busyVaults_.insert(id);
        emit store.busyVaultsChanged();
    }
}

VaultStore::BusyMark::~BusyMark() {
    if (!store_)
        return;
    VaultStore& store = *store_;
    const auto it = store.busyCounts_.find(id_);
    if (it == store.busyCounts_.end())
        return;
    // Only the last mark for a vault removes it and signals.
    if (--*it > 0)
        return;
    store.busyCounts_.erase(it);
    store.busyVaults_.remove(id_);
    emit store.busyVaultsChanged();
}

VaultStore::VolumeWriter::VolumeWriter(VaultStore& store, const QUuid& id)
    : store_(&store), id_(id), stop_(std::make_shared<std::atomic_bool>(store.locking_.contains(id))) {
    store.volumeWriters_[id].append(stop_);
}

VaultStore::VolumeWriter::~VolumeWriter() {
    if (!store_)
        return;
    VaultStore& store = *store_;
    const auto it = store.volumeWriters_.find(id_);
    if (it != store.volumeWriters_.end()) {
        it->removeAll(stop_);
        if (it->isEmpty())
            store.volumeWriters_.erase(it);
    }
    // Emitted for every writer that ends, even when others remain for the vault.
    emit store.volumeWriterEnded(id_);
}

// ---- auto-lock ----

QCoro::Task<> VaultStore::autoLockTick() {
    if (!defaults().boolValue(SettingsKeys::autoLockEnabled))
        co_return;
    // At least one minute; with 15 minutes the cutoff is now minus 900 seconds, and an open vault
    // last used before that is locked.
    const qint64 minutes = std::max<qint64>(1, defaults().intValue(SettingsKeys::autoLockMinutes));
    const Date cutoff = now().addingSeconds(-60.0 * static_cast<double>(minutes));

    // Open vaults: the listed ones in list order, then those the list no longer holds (forgotten while
    // their unlock ran), so that nothing open is out of reach of auto-lock. A tick with nothing open
    // costs nothing, however long the list.
    if (mountPoints_.isEmpty() && pocketSessions_.isEmpty())
        co_return;
    QList<Vault> candidates;
    QSet<QUuid> listed;
    for (const Vault& vault : std::as_const(vaults_)) {
        if (!isUnlocked(vault.id))
            continue;
        candidates.append(vault);
        listed.insert(vault.id);
    }
    QList<QUuid> open = mountPoints_.keys();
    open += pocketSessions_.keys();
    // A vault that is open but not listed gets a record from standInRecord(), so auto-lock still
    // reaches it.
    for (const QUuid& id : std::as_const(open))
        if (!listed.contains(id))
            candidates.append(standInRecord(id));

    const QPointer<VaultStore> self(this);
    for (const Vault& vault : std::as_const(candidates)) {
        // Read afresh for every vault: an earlier lock in this pass may have taken a while.
        if (!isUnlocked(vault.id) || isBusy(vault.id))
            continue;
        const auto used = unlockedAt_.constFind(vault.id);
        if (used == unlockedAt_.cend())
            continue;
        if (*used < cutoff) {
            // Locks run one after another; each is awaited before the next vault is looked at.
            auto locking = lock(vault, true, LockReason::automatic);
            co_await locking;
            if (!self)
                co_return;
        }
    }
}

// ---- helpers ----

QCoro::Task<VaultStore::FileAnswer> VaultStore::lookAtFile(QString path) const {
    // Runs in a thread bounded by the file-look deadline. A missing file on a present volume means
    // missing; a missing volume means diskGone; a missed deadline gives notResponding.
    auto looking = lookInThread<FileAnswer>(
        [path] {
            if (QFileInfo::exists(path))
                return FileAnswer::present;
            return Vault::volumeIsPresent(path) ? FileAnswer::missing : FileAnswer::diskGone;
        },
        deps_.fileLookDeadline, FileAnswer::notResponding);
    co_return co_await looking;
}

QCoro::Task<std::optional<qint64>> VaultStore::sizeOnDiskInTime(QString path) const {
    // Gives nullopt when the measure misses the deadline.
    auto measuring = answerInTime<std::optional<qint64>>(diskImage().sizeOnDisk(path), deps_.fileLookDeadline,
                                                         std::nullopt);
    co_return co_await measuring;
}

// Returns false only when the file is present; true means the caller should stop, because the user
// was shown a relocation or waiting prompt, an error message, or the store is gone.
QCoro::Task<bool> VaultStore::presentIfMissing(Vault vault) {
    const QPointer<VaultStore> self(this);
    auto looking = lookAtFile(vault.bundlePath);
    const FileAnswer answer = co_await looking;
    if (!self)
        co_return true;
    switch (answer) {
    case FileAnswer::present:
        co_return false;
    case FileAnswer::missing:
        host().presentRelocated(vault);
        break;
    case FileAnswer::diskGone:
        host().presentWaiting(vault);
        break;
    case FileAnswer::notResponding:
        setErrorMessage(notRespondingMessage(vault.name, QStringLiteral("unlock again")));
        break;
    }
    co_return true;
}

QString VaultStore::notRespondingMessage(const QString& name, const QString& then) {
    return QStringLiteral("The disk that holds “%1” is not responding. Check the drive or the network share, then %2.")
        .arg(name, then);
}

// The same text goes to the error message and into the outcome.
StoreOutcome VaultStore::reportFailure(const QString& text) {
    setErrorMessage(text);
    return StoreOutcome::failure(text);
}

// Turns a std::exception from the operation into its description; nullopt means it finished
// without one.
QCoro::Task<std::optional<QString>> VaultStore::failureOf(QCoro::Task<> operation) {
    try {
        co_await operation;
    } catch (const std::exception& e) {
        co_return describeError(e);
    }
    co_return std::nullopt;
}

// The bool result is discarded; only an exception counts as failure.
QCoro::Task<std::optional<QString>> VaultStore::failureOf(QCoro::Task<bool> operation) {
    try {
        co_await operation;
    } catch (const std::exception& e) {
        co_return describeError(e);
    }
    co_return std::nullopt;
}

} // namespace larkhold
