#pragma once

#include "PocketItem.h"

#include <QStringList>
#include <memory>

namespace larkhold {

// The files of one add, read and decoded a few at once, each lane with decoders of its own
// (PhotoImportClient.h), and taken in their order: most of an import's time is the decoding of
// photos, which one processor does one photo at a time. At most as many files as there are lanes are
// read ahead of the one taken, so that memory stays that of a few photos.
class ImportAhead {
public:
    ImportAhead(QStringList paths, bool optimizePhotos);
    // Stops the lanes.
    ~ImportAhead();
    ImportAhead(const ImportAhead&) = delete;
    ImportAhead& operator=(const ImportAhead&) = delete;

    // The next file's item, as PocketImport::item() would make it; throws what that throws. Waits
    // for the file if it is not read yet. The files are taken once each, in order.
    PocketItem next();
    // From any thread: ends every lane's decoders at once; every file not yet taken then counts as
    // unreadable.
    void stop();

    // The lanes a machine of this many processors gets.
    static int lanesFor(unsigned processors);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace larkhold
