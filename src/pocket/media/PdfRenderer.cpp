/*
 * Draws a PDF's pages through a separate helper process that decoder_ runs and watches. load()
 * hands the bytes over as a memory file and starts the helper. read() then parses its first
 * answer, which is "ready" with the page sizes, a sign that the helper ran unconfined, or anything
 * else as a failure. After that it parses one "image" answer at a time. request() fills queue_,
 * and sendNext() sends one "page" line only when nothing is being drawn, so each answer can be
 * matched against drawing_ and drawingSize_. check() is a separate blocking one-shot that only
 * classifies the first answer before a deadline.
 */
#include "PdfRenderer.h"

#include "DecoderProcess.h"
#include "PhotoImportClient.h"
#include "PdfRenderProtocol.h"

#include <QDeadlineTimer>
#include <cstring>

namespace larkhold {

namespace {

// The most pages a document's first answer may list.
constexpr int kMaxPages = 100000;

confinement::Limits limitsForTesting{};
std::chrono::milliseconds importCheckDeadlineForTesting{0};

// A zero addressSpaceBytes marks the test limits as unset, so the helper gets pdfrender::kLimits.
confinement::Limits limits() {
    return limitsForTesting.addressSpaceBytes ? limitsForTesting : pdfrender::kLimits;
}

int memoryFileOf(ByteView bytes) {
    return decoder::memoryFileOf(bytes, pdfrender::kMaxDocumentBytes);
}

void start(QProcess& process, int fd) {
    decoder::start(process, "larkhold-pdf-render", limits(), fd);
}

using decoder::end;

} // namespace

PdfRenderer::PdfRenderer(std::chrono::milliseconds deadline, QObject* parent)
    : QObject(parent), decoder_(this, deadline, [this] { fail(); }) {}

PdfRenderer::~PdfRenderer() {
    close();
}

// Closing first ends any earlier helper and drops its queue and sizes. If the bytes cannot become
// a memory file, the state goes straight to unreadable and no process starts.
void PdfRenderer::load(ByteView bytes) {
    close();
    const int fd = memoryFileOf(bytes);
    if (fd < 0) {
        state_ = State::unreadable;
        emit stateChanged();
        return;
    }
    state_ = State::loading;
    decoder_.start(
        "larkhold-pdf-render", limits(), fd, [this] { read(); },
        [this](bool unconfined) { fail(unconfined ? State::unconfined : State::unreadable); });
    emit stateChanged();
}

void PdfRenderer::close() {
    decoder_.end();
    queue_.clear();
    pageSizes_.clear();
    drawing_ = -1;
    imageHeaderRead_ = false;
    // The signal is sent only on a real change, so closing twice emits once.
    if (state_ != State::empty) {
        state_ = State::empty;
        emit stateChanged();
    }
}

void PdfRenderer::fail(State outcome) {
    // A failure arriving after close() leaves the state empty instead of reporting an outcome for
    // a document no longer loaded.
    const bool wasEmpty = state_ == State::empty;
    close();
    if (wasEmpty)
        return;
    state_ = outcome;
    emit stateChanged();
}

std::chrono::milliseconds PdfRenderer::importCheckDeadline() {
    return importCheckDeadlineForTesting.count() > 0 ? importCheckDeadlineForTesting : kDeadline;
}

void PdfRenderer::setImportCheckDeadlineForTesting(std::chrono::milliseconds deadline) {
    importCheckDeadlineForTesting = deadline;
}

void PdfRenderer::setLimitsForTesting(const confinement::Limits& limits) {
    limitsForTesting = limits;
}

// Each call replaces the queue. Before ready, pageSizes_ is empty, so every page is dropped. A
// page already being drawn at the same size is not asked for twice.
void PdfRenderer::request(const QList<std::pair<int, QSize>>& pages) {
    queue_.clear();
    for (const auto& [page, size] : pages) {
        if (page < 0 || page >= pageSizes_.size() || !pdfrender::sizeAllowed(size.width(), size.height()))
            continue;
        if (page == drawing_ && size == drawingSize_)
            continue;
        queue_.emplace_back(page, size);
    }
    sendNext();
}

void PdfRenderer::sendNext() {
    if (state_ != State::ready || drawing_ >= 0 || queue_.empty())
        return;
    std::tie(drawing_, drawingSize_) = queue_.front();
    queue_.pop_front();
    imageHeaderRead_ = false;
    // This is paired with decoder_.answered() in read(), which is called once the whole answer has
    // been taken.
    decoder_.await();
    decoder_.process()->write("page " + QByteArray::number(drawing_) + ' ' + QByteArray::number(drawingSize_.width()) +
                              ' ' + QByteArray::number(drawingSize_.height()) + '\n');
}

void PdfRenderer::read() {
    decoder_.readOutput();
    QByteArray& input = decoder_.output();
    if (state_ == State::loading) {
        // Nothing is consumed until the first line is whole; read() runs again as more output
        // arrives.
        const qsizetype firstEnd = input.indexOf('\n');
        if (firstEnd < 0)
            return;
        if (decoder::saysUnconfined(input.left(firstEnd)))
            return fail(State::unconfined);
        const QList<QByteArray> first = input.left(firstEnd).split(' ');
        bool ok = first.size() == 2 && first[0] == "ready";
        const int pages = ok ? first[1].toInt(&ok) : 0;
        if (!ok || pages < 0 || pages > kMaxPages)
            return fail();
        QList<QSizeF> sizes;
        qsizetype at = firstEnd + 1;
        for (int page = 0; page < pages; ++page) {
            const qsizetype lineEnd = input.indexOf('\n', at);
            // The input is left untouched, so the whole header is parsed again from the start on
            // the next call.
            if (lineEnd < 0)
                return; // the rest is still on its way
            const QList<QByteArray> numbers = input.mid(at, lineEnd - at).split(' ');
            bool wide = false;
            bool high = false;
            const double width = numbers.value(0).toDouble(&wide);
            const double height = numbers.value(1).toDouble(&high);
            // Each size must lie strictly between 0 and 1e6 points; a NaN fails, since every
            // comparison with it is false.
            if (numbers.size() != 2 || !wide || !high || !(width > 0 && width < 1e6) || !(height > 0 && height < 1e6))
                return fail();
            sizes.append(QSizeF(width, height));
            at = lineEnd + 1;
        }
        input.remove(0, at);
        pageSizes_ = std::move(sizes);
        decoder_.answered();
        state_ = State::ready;
        emit stateChanged();
        sendNext();
        return;
    }
    while (state_ == State::ready && !input.isEmpty()) {
        // Output arriving when no page was requested breaks the protocol.
        if (drawing_ < 0)
            return fail();
        if (!imageHeaderRead_) {
            const qsizetype lineEnd = input.indexOf('\n');
            if (lineEnd < 0)
                return;
            const QByteArray expected = "image " + QByteArray::number(drawing_) + ' ' +
                                        QByteArray::number(drawingSize_.width()) + ' ' +
                                        QByteArray::number(drawingSize_.height());
            // The header must match the request exactly: after "page 3 800 1131" only "image 3 800
            // 1131" is accepted.
            if (input.left(lineEnd) != expected)
                return fail();
            input.remove(0, lineEnd + 1);
            imageHeaderRead_ = true;
        }
        const qsizetype rowBytes = qsizetype(drawingSize_.width()) * 4;
        // All rows are waited for: 800×1131 needs 800·4·1131 = 3,619,200 bytes.
        if (input.size() < rowBytes * drawingSize_.height())
            return;
        QImage image(drawingSize_, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < drawingSize_.height(); ++y)
            std::memcpy(image.scanLine(y), input.constData() + y * rowBytes, std::size_t(rowBytes));
        // The pixel bytes are wiped before removal, so the page's content does not stay behind in
        // the buffer.
        wipe(input.data(), std::size_t(rowBytes * drawingSize_.height()));
        input.remove(0, rowBytes * drawingSize_.height());
        const int page = drawing_;
        // drawing_ is cleared before the signal, so a slot that calls request() can already have
        // its next page sent.
        drawing_ = -1;
        decoder_.answered();
        emit rendered(page, image);
        sendNext();
    }
}

PdfRenderer::Check PdfRenderer::check(ByteView bytes, std::chrono::milliseconds deadline, ImportDecoders* decoders) {
    const int fd = memoryFileOf(bytes);
    if (fd < 0)
        return Check::unreadable;
    QProcess process;
    const QDeadlineTimer until(deadline);
    start(process, fd);
    const ImportDecoders::Watch watch(decoders, process);
    QByteArray output;
    // The loop ends on the first newline, when waitForReadyRead gives up, or when the deadline
    // passes; each wait is at least 1 ms.
    while (!output.contains('\n')) {
        const bool more = process.waitForReadyRead(int(std::max<qint64>(1, until.remainingTime())));
        output += process.readAllStandardOutput();
        if (!more || until.hasExpired())
            break;
    }
    end(process);
    const QByteArray first = output.left(output.indexOf('\n'));
    // No whole line, including a timeout, counts as unreadable.
    if (!output.contains('\n'))
        return Check::unreadable;
    // Only the "ready " prefix is checked here; the page sizes that follow are not validated.
    if (first.startsWith("ready "))
        return Check::readable;
    if (decoder::saysUnconfined(first))
        return Check::unconfined;
    return first == "locked" ? Check::locked : Check::unreadable;
}

} // namespace larkhold
