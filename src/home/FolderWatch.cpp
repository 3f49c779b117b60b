#include "FolderWatch.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace larkhold {

namespace {

// What changes a folder's entries, and so its modification time: the very changes a look would find.
constexpr std::uint32_t kFolderChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What makes a path lead elsewhere or nowhere: a folder on it renamed, removed, or closed to its owner.
constexpr std::uint32_t kPathChanges = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// After these the watch no longer stands for the folder the path names.
constexpr std::uint32_t kWatchLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

} // namespace

FolderWatch::FolderWatch() {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

FolderWatch::~FolderWatch() {
    for (int fd : {mounts_, inotify_})
        if (fd >= 0)
            ::close(fd);
}

std::optional<FolderWatch::Rest::Clock::time_point> FolderWatch::Rest::until(Clock::time_point now) const {
    if (!resting || now >= read + length)
        return std::nullopt;
    return read + length;
}

bool FolderWatch::Rest::take(bool polled, bool told, Clock::time_point now) {
    if (!polled)
        return false;
    if (now < read + length) {
        if (told)
            pending = resting = true;
        return false;
    }
    const bool taken = told || pending;
    // A word that came while it rested keeps it resting: a busy table is read once a rest. A quiet one is waited on
    // again.
    resting = resting && told;
    pending = false;
    if (taken)
        read = now;
    return taken;
}

std::vector<pollfd> FolderWatch::files() const {
    // Without either word a folder cannot be known quiet: every folder is looked at every few seconds.
    if (!watching())
        return {};
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<pollfd> files;
    if (wordsRest_.waitedOn(now))
        files.push_back({inotify_, POLLIN, 0});
    // The mount table is always readable; a change to it is told as an exceptional condition, once a poll.
    if (mountsRest_.waitedOn(now))
        files.push_back({mounts_, POLLPRI, 0});
    return files;
}

std::optional<std::chrono::steady_clock::time_point> FolderWatch::readAt() const {
    if (!watching())
        return std::nullopt;
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto words = wordsRest_.until(now), mounts = mountsRest_.until(now);
    if (words && mounts)
        return std::min(*words, *mounts);
    return words ? words : mounts;
}

void FolderWatch::readChanges() {
    {
        const std::lock_guard lock(mutex_);
        wordsRest_ = Rest{kWordsRest};
        mountsRest_ = Rest{kMountsRecheck};
    }
    std::vector<pollfd> polled = files();
    if (!polled.empty())
        ::poll(polled.data(), nfds_t(polled.size()), 0);
    readChanges(polled);
}

void FolderWatch::readChanges(const std::vector<pollfd>& polled) {
    const std::lock_guard lock(mutex_);
    const auto take = [&polled](Rest& rest, int fd, short events) {
        const auto file = std::find_if(polled.cbegin(), polled.cend(), [fd](const pollfd& f) { return f.fd == fd; });
        return rest.take(file != polled.cend(), file != polled.cend() && (file->revents & events),
                         std::chrono::steady_clock::now());
    };
    // Other programs may mount several times a second, and a busy folder above (/tmp, a home) tells of its every
    // entry; reading the table costs more than all else a word brings.
    if (take(mountsRest_, mounts_, POLLPRI | POLLERR)) {
        // A mount on a folder's path, or below it, may hide or show what the folder holds: such a folder is looked
        // at again, and keeps its watches only if its look finds the folder watched where it was.
        QSet<QByteArray> table = mountsNow();
        QSet<QByteArray> cameOrWent = table;
        cameOrWent.unite(knownMounts_).subtract(QSet<QByteArray>(table).intersect(knownMounts_));
        const bool known = !knownMounts_.isEmpty() && !table.isEmpty();
        knownMounts_ = std::move(table);
        QStringList points;
        for (const QByteArray& mount : std::as_const(cameOrWent))
            points.append(QFile::decodeName(mount.mid(mount.indexOf(' ') + 1)));
        for (auto it = folders_.cbegin(); it != folders_.cend(); ++it) {
            const bool touched = !known || std::any_of(points.cbegin(), points.cend(), [&](const QString& point) {
                return mountTouches(*it, it.key(), point);
            });
            if (touched)
                changed(it.key(), false);
        }
    }
    if (take(wordsRest_, inotify_, POLLIN)) {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    for (const QString& folder : folders_.keys())
                        changed(folder, true);
                    continue;
                }
                // A copy: a lost watch leaves the table while its folders are told.
                const QList<QString> folders = byWatch_.value(event->wd);
                for (const QString& folder : folders)
                    if (!besideTheWay(folder, event->wd, *event))
                        changed(folder, (event->mask & kWatchLost) != 0);
            }
        }
    }
}

