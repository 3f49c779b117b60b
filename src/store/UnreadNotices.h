#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace larkhold {

// What the next window must say about a lock nobody could be asked about (what it left unwritten, where a
// Pocket Vault's edits were kept), as the sentences the user reads, kept beside the vault list until a
// window has shown them: a quit, a crash or the machine going down before the window next shows must not
// take them along. Sentences only; nothing else is written.
class UnreadNotices {
public:
    // Named when it held only what locks left unwritten; a file written then is read as it is.
    static constexpr const char* kFileName = "unread-lock-losses.json";

    explicit UnreadNotices(QString folder);

    QString filePath() const;

    struct Read {
        QStringList sentences;
        // The file is there but could not be read as a whole: nothing of it is used, and the next
        // write replaces it.
        bool damaged = false;
    };
    // A missing file is no sentences and no damage.
    Read read() const;

    // A write of `sentences` in place of what the file holds (the file goes when there are none), to
    // run on a thread of its own; true once it is on the disk. Called on one thread only; a write made
    // later is never undone by one made earlier that runs after it.
    std::function<bool()> writing(QStringList sentences);

private:
    struct Order;
    QString folder_;
    std::shared_ptr<Order> order_;
};

} // namespace larkhold
