#include "PocketDocument.h"

#include "AtomicFile.h"
#include "ByteCount.h"
#include "FileLook.h"
#include "Glossary.h"
#include "PocketPayload.h"
#include "PocketVaultError.h"
#include "SecretText.h"

#include <QFileInfo>
#include <mutex>

namespace larkhold {

namespace {

// The largest file one item may hold, as the import enforces it; shown in the open panel.
constexpr std::int64_t kImportLimitBytes = 5'242'880;

// Held while an add's files become items: one add at a time reads its files in the whole process
// (its host may read a few at once), so that what the imports may take in memory holds for every
// window together. Never freed: a thread stuck on a dead share may hold it while the process ends.
std::mutex& oneImportAtATime() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Each file of the add through the host's fileImport(), which shares nothing between them.
class EachFileImport final : public PocketDocumentHost::ImportRun {
public:
    explicit EachFileImport(PocketDocumentHost::FileImport import) : import_(std::move(import)) {}
    PocketItem item(const QString& path, bool optimizePhotos) override { return import_(path, optimizePhotos); }

private:
    PocketDocumentHost::FileImport import_;
};

} // namespace

std::shared_ptr<PocketDocumentHost::ImportRun> PocketDocumentHost::startImport() const {
    FileImport import = fileImport();
    return import ? std::make_shared<EachFileImport>(std::move(import)) : nullptr;
}

struct PocketDocument::ProgressMailbox {
    std::mutex mutex;
    // Cleared on the document's thread when the add is no longer its own.
    PocketDocument* document = nullptr;
};

PocketDocument::PocketDocument(PocketItems items, std::int64_t capacity, PocketDocumentHost* host, QObject* parent)
    : QObject(parent), items_(std::move(items)), capacity_(capacity), host_(host) {
    if (!items_.empty())
        selection_ = items_.front().id;
}

PocketDocument::~PocketDocument() {
    dropImports();
}

void PocketDocument::endInFlight() {
    inFlight_->stop->store(true);
    if (inFlight_->run)
        inFlight_->run->stop();
    {
        const std::lock_guard lock(inFlight_->mailbox->mutex);
        inFlight_->mailbox->document = nullptr;
    }
    inFlight_.reset();
    setImportProgress(std::nullopt);
}

void PocketDocument::dropImports() {
    auto nothingTaken = [](const ImportRequest& request) {
        request.answer->addResult(Added{QList<std::optional<QUuid>>(request.paths.size(), std::nullopt), {}});
        request.answer->finish();
    };
    // Answered only once nothing of them is left here: an answer's receiver may start another add.
    std::vector<ImportRequest> dropped(std::make_move_iterator(queuedImports_.begin()),
                                       std::make_move_iterator(queuedImports_.end()));
    queuedImports_.clear();
    if (inFlight_) {
        dropped.insert(dropped.begin(), inFlight_->request);
        endInFlight();
    }
    for (const ImportRequest& request : dropped)
        nothingTaken(request);
}

void PocketDocument::cancelImports() {
    dropImports();
}

void PocketDocument::setImportProgress(std::optional<ImportProgress> progress) {
    if (progress == importProgress_)
        return;
    importProgress_ = std::move(progress);
    emit importProgressChanged();
}

const PocketItem* PocketDocument::item(const QUuid& id) const {
    const std::optional<std::size_t> index = indexOf(id);
    return index ? &items_[*index] : nullptr;
}

std::optional<std::size_t> PocketDocument::indexOf(const QUuid& id) const {
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].id == id)
            return i;
    return std::nullopt;
}

void PocketDocument::setSelection(std::optional<QUuid> id) {
    if (id == selection_)
        return;
    selection_ = id;
    emit selectionChanged();
}

void PocketDocument::setNotice(std::optional<QString> notice) {
    if (notice == notice_)
        return;
    notice_ = std::move(notice);
    emit noticeChanged();
}