bool FolderWatch::besideTheWay(const QString& folder, int wd, const inotify_event& event) const {
    const auto it = folders_.constFind(folder);
    if (it == folders_.cend() || it->watches.empty() || event.len == 0)
        return false;
    // An entry of a folder above (a busy /tmp or home): each folder on the path has a watch of its own, which tells
    // of its own renaming, removal or permissions without a name.
    if (it->watches.front() != wd)
        return true;
    // The name is padded with zeros to the event's length.
    return !it->next.isEmpty() && QByteArray(event.name) != it->next;
}

QSet<QByteArray> FolderWatch::mountsNow() const {
    // Read from the start in one go: the kernel writes the table out afresh for a read at any other place.
    QByteArray table;
    char buffer[16384];
    const std::lock_guard reading(readingMounts_);
    if (::lseek(mounts_, 0, SEEK_SET) != 0)
        return {};
    for (;;) {
        const ssize_t got = ::read(mounts_, buffer, sizeof buffer);
        if (got < 0)
            return {};
        if (got == 0)
            break;
        table.append(buffer, got);
    }
    QSet<QByteArray> mounts;
    const char* const end = table.constData() + table.size();
    for (const char* line = table.constData(); line < end;) {
        const char* const lineEnd = std::find(line, end, '\n');
        // "id parent major:minor root point options ...": the id tells a mount from another at the same point.
        const char* fields[6] = {line};
        int count = 1;
        for (const char* at = line; at < lineEnd && count < 6; ++at)
            if (*at == ' ')
                fields[count++] = at + 1;
        if (count == 6) {
            QByteArray mount(fields[0], fields[1] - fields[0]);
            // Spaces, tabs, newlines and backslashes in the point come escaped as three octal digits.
            for (const char* at = fields[4]; at < fields[5] - 1; ++at) {
                if (*at == '\\' && at + 3 < fields[5] - 1 + 1) {
                    mount.append(char(QByteArray(at + 1, 3).toInt(nullptr, 8)));
                    at += 3;
                } else {
                    mount.append(*at);
                }
            }
            mounts.insert(mount);
        }
        line = lineEnd + 1;
    }
    return mounts;
}

bool FolderWatch::mountTouches(const Watched& watched, const QString& folder, const QString& point) const {
    const auto within = [](const QString& path, const QString& above) {
        return path == above || above == QLatin1String("/") || path.startsWith(above + QLatin1Char('/'));
    };
    // Over the folder watched or a folder on its path, or anywhere below the folder (over one of its vaults).
    return watched.watches.empty() || within(watched.at, point) || within(point, folder);
}

void FolderWatch::changed(const QString& folder, bool lost) {
    const auto it = folders_.find(folder);
    if (it == folders_.end())
        return;
    it->quiet = false;
    ++it->changes;
    if (lost)
        stopWatching(folder);
}

std::optional<quint64> FolderWatch::before(const QString& folder) {
    const std::lock_guard lock(mutex_);
    const auto it = folders_.constFind(folder);
    if (it == folders_.cend() || it->watches.empty())
        return std::nullopt;
    return it->changes;
}

