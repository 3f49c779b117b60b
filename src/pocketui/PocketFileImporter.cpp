#include "PocketFileImporter.h"

#include "PhotoImportClient.h"
#include "PocketImport.h"

namespace larkhold {

namespace {

class DecodingRun final : public PocketDocumentHost::ImportRun {
public:
    PocketItem item(const QString& path, bool optimizePhotos) override {
        return PocketImport::item(path, optimizePhotos, decoders_);
    }
    void stop() override { decoders_.stop(); }

private:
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