bool PocketDocument::commit(PocketItems candidate) {
    const std::int64_t needed = PocketPayload::sizeOf(candidate);
    if (capacity_ < needed) {
        setNotice(PocketVaultError::full(needed, capacity_).message());
        return false;
    }
    items_ = std::move(candidate);
    announceChange();
    return true;
}

bool PocketDocument::commitEdit(const std::function<void()>& swapFields) {
    swapFields();
    const std::int64_t needed = PocketPayload::sizeOf(items_);
    if (capacity_ < needed) {
        swapFields();
        setNotice(PocketVaultError::full(needed, capacity_).message());
        return false;
    }
    announceChange();
    return true;
}

void PocketDocument::announceChange() {
    emit itemsChanged();
    // A copy: the owner may drop or replace the callback from inside it.
    if (std::function<void()> onChange = onChange_)
        onChange();
}

QFuture<PocketDocument::Added> PocketDocument::add(const QStringList& paths, bool optimizePhotos) {
    auto answer = std::make_shared<QPromise<Added>>();
    answer->start();
    QFuture<Added> future = answer->future();
    queuedImports_.push_back({paths, optimizePhotos, answer});
    if (!inFlight_)
        startNextImport();
    return future;
}

void PocketDocument::startNextImport() {
    if (queuedImports_.empty())
        return;
    inFlight_ = ImportInFlight{std::make_shared<std::atomic_bool>(false), std::move(queuedImports_.front()),
                               host_ ? host_->startImport() : nullptr, std::make_shared<ProgressMailbox>()};
    queuedImports_.pop_front();
    inFlight_->mailbox->document = this;
    using Files = std::shared_ptr<std::vector<ImportedFile>>;
    lookOffThread<Files>(
        this,
        [run = inFlight_->run, paths = inFlight_->request.paths, optimizePhotos = inFlight_->request.optimizePhotos,
         stop = inFlight_->stop, mailbox = inFlight_->mailbox] {
            auto files = std::make_shared<std::vector<ImportedFile>>();
            if (!run)
                return files;
            // For the whole add: files it reads ahead are read while it waits for one.
            const std::lock_guard lock(oneImportAtATime());
            for (const QString& path : paths) {
                // A lock, a closed window or a cancel wants nothing more read.
                if (stop->load())
                    break;
                if (files->empty())
                    run->expect(paths, optimizePhotos);
                {
                    const std::lock_guard posting(mailbox->mutex);
                    if (PocketDocument* document = mailbox->document) {
                        ImportProgress progress{QFileInfo(path).fileName(), int(files->size()) + 1, int(paths.size())};
                        QMetaObject::invokeMethod(
                            document,
                            [document, stop, progress] {
                                if (document->inFlight_ && document->inFlight_->stop == stop)
                                    document->setImportProgress(progress);
                            },
                            Qt::QueuedConnection);
                    }
                }
                ImportedFile file{path, std::nullopt, QString()};
                try {
                    file.item = run->item(path, optimizePhotos);
                } catch (const std::exception& e) {
                    file.problem = QString::fromUtf8(e.what());
                }
                files->push_back(std::move(file));
            }
            return files;
        },
        [this, stop = inFlight_->stop](const Files& files) {
            // Dropped meanwhile (a wipe, a cancel): what was read goes with `files`, wiped as it is freed.
            if (!inFlight_ || inFlight_->stop != stop)
                return;
            const ImportRequest request = inFlight_->request;
            endInFlight();
            Added added = takeImported(*files);
            // Files the reading did not reach were not taken either.
            while (added.items.size() < request.paths.size())
                added.items.append(std::nullopt);
            request.answer->addResult(std::move(added));
            request.answer->finish();
            startNextImport();
        });
}

