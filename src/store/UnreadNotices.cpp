/*
 * Keeps user-facing sentences in a small JSON array file. read() takes the file whole or marks it
 * damaged. writing() numbers each request on the calling thread and returns a job for another
 * thread. The jobs share one Order behind a mutex, so one numbered earlier that runs after a later
 * one writes nothing. With no sentences the file is removed and its folder synced; otherwise it is
 * written atomically.
 */
#include "UnreadNotices.h"

#include "AtomicFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace larkhold {

namespace {

// A handful of sentences; anything larger was not written by us.
constexpr qint64 kLargestFile = 256 * 1024;

// The removal outlives a crash, so that what was read is not said again.
bool removeDurably(const QString& folder, const QString& path) {
    // A file that is already gone counts as removed, and the folder is still synced.
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        return false;
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // Syncing the folder makes the removal itself durable, not just the file's contents.
    const bool synced = ::fsync(dir) == 0;
    ::close(dir);
    return synced;
}

} // namespace

struct UnreadNotices::Order {
    std::mutex writing;
    quint64 asked = 0; // on the asking thread only
    quint64 done = 0;  // under `writing`
};

UnreadNotices::UnreadNotices(QString folder) : folder_(std::move(folder)), order_(std::make_shared<Order>()) {}

QString UnreadNotices::filePath() const {
    return folder_ + u'/' + QString::fromLatin1(kFileName);
}

UnreadNotices::Read UnreadNotices::read() const {
    QFile file(filePath());
    if (!file.exists())
        return {};
    // A file that exists but fails any check below yields no sentences and is flagged damaged.
    Read damaged{{}, true};
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestFile)
        return damaged;
    const QByteArray data = file.read(kLargestFile + 1);
    if (file.error() != QFileDevice::NoError)
        return damaged;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return damaged;
    Read read;
    for (const QJsonValue& value : doc.array()) {
        // One non-string or empty entry rejects the whole file.
        if (!value.isString() || value.toString().isEmpty())
            return damaged;
        read.sentences.append(value.toString());
    }
    return read;
}

std::function<bool()> UnreadNotices::writing(QStringList sentences) {
    // Turns follow call order because writing() runs on one thread only, so `asked` needs no lock.
    const quint64 turn = ++order_->asked;
    return [order = order_, turn, folder = folder_, path = filePath(), sentences = std::move(sentences)] {
        std::lock_guard held(order->writing);
        // A later write is on the disk already: this one's sentences are out of date.
        if (turn < order->done)
            return true;
        // Example: if turn 2 runs first, done becomes 2, and turn 1 then skips its write and still
        // reports true.
        order->done = turn;
        if (sentences.isEmpty())
            return removeDurably(folder, path);
        const QByteArray data = QJsonDocument(QJsonArray::fromStringList(sentences)).toJson(QJsonDocument::Indented);
        try {
            writeFileAtomically(path, ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                               static_cast<std::size_t>(data.size())));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
}

} // namespace larkhold
