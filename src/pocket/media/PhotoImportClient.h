#pragma once

#include "PocketImport.h"

#include <QProcess>
#include <memory>
#include <mutex>
#include <set>

namespace larkhold {

namespace decoder {
class ServingDecoder;
}

// The decoders of one import, which reads its files one after another on one thread: photos are
// re-encoded by one larkhold-photo-decode kept for all of them (never in the process that holds the
// keys), PDFs checked by larkhold-pdf-render. stop(), from any thread, ends them at once; every file
// of the import from then on counts as unreadable. Another import's decoders go on.
class ImportDecoders {
public:
    ImportDecoders();
    ~ImportDecoders();
    ImportDecoders(const ImportDecoders&) = delete;
    ImportDecoders& operator=(const ImportDecoders&) = delete;

    // Throws PocketImport::Failure, naming `name`; a decoder that does not answer in time, or that
    // stop() ends, makes the file unreadable.
    PocketImport::Reencoded reencode(ByteView bytes, bool optimizePhotos, const QString& name);

    void stop();
    bool stopped() const;

    // While it lives, stop() ends the process too (PdfRenderer::check).
    class Watch {
    public:
        Watch(ImportDecoders* decoders, const QProcess& process);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        ImportDecoders* decoders_;
        int pidfd_;
    };

private:
    enum class Answer { encoded, unreadable, none, late };
    // One request to the decoder kept; throws the failures no other decoder would answer otherwise.
    Answer ask(decoder::ServingDecoder& photos, ByteView bytes, bool optimizePhotos, const QString& name,
               PocketImport::Reencoded& out);
    std::shared_ptr<decoder::ServingDecoder> photoDecoder();
    void dropPhotoDecoder();

    mutable std::mutex mutex_;
    bool stopped_ = false;
    // Process descriptors, not ids: a process that has ended and been reaped meanwhile is never
    // mistaken for another that got its id.
    std::set<int> watched_;
    std::shared_ptr<decoder::ServingDecoder> photos_;
    // How many photos the decoder kept has answered.
    int served_ = 0;
};

} // namespace larkhold