PocketDocument::Added PocketDocument::takeImported(const std::vector<ImportedFile>& files) {
    PocketItems working = items_;
    std::int64_t workingSize = PocketPayload::sizeOf(working);
    Added added;
    std::optional<QUuid> lastAdded;

    for (const ImportedFile& file : files) {
        added.items.append(std::nullopt);
        if (!file.item) {
            added.problems.append(file.problem);
            continue;
        }
        // Each file is measured together with the ones taken before it in this same add.
        working.push_back(*file.item);
        const std::int64_t needed = PocketPayload::sizeOf(working);
        if (capacity_ < needed) {
            working.pop_back();
            added.problems.append(QStringLiteral("“%1” doesn’t fit — %2 left.")
                                      .arg(QFileInfo(file.path).fileName(), formatByteCount(capacity_ - workingSize)));
            continue;
        }
        workingSize = needed;
        lastAdded = working.back().id;
        added.items.back() = lastAdded;
    }

    if (working.size() != items_.size() && commit(std::move(working)))
        setSelection(lastAdded);
    else
        added.items.fill(std::nullopt);
    setNotice(added.problems.isEmpty() ? std::nullopt : std::optional<QString>(added.problems.join(QLatin1Char('\n'))));
    return added;
}

void PocketDocument::addNote() {
    PocketItem note = PocketItem::note(QStringLiteral("New Note"), QString(), Date::now());
    const QUuid id = note.id;
    PocketItems candidate = items_;
    candidate.push_back(std::move(note));
    if (commit(std::move(candidate)))
        setSelection(id);
}

void PocketDocument::rename(const QUuid& id, const QString& newName) {
    const std::optional<std::size_t> index = indexOf(id);
    if (!index || items_[*index].name == newName)
        return;
    QString name = newName;
    Date modified = Date::now();
    PocketItem& item = items_[*index];
    commitEdit([&] {
        std::swap(item.name, name);
        std::swap(item.modified, modified);
    });
}

void PocketDocument::setText(const QUuid& id, const QString& text) {
    const std::optional<std::size_t> index = indexOf(id);
    if (!index)
        return;
    // The note's text is a secret like the rest of the item.
    SecureBytes data = secretUtf8(text);
    if (data == items_[*index].data)
        return;
    Date modified = Date::now();
    PocketItem& item = items_[*index];
    commitEdit([&] {
        std::swap(item.data, data);
        std::swap(item.modified, modified);
    });
}

void PocketDocument::deleteItem(const QUuid& id) {
    const std::optional<std::size_t> index = indexOf(id);
    if (!index)
        return;
    PocketItems candidate = items_;
    candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(*index));
    if (!commit(std::move(candidate)))
        return;
    if (items_.empty())
        setSelection(std::nullopt);
    else
        setSelection(items_[std::min(items_.size() - 1, *index)].id);
}

void PocketDocument::wipe() {
    // SecureBytes wipes each item's data as it is freed.
    PocketItems().swap(items_);
    onChange_ = nullptr;
    // Files still being read never join; the thread reading them stops at the next file.
    dropImports();
    emit itemsChanged();
    setSelection(std::nullopt);
}

void PocketDocument::exportItem(const QUuid& id) {
    const PocketItem* found = item(id);
    if (!found || !host_)
        return;
    const QString name = found->name;
    const QString proposed = found->kind == PocketItem::Kind::note ? name + QStringLiteral(".txt") : name;

    const std::optional<QString> target = host_->chooseExportPath(
        proposed,
        QStringLiteral("The exported copy is not encrypted and can leave traces on this %1.").arg(glossary::computer),
        QStringLiteral("Export"));
    if (!target)
        return;
    // Found again: the panel was modal, and the vault may have locked or the item gone meanwhile.
    found = item(id);
    if (!found)
        return;
    try {
        writeFileAtomically(*target, ByteView(found->data), WriteMode::replace);
    } catch (const std::exception& e) {
        setNotice(QStringLiteral("Could not export “%1”: %2").arg(name, QString::fromUtf8(e.what())));
    }
}

void PocketDocument::chooseFiles(bool optimizePhotos) {
    if (!host_)
        return;
    const QStringList paths =
        host_->chooseFilesToAdd(QStringLiteral("Notes (text files), photos (JPEG, PNG, HEIC) and PDFs — up to %1 each")
                                    .arg(formatByteCount(kImportLimitBytes)),
                                QStringLiteral("Add"));
    if (!paths.isEmpty())
        add(paths, optimizePhotos);
}

} // namespace larkhold
