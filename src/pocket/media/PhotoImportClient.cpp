/*
 * Re-encodes an import's photos in one kept larkhold-photo-decode process and lets stop() end
 * every helper process of the import from any thread. reencode() gets the kept decoder from
 * photoDecoder(), has ask() write one "import" request with the photo's bytes, and parses the one
 * answer line. photoDecoder() and dropPhotoDecoder() create and release that decoder under mutex_,
 * and served_ counts its answers so that a failure can be retried once on a fresh decoder. Watch
 * keeps a process's pidfd in watched_ for its lifetime so that stop() can kill it. Once stop()
 * sets stopped_, it stays set: photoDecoder() returns null and each new Watch kills its process at
 * once.
 */
#include "PhotoImportClient.h"

#include "DecoderProcess.h"
#include "PhotoDecodeProtocol.h"

#include <QDeadlineTimer>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace larkhold {

namespace {

// The largest photo taken, decoded, scaled and written anew on a slow, loaded machine.
constexpr std::chrono::milliseconds kReencodeDeadline{120000};

} // namespace

ImportDecoders::ImportDecoders() = default;

ImportDecoders::~ImportDecoders() {
    dropPhotoDecoder();
}

void ImportDecoders::stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    // The kill goes out under the lock, so no Watch can close its descriptor between the lookup
    // and the signal.
    for (const int pidfd : watched_)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    if (photos_)
        photos_->end();
}

bool ImportDecoders::stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
}

ImportDecoders::Watch::Watch(ImportDecoders* decoders, const QProcess& process)
    : decoders_(decoders),
      pidfd_(process.processId() > 0 ? int(::syscall(SYS_pidfd_open, pid_t(process.processId()), 0)) : -1) {
    if (pidfd_ < 0 || !decoders_)
        return;
    const std::lock_guard lock(decoders_->mutex_);
    // Stopped before the process could be watched: it goes at once as well.
    if (decoders_->stopped_)
        ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    // Inserted even after the kill, so the destructor's erase always finds it.
    decoders_->watched_.insert(pidfd_);
}

ImportDecoders::Watch::~Watch() {
    if (pidfd_ < 0)
        return;
    if (decoders_) {
        const std::lock_guard lock(decoders_->mutex_);
        decoders_->watched_.erase(pidfd_);
    }
    ::close(pidfd_);
}

std::shared_ptr<decoder::ServingDecoder> ImportDecoders::photoDecoder() {
    const std::lock_guard lock(mutex_);
    if (stopped_)
        return nullptr;
    // A new decoder starts with served_ at zero, which is what makes reencode() treat it as fresh.
    if (!photos_) {
        photos_ = std::make_shared<decoder::ServingDecoder>("larkhold-photo-decode", photodecode::kServeOption,
                                                            photodecode::limits());
        served_ = 0;
    }
    // A decoder that failed to start is left in photos_; reencode() drops it before throwing.
    return photos_->started() ? photos_ : nullptr;
}

void ImportDecoders::dropPhotoDecoder() {
    std::shared_ptr<decoder::ServingDecoder> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped = std::move(photos_);
        photos_.reset();
    }
    // Ended and reaped outside the lock, which stop() may be waiting for.
    dropped.reset();
}

ImportDecoders::Answer ImportDecoders::ask(decoder::ServingDecoder& photos, ByteView bytes, bool optimizePhotos,
                                           const QString& name, PocketImport::Reencoded& out) {
    using Failure = PocketImport::Failure;
    // One deadline for the whole exchange: sending, the answer line and the encoded bytes all
    // share the 120 s.
    const QDeadlineTimer until(kReencodeDeadline);
    // late when the time ran out, none when the pipe failed or closed before that.
    const auto noAnswer = [&until] { return until.hasExpired() ? Answer::late : Answer::none; };
    const QByteArray request = QByteArrayLiteral("import ") + (optimizePhotos ? '1' : '0') + ' ' +
                               QByteArray::number(qulonglong(bytes.size())) + '\n';
    QByteArray line;
    if (!photos.send(request.constData(), std::size_t(request.size()), until) ||
        !photos.send(reinterpret_cast<const char*>(bytes.data()), bytes.size(), until) ||
        !photos.readLine(line, 64, until))
        return noAnswer();
    if (decoder::saysUnconfined(line))
        throw Failure::unconfined(name);
    if (line == "unreadable")
        return Answer::unreadable;
    const QList<QByteArray> words = line.split(' ');
    bool counted = false;
    const qint64 count = words.value(1).toLongLong(&counted);
    // Thrown rather than retried: a fresh decoder would find the same photo too large.
    if (words.size() == 2 && words[0] == "toolarge" && counted)
        throw Failure::tooLarge(name, count, Failure::Content::photo);
    // Any malformed answer counts as none, so the decoder is dropped. The count is bounded by
    // kLimitBytes before anything is allocated.
    if (words.size() != 3 || words[0] != "encoded" || !counted || count < 0 || count > PocketImport::kLimitBytes ||
        !(words[2] == ".jpg" || words[2] == ".png" || words[2] == ".heic"))
        return Answer::none;
    out.data = SecureBytes(std::size_t(count));
    if (!photos.read(reinterpret_cast<char*>(out.data.data()), out.data.size(), until))
        return noAnswer();
    out.extension = QString::fromLatin1(words[2]);
    return Answer::encoded;
}

PocketImport::Reencoded ImportDecoders::reencode(ByteView bytes, bool optimizePhotos, const QString& name) {
    using Failure = PocketImport::Failure;
    // The same bound the decoder's serve() enforces on COUNT; nothing outside it is sent.
    if (bytes.empty() || std::int64_t(bytes.size()) > photodecode::kMaxPhotoBytes)
        throw Failure::unreadable(name);
    for (;;) {
        const std::shared_ptr<decoder::ServingDecoder> photos = photoDecoder();
        if (!photos) {
            dropPhotoDecoder();
            throw Failure::unreadable(name);
        }
        const bool fresh = served_ == 0;
        PocketImport::Reencoded out;
        Answer answer = Answer::none;
        try {
            answer = ask(*photos, bytes, optimizePhotos, name, out);
        } catch (const Failure&) {
            // The decoder did answer, so it still counts as having served.
            ++served_;
            throw;
        }
        if (answer == Answer::encoded) {
            ++served_;
            return out;
        }
        // A decoder that had served earlier photos shares its processor time and memory caps with
        // them: one that ran out of either gives no answer, or finds the photo unreadable. The photo
        // is tried once more on a fresh decoder, which has what a decoder for this photo alone has.
        if (answer == Answer::unreadable && fresh) {
            ++served_;
            throw Failure::unreadable(name);
        }
        dropPhotoDecoder();
        // Example: a decoder that has served three photos gives no answer in time but not late. It
        // is dropped, the loop starts a new one with served_ at 0, and a second failure there
        // throws. A late answer is never retried.
        if (fresh || answer == Answer::late || stopped())
            throw Failure::unreadable(name);
    }
}

} // namespace larkhold
