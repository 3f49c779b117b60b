#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <chrono>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/types.h>
#include <vector>

namespace larkhold {

// Tells when a folder of vault files on a local disk may have changed, so that a folder that did not need not be
// looked at every few seconds: an idle list then wakes nothing. The kernel tells (inotify) of entries made, removed
// or renamed in the folder, and of each folder on its path being renamed, removed, unmounted or having its
// permissions changed. A folder that is not there is watched at the nearest folder on its path that is.
//
// A file system mounted over a folder on the path is told by nothing the folders there hear of: the mount table
// tells of it, as of every mount anywhere, which on a busy machine may be several a second. After a change that
// touches a folder's path that folder is looked at once more, and keeps its watches if the folder watched is still
// the same one (device and inode).
//
// Both words are waited on and read as they come. One that comes again within a rest of its last reading (the
// kernel's kWordsRest, the table's kMountsRecheck) is left to the rest's end, and is not waited on meanwhile: a busy
// /tmp above a folder or a busy mount table wakes whoever waits about once a rest, and a quiet machine wakes nobody.
//
// A folder is quiet once a look found it as it was since the watch began, and stops being quiet with the first
// word of a change. Folders reached through a link are not watched (a link changes what a path reaches without a
// word to the folders on it). Thread-safe; adding a watch looks the path up, so call `after` off the GUI thread.
class FolderWatch {
public:
    // As often as the disk service looks at a busy mount table: a disk plugged in while others mount shows its
    // vaults within seconds.
    static constexpr std::chrono::milliseconds kMountsRecheck{10000};
    // As often as the folders were looked at before they were watched: a change is seen no later than it was then.
    static constexpr std::chrono::milliseconds kWordsRest{5000};

    // The folder a look found for a watched folder, and which folder that was.
    struct Place {
        QString path;
        dev_t device = 0;
        ino_t inode = 0;
    };

    FolderWatch();
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // What to poll for a word of change now: none when the kernel gave no watch, and no word that rests.
    std::vector<pollfd> files() const;
    // When the first word that rests stops resting, if one does: a poll of files() is to be read then.
    std::optional<std::chrono::steady_clock::time_point> readAt() const;
    // Takes in what a poll of files() found, the mount table read if it said it changed; never waits.
    void readChanges(const std::vector<pollfd>& polled);
    // Ends both words' rests, polls them without waiting and takes in what came.
    void readChanges();

    // Before a look at the folder: where its watch stood, if it is watched.
    std::optional<quint64> before(const QString& folder);
    // After that look. `asItWas`: the look found the folder on a trusted file system and kept its answer. The
    // folder turns quiet if it was watched since `mark` and no change came since; otherwise it is watched from now.
    // `nearest` is the folder the look found for it: itself, or, while it is not there, the nearest folder on its
    // path that is, which is watched in its stead (an entry made there may be the first step of its return).
    void after(const QString& folder, std::optional<quint64> mark, bool asItWas, const Place& nearest);
    bool quiet(const QString& folder) const;
    // Stops watching every other folder: one no longer looked at would still wake whoever waits for a word.
    void keepOnly(const QSet<QString>& folders);

private:
    struct Watched {
        std::vector<int> watches; // the watched folder's own, then those of the folders on its path
        QString at;               // the folder watched: the folder itself, or the nearest on its path that is there
        QByteArray next;          // below `at` when that is not the folder: the one entry there that leads to it
        dev_t device = 0;         // `at` as its look found it
        ino_t inode = 0;
        quint64 changes = 0;
        bool quiet = false;
        bool starting = false; // its watches are being set, with the lock released
    };
    // The watches for a folder and those on its path, set without the lock held; none if one was refused.
    std::vector<int> watch(const QString& folder);
    void stopWatching(const QString& folder);
    void changed(const QString& folder, bool lost);
    // An entry made, removed or changed that leaves the folder as it was: one of a folder above the one watched, or
    // one of a folder watched in its stead that is not on the way to it.
    bool besideTheWay(const QString& folder, int wd, const inotify_event& event) const;

    bool watching() const { return inotify_ >= 0 && mounts_ >= 0; }
    // Each mount of the table now, by its id and where it is; empty if the table could not be read.
    QSet<QByteArray> mountsNow() const;
    // Whether a mount that came or went at `point` may change what the folder's path leads to.
    bool mountTouches(const Watched& watched, const QString& folder, const QString& point) const;

    int inotify_ = -1;
    int mounts_ = -1;
    mutable std::mutex mutex_;
    mutable std::mutex readingMounts_; // the table is read through one file and its one offset
    std::mutex settingWatches_;
    QHash<QString, Watched> folders_;
    QHash<int, QList<QString>> byWatch_;
    // The mounts as the table last told them: a change elsewhere (other programs mount all the time) is no word.
    QSet<QByteArray> knownMounts_;
    // When a word was last read, and whether it is not waited on until a rest from then has passed.
    struct Rest {
        using Clock = std::chrono::steady_clock;
        std::chrono::milliseconds length;
        Clock::time_point read = Clock::time_point::min();
        bool resting = false;
        bool pending = false; // a word came within the rest; its poll took it, so it is remembered here
        bool waitedOn(Clock::time_point now) const { return !resting || now >= read + length; }
        std::optional<Clock::time_point> until(Clock::time_point now) const;
        // Whether to read the word now, from what a poll found: `polled`, the file was in it; `told`, it had a word.
        bool take(bool polled, bool told, Clock::time_point now);
    };
    Rest wordsRest_{kWordsRest};
    Rest mountsRest_{kMountsRecheck};
};

} // namespace larkhold
