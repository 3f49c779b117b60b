// larkhold-photo-decode [--serve] [--limits MIB SECONDS] FD: decodes photos (JPEG, PNG or HEIC) in a
// process of its own and sealed off (Confinement.h), so that a photo that hangs or takes over a
// decoder holds or reaches nothing but this process.
//
// For the viewer, one photo: its bytes come from the memory file FD, read whole and closed, and one
// line "show" on stdin asks for them. The one answer on stdout is "image WIDTH HEIGHT" followed by
// the pixels, 4 bytes each, ARGB in the machine's word order (not premultiplied), row after row, in
// sRGB and upright, at most kShownLongSide on the long side, or "unreadable".
//
// With --serve (FD is then stdin), an import's photos one after another, until stdin closes: each
// request is a line "import OPTIMIZE COUNT" (OPTIMIZE 0 or 1) followed by the COUNT bytes of a photo,
// answered with the photo written anew for the vault (PocketImport::reencodePhoto) as
// "encoded COUNT EXTENSION" and its bytes, or "toolarge COUNT", or "unreadable".
#include "HelperPipe.h"
#include "PhotoDecodeProtocol.h"
#include "PocketImport.h"
#include "SecureBytes.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <cerrno>
#include <climits>
#include <cstring>
#include <libheif/heif.h>
#include <malloc.h>
#include <unistd.h>

namespace {

using larkhold::PocketImport;
using larkhold::photodecode::kShownLongSide;

using larkhold::helperpipe::writeAll;
using larkhold::helperpipe::writeLine;

QByteArray readFd(int fd) {
    return larkhold::helperpipe::readInput(fd, larkhold::photodecode::kMaxPhotoBytes);
}

QSize shownSize(const QSize& size) {
    return std::max(size.width(), size.height()) > kShownLongSide
               ? size.scaled(QSize(kShownLongSide, kShownLongSide), Qt::KeepAspectRatio)
               : size;
}

QImage decodeWithQt(QByteArray& bytes, const char* format) {
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    // Only the kinds an import stores; no other image plugin gets to parse these bytes.
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.width() <= 0 || size.height() <= 0 ||
        std::int64_t(size.width()) * size.height() > PocketImport::kMaxPixels)
        return {};
    // A JPEG is decoded straight at about the size shown: its decoder scales as it goes. Rotation
    // does not change the long side.
    if (std::strcmp(format, "jpeg") == 0 && shownSize(size) != size)
        reader.setScaledSize(shownSize(size));
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

QImage decode(QByteArray& bytes) {
    const auto view = larkhold::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                         std::size_t(bytes.size()));
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return decodeWithQt(bytes, "jpeg");
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return decodeWithQt(bytes, "png");
    if (PocketImport::isHeic(view))
        return PocketImport::decodeHeic(view);
    return {};
}

// The decoders are plugins and libraries loaded on first use; once sealed off, nothing more can be
// loaded, so each one decodes a photo first.
void warmUp() {
    PocketImport::allowPhotoAllocations();
    QImage pixel(1, 1, QImage::Format_RGB32);
    pixel.fill(Qt::gray);
    for (const char* format : {"jpeg", "png"}) {
        QByteArray encoded;
        QBuffer out(&encoded);
        out.open(QIODevice::WriteOnly);
        QImageWriter(&out, format).write(pixel);
        (void)decodeWithQt(encoded, format);
    }
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (PocketImport::canWriteHeic() &&
        heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok)
        heif_encoder_release(encoder);
    heif_context_free(context);
    (void)pixel.convertedToColorSpace(QColorSpace(QColorSpace::DisplayP3));
}

int reencode(QByteArray& bytes, bool optimize) {
    const auto view = larkhold::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                         std::size_t(bytes.size()));
    try {
        PocketImport::Reencoded photo = PocketImport::reencodePhoto(view, optimize, QString());
        return writeLine("encoded " + QByteArray::number(qulonglong(photo.data.size())) + ' ' +
                         photo.extension.toLatin1()) &&
                       writeAll(photo.data.data(), photo.data.size())
                   ? 0
                   : 1;
    } catch (const PocketImport::Failure& failure) {
        if (failure.which() == PocketImport::Failure::Case::tooLarge)
            return writeLine("toolarge " + QByteArray::number(qlonglong(failure.bytes()))) ? 0 : 1;
        return writeLine("unreadable") ? 0 : 1;
    }
}

int serve() {
    // The photos of an import are mostly of one size: the memory of one is kept for the next instead
    // of being handed back and faulted in anew, page by page, for every photo.
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
    for (;;) {
        const std::optional<QByteArray> command = larkhold::helperpipe::readCommand(64);
        if (!command)
            return 0;
        const QList<QByteArray> words = command->split(' ');
        bool counted = false;
        const qlonglong count = words.value(2).toLongLong(&counted);
        if (words.size() != 3 || words[0] != "import" || (words[1] != "0" && words[1] != "1") || !counted ||
            count <= 0 || count > larkhold::photodecode::kMaxPhotoBytes)
            return 2;
        QByteArray bytes(qsizetype(count), Qt::Uninitialized);
        larkhold::keepOutOfDumps(bytes.data(), std::size_t(bytes.size()));
        const bool read = larkhold::helperpipe::readExactly(bytes.data(), std::size_t(bytes.size()));
        const int outcome = read ? reencode(bytes, words[1] == "1") : 1;
        larkhold::wipe(bytes.data(), std::size_t(bytes.size()));
        if (outcome != 0)
            return outcome;
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool serving = argc > 1 && std::strcmp(argv[1], larkhold::photodecode::kServeOption) == 0;
    if (serving)
        --argc, ++argv;
    int exitCode = 0;
    const std::optional<larkhold::confinement::Arguments> arguments =
        larkhold::helperpipe::startSealedOff(argc, argv, warmUp, exitCode);
    if (!arguments)
        return exitCode;
    if (serving)
        return arguments->fd == STDIN_FILENO ? serve() : 2;

    const std::optional<QByteArray> command = larkhold::helperpipe::readCommand(32);
    QByteArray bytes = readFd(arguments->fd);
    if (command != QByteArray("show"))
        return 2;
    QImage image = decode(bytes);
    larkhold::wipe(bytes.data(), std::size_t(bytes.size()));
    if (image.isNull())
        return writeLine("unreadable") ? 0 : 1;
    const QSize size = shownSize(image.size());
    if (size != image.size())
        image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb))
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    image.convertTo(QImage::Format_ARGB32);
    if (!writeLine("image " + QByteArray::number(image.width()) + ' ' + QByteArray::number(image.height())))
        return 1;
    for (int y = 0; y < image.height(); ++y)
        if (!writeAll(image.constScanLine(y), std::size_t(image.width()) * 4))
            return 1;
    return 0;
}
