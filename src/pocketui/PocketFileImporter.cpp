/*
 * Gives the document host its import functions. fileImport() imports one file with decoders of its
 * own. startImport() returns a run that reads an announced list of files ahead, in order, and
 * falls back to its own shared decoders for any other path. The choosers return no path and no
 * files.
 */
#include "PocketFileImporter.h"

#include "ImportAhead.h"
#include "PhotoImportClient.h"
#include "PocketImport.h"

#include <mutex>

namespace larkhold {

namespace {

// The add's files are read ahead, a few at once (ImportAhead.h), and taken in their order.
class DecodingRun final : public PocketDocumentHost::ImportRun {
public:
    void expect(const QStringList& paths, bool optimizePhotos) override {
        const std::lock_guard lock(mutex_);
        // A second announcement, or one after stop(), is ignored.
        if (stopped_ || ahead_)
            return;
        ahead_ = std::make_shared<ImportAhead>(paths, optimizePhotos);
        expected_ = paths;
    }
    PocketItem item(const QString& path, bool optimizePhotos) override {
        std::shared_ptr<ImportAhead> ahead;
        {
            const std::lock_guard lock(mutex_);
            // Only the next announced path, in order, is taken from the read-ahead. Any other
            // path, or one after all announced paths are taken, is imported directly.
            if (ahead_ && taken_ < expected_.size() && expected_.at(taken_) == path) {
                ++taken_;
                // The shared pointer is copied so that next() runs outside the lock.
                ahead = ahead_;
            }
        }
        return ahead ? ahead->next() : PocketImport::item(path, optimizePhotos, decoders_);
    }
    void stop() override {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        if (ahead_)
            ahead_->stop();
        decoders_.stop();
    }

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::shared_ptr<ImportAhead> ahead_;
    QStringList expected_;
    qsizetype taken_ = 0;
    ImportDecoders decoders_;
};

} // namespace

PocketDocumentHost::FileImport PocketFileImporter::fileImport() const {
    return [](const QString& path, bool optimizePhotos) { return PocketImport::item(path, optimizePhotos); };
}

std::shared_ptr<PocketDocumentHost::ImportRun> PocketFileImporter::startImport() const {
    return std::make_shared<DecodingRun>();
}

std::optional<QString> PocketFileImporter::chooseExportPath(const QString&, const QString&, const QString&) {
    return std::nullopt;
}

QStringList PocketFileImporter::chooseFilesToAdd(const QString&, const QString&) {
    return {};
}

} // namespace larkhold
