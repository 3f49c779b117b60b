/*
 * Decodes a photo's bytes in a separate helper process and turns its reply into a QImage. decode()
 * hands the bytes over as a memory file and sends "show". read() parses the reply: a header line
 * "image W H" followed by H rows of W*4 bytes. Each decode ends through finish(), which stops the
 * helper, sets the state and emits finished().
 */
#include "PhotoDecoder.h"

#include "DecoderProcess.h"

#include <cstring>

namespace larkhold {

PhotoDecoder::PhotoDecoder(std::chrono::milliseconds deadline, QObject* parent)
    : QObject(parent), decoder_(this, deadline, [this] { finish(State::unreadable); }) {}

PhotoDecoder::~PhotoDecoder() {
    cancel();
}

void PhotoDecoder::decode(ByteView bytes) {
    cancel();
    state_ = State::decoding;
    // Empty bytes never reach the helper, and a negative descriptor ends the decode as unreadable
    // before any process starts.
    const int fd = bytes.empty() ? -1 : decoder::memoryFileOf(bytes, photodecode::kMaxPhotoBytes);
    if (fd < 0)
        return finish(State::unreadable);
    decoder_.start(
        "larkhold-photo-decode", photodecode::limits(), fd, [this] { read(); },
        [this](bool unconfined) {
            // Output that arrived together with the helper's exit is parsed once more before the
            // decode counts as failed.
            read();
            if (state_ == State::decoding)
                finish(unconfined ? State::unconfined : State::unreadable);
        });
    // Gone already when it could not start.
    if (QProcess* process = decoder_.process()) {
        process->write("show\n");
        process->closeWriteChannel();
    }
}

void PhotoDecoder::cancel() {
    endDecode();
    // The pixels are overwritten before the image is let go.
    if (!image_.isNull())
        wipe(image_.bits(), std::size_t(image_.sizeInBytes()));
    image_ = QImage();
    state_ = State::empty;
}

void PhotoDecoder::endDecode() {
    decoder_.end();
}

void PhotoDecoder::finish(State outcome) {
    endDecode();
    state_ = outcome;
    emit finished();
}

void PhotoDecoder::read() {
    if (!decoder_.process() || state_ != State::decoding)
        return;
    decoder_.readOutput();
    const QByteArray& input = decoder_.output();
    const qsizetype lineEnd = input.indexOf('\n');
    if (lineEnd < 0)
        return input.size() > 64 ? finish(State::unreadable) : void();
    const QList<QByteArray> words = input.left(lineEnd).split(' ');
    if (decoder::saysUnconfined(input.left(lineEnd)))
        return finish(State::unconfined);
    bool wide = false;
    bool high = false;
    const int width = words.value(1).toInt(&wide);
    const int height = words.value(2).toInt(&high);
    if (words.size() != 3 || words[0] != "image" || !wide || !high || width <= 0 || height <= 0 ||
        width > kShownLongSide || height > kShownLongSide)
        return finish(State::unreadable);
    const qsizetype rowBytes = qsizetype(width) * 4;
    // Waits for more output until every row has arrived: a 2×3 image needs 2*4*3 = 24 bytes after
    // the newline.
    if (input.size() - (lineEnd + 1) < rowBytes * height)
        return;
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull())
        return finish(State::unreadable);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), input.constData() + lineEnd + 1 + y * rowBytes, std::size_t(rowBytes));
    image_ = std::move(image);
    finish(State::decoded);
}

} // namespace larkhold