void FolderWatch::after(const QString& folder, std::optional<quint64> mark, bool asItWas, const Place& nearest) {
    std::unique_lock lock(mutex_);
    auto it = folders_.find(folder);
    if (!asItWas || nearest.path.isEmpty()) {
        if (it != folders_.end())
            it->quiet = false;
        return;
    }
    if (it == folders_.end())
        it = folders_.insert(folder, {});
    const bool same = !it->watches.empty() && it->at == nearest.path && it->device == nearest.device &&
                      it->inode == nearest.inode;
    if (mark && same && it->changes == *mark) {
        it->quiet = true;
        return;
    }
    it->quiet = false;
    if (it->starting || !watching() || same)
        return;
    // The folder came back, or went, or a folder on its path came, or a mount put another folder there: the watch
    // moves to where the look stood.
    if (!it->watches.empty())
        stopWatching(folder);
    // Watched from now on, and found quiet by the next look: a change between this look and the watch would
    // otherwise go untold.
    it->starting = true;
    const quint64 since = it->changes;
    const bool firstWatch = knownMounts_.isEmpty();
    lock.unlock();
    // Looking the path up may take a while; nobody waits for it (the GUI thread asks this watch too). One
    // folder's watches at a time: a watch given back as unused must not be one another folder was just given.
    const std::lock_guard setting(settingWatches_);
    std::vector<int> watches = watch(nearest.path);
    // The table as the watches begin: a later word compares with it, rather than taking its first for a change
    // anywhere.
    QSet<QByteArray> mounts = firstWatch ? mountsNow() : QSet<QByteArray>();
    lock.lock();
    if (knownMounts_.isEmpty())
        knownMounts_ = std::move(mounts);
    it = folders_.find(folder);
    if (it != folders_.end())
        it->starting = false;
    // A folder let go meanwhile, or told lost (a mount): these watches may stand for another folder.
    if (it == folders_.end() || it->changes != since || watches.empty()) {
        for (int wd : watches)
            if (!byWatch_.contains(wd))
                ::inotify_rm_watch(inotify_, wd);
        return;
    }
    for (int wd : watches) {
        QList<QString>& folders = byWatch_[wd];
        if (!folders.contains(folder))
            folders.append(folder);
    }
    it->watches = std::move(watches);
    it->at = nearest.path;
    it->device = nearest.device;
    it->inode = nearest.inode;
    it->next.clear();
    if (nearest.path != folder) {
        const qsizetype from = nearest.path == QLatin1String("/") ? 1 : nearest.path.size() + 1;
        it->next = QFile::encodeName(folder.mid(from).section(QLatin1Char('/'), 0, 0));
    }
}

bool FolderWatch::quiet(const QString& folder) const {
    const std::lock_guard lock(mutex_);
    const auto it = folders_.constFind(folder);
    return it != folders_.cend() && it->quiet;
}

void FolderWatch::keepOnly(const QSet<QString>& folders) {
    const std::lock_guard lock(mutex_);
    for (auto it = folders_.begin(); it != folders_.end();) {
        if (folders.contains(it.key())) {
            ++it;
            continue;
        }
        stopWatching(it.key());
        it = folders_.erase(it);
    }
}

std::vector<int> FolderWatch::watch(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    char real[PATH_MAX];
    if (!::realpath(path.constData(), real) || path != real || path == "/")
        return {};
    std::vector<int> watches;
    QByteArray on = path;
    std::uint32_t mask = kFolderChanges | IN_ONLYDIR | IN_DONT_FOLLOW;
    for (;;) {
        const int wd = ::inotify_add_watch(inotify_, on.constData(), mask | IN_MASK_ADD);
        if (wd < 0) {
            // Out of watches, or the path changed meanwhile: looked at every few seconds as before.
            const std::lock_guard lock(mutex_);
            for (int added : watches)
                if (!byWatch_.contains(added))
                    ::inotify_rm_watch(inotify_, added);
            return {};
        }
        watches.push_back(wd);
        if (on == "/")
            return watches;
        const qsizetype slash = on.lastIndexOf('/');
        on = slash > 0 ? on.left(slash) : QByteArray("/");
        mask = kPathChanges | IN_ONLYDIR;
    }
}

void FolderWatch::stopWatching(const QString& folder) {
    const auto it = folders_.find(folder);
    if (it == folders_.end())
        return;
    for (int wd : std::exchange(it->watches, {})) {
        const auto users = byWatch_.find(wd);
        if (users == byWatch_.end())
            continue;
        users->removeAll(folder);
        if (users->isEmpty()) {
            byWatch_.erase(users);
            // Its own end is told later (IN_IGNORED) and finds nobody.
            ::inotify_rm_watch(inotify_, wd);
        }
    }
}

} // namespace larkhold
