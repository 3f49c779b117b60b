/*
 * Tests how a file becomes a pocket item: its kind is decided by its content (PDF, photo or text
 * note), each kind has its size limit checked, photos are written anew (scaled when optimizing,
 * turned upright, stripped of metadata and brought to sRGB), and refusals come as Failure cases
 * carrying the user's message. Helpers build inputs byte by byte, such as PDFs of an exact size,
 * EXIF segments and JPEGs with chosen sampling, and read back JPEG quantisation tables and frame
 * headers to compare output with input. ImportAhead and ImportDecoders are tested for reading
 * several files ahead and replacing a photo decoder that ends. The memory tests run each import as
 * a registered child job of this executable, so the peak resident size it prints is that import's
 * own.
 */
#include "PocketImport.h"

#include "ByteCount.h"
#include "ChildJob.h"
#include "ImportAhead.h"
#include "PdfRenderer.h"
#include "PhotoImportClient.h"
#include "TestFiles.h"
#include "TestPdfs.h"
#include "TestPhotos.h"

#include <QBuffer>
#include <QColorSpace>
#include <QColorTransform>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using larkhold::PocketImport;
using larkhold::PocketItem;
using larkhold::test::heicOf;
using Failure = PocketImport::Failure;

namespace {

// Each test gets a fresh temporary folder; files are written into it by name and read back through
// PocketImport::item.
class PocketImportTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir_.filePath(name); }

    // Opening write-only truncates, so tests that write the same name again replace the file; the
    // path is returned even when writing failed, after the expectations have marked the test.
    QString write(const QString& name, const QByteArray& bytes) const {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_EQ(f.write(bytes), bytes.size());
        return f.fileName();
    }

    // A quality of −1 leaves the writer's default; tune runs after the quality is set, so it may
    // add text, ask for progressive scans or change the quality itself.
    static QByteArray encode(const QImage& image, const char* format, int quality = -1,
                             const std::function<void(QImageWriter&)>& tune = {}) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        writer.setQuality(quality);
        if (tune)
            tune(writer);
        EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
        return bytes;
    }

    // Red grows from left to right and green from top to bottom; in a 40-wide image, x = 20 gives
    // red 127. Smooth content like this compresses well.
    static QImage gradient(int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 128));
        return image;
    }

    // Opaque pixels of random 24-bit colour, written straight into the scan lines; such content
    // barely compresses as PNG.
    static QImage noise(int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        auto* rng = QRandomGenerator::global();
        for (int y = 0; y < h; ++y) {
            auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
            for (int x = 0; x < w; ++x)
                line[x] = 0xFF000000u | (rng->generate() & 0xFFFFFFu);
        }
        return image;
    }

    // Qt picks the decoder from the bytes themselves; a null image means the item's bytes were not
    // a readable photo.
    static QImage decoded(const PocketItem& item) {
        return QImage::fromData(reinterpret_cast<const uchar*>(item.data.data()), int(item.data.size()));
    }

    static QByteArray bytesOf(const PocketItem& item) {
        return QByteArray(reinterpret_cast<const char*>(item.data.data()), qsizetype(item.data.size()));
    }

    // 64 bytes reach past a PNG's header chunk, whose bit depth is byte 24.
    static QByteArray readHead(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.read(64) : QByteArray();
    }

    // Returns the Failure the import throws; when it throws none, the test is marked failed and an
    // unreadable Failure with no name comes back, so the caller's checks can still run.
    static Failure failureOf(const QString& file, bool optimize) {
        try {
            PocketImport::item(file, optimize);
        } catch (const Failure& f) {
            return f;
        }
        ADD_FAILURE() << "no failure for " << file.toStdString();
        return Failure::unreadable(QString());
    }

    QTemporaryDir dir_;
};

// A minimal one-page PDF, optionally with a comment of `padding` bytes after its header so that
// the whole file reaches an exact size. Offsets in the cross-reference table are computed.
QByteArray makePdf(qsizetype padding = 0) {
    // Each comment line adds exactly `line` bytes ('%', line − 2 'x's and a newline); a padding of
    // 2500 becomes lines of 1000, 1000 and 500.
    QByteArray pdf = "%PDF-1.4\n";
    while (padding > 0) {
        const qsizetype line = std::min<qsizetype>(padding, 1000);
        pdf += '%' + QByteArray(line - 2, 'x') + '\n';
        padding -= line;
    }
    // Catalog, page tree and one 200 × 200 page, numbered 1 to 3 in the order listed.
    const QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
    };
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        // Each offset is taken before its object is appended, so it points at that object's "N 0
        // obj" line.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Every cross-reference entry is 20 bytes long, the first being the head of the free list;
    // only the startxref number below varies in length.
    pdf += "xref\n0 4\n0000000000 65535 f \n";
    for (const qsizetype o : offsets)
        pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray pdfOfSize(qsizetype size) {
    // Asking for size − base pads the right amount except for the startxref number, which grows
    // with the padding. If it has, say, three digits unpadded and seven padded, the first try is
    // four bytes too long and the second pads four bytes less.
    const qsizetype base = makePdf(0).size();
    QByteArray pdf = makePdf(size - base);
    // The padding changes the digits of the offsets; adjust for the difference.
    pdf = makePdf(size - base - (pdf.size() - size));
    return pdf;
}

// An EXIF block whose only entry is the orientation tag.
QByteArray exifOrientation(quint16 orientation) {
    QByteArray tiff("II\x2A\x00\x08\x00\x00\x00", 8);
    tiff += QByteArray("\x01\x00", 2);                         // one entry
    tiff += QByteArray("\x12\x01\x03\x00\x01\x00\x00\x00", 8); // 0x0112 SHORT ×1
    tiff += char(orientation) + QByteArray("\x00\x00\x00", 3); // value
    tiff += QByteArray(4, '\0');                               // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The segment length counts its own two bytes and the payload but not the APP1 marker, and is
    // stored high byte first.
    const int length = int(payload.size()) + 2;
    return QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + payload;
}

// The new segment goes straight after the start-of-image marker, ahead of every segment the writer
// produced.
QByteArray withSegmentAfterSoi(const QByteArray& jpeg, const QByteArray& segment) {
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The CRC-32 that PNG chunks carry, computed one bit at a time; 0u − (crc & 1) is all ones when
// the low bit is set and zero otherwise, which selects the polynomial without a branch.
quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= quint8(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Big-endian, as PNG stores its numbers; `at` must leave room for four bytes.
void putBigEndian(QByteArray& bytes, qsizetype at, quint32 v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char(v >> (24 - 8 * i));
}

// The quantisation tables of a JPEG, in the order they stand.
QList<QByteArray> quantisationTables(const QByteArray& jpeg) {
    QList<QByteArray> tables;
    // The walk starts after the start-of-image marker and needs every segment to begin with 0xFF;
    // it stops at start of scan, after which comes coded data with no lengths to follow. A segment
    // length counts its own two bytes, hence the step of 2 + length and the table taken without
    // them.
    for (qsizetype at = 2; at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xFF;) {
        const int marker = quint8(jpeg[at + 1]);
        const int length = quint8(jpeg[at + 2]) << 8 | quint8(jpeg[at + 3]);
        if (marker == 0xDA)
            break;
        if (marker == 0xDB)
            tables << jpeg.mid(at + 4, length - 2);
        at += 2 + length;
    }
    return tables;
}

// The sampling of each component, (h << 4) | v, as a JPEG's frame header says.
QByteArray samplingOf(const QByteArray& jpeg) {
    // Only frame headers 0xC0 to 0xC2 are read. Byte 9 counts the components and each has three
    // bytes from byte 10 (identifier, sampling, table), so component c's sampling is at 11 + 3c.
    // Empty when no such header comes first.
    for (qsizetype at = 2; at + 10 <= jpeg.size() && quint8(jpeg[at]) == 0xFF;) {
        const int marker = quint8(jpeg[at + 1]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            QByteArray sampling;
            for (int c = 0; c < quint8(jpeg[at + 9]); ++c)
                sampling += jpeg.at(at + 11 + 3 * c);
            return sampling;
        }
        at += 2 + (quint8(jpeg[at + 2]) << 8 | quint8(jpeg[at + 3]));
    }
    return {};
}

// A JPEG written by libjpeg itself, with the brightness sampled `h` × `v` times as often as the
// colour, a restart marker every `restart` MCUs, and a comment.
QByteArray jpegSampled(const QImage& image, int h, int v, unsigned restart) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // jpeg_mem_dest allocates the output buffer and grows it as needed; it is copied into a
    // QByteArray at the end and released with free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(image.width());
    info.image_height = JDIMENSION(image.height());
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    // jpeg_set_defaults samples brightness 2 × 2 and colour 1 × 1; setting brightness to h × v
    // afterwards gives 2 × 1 for 4:2:2, 1 × 2 for 4:4:0 and 1 × 1 for 4:4:4.
    info.comp_info[0].h_samp_factor = h;
    info.comp_info[0].v_samp_factor = v;
    // A restart marker every `restart` MCUs; 0 writes none.
    info.restart_interval = restart;
    jpeg_start_compress(&info, TRUE);
    // Written after jpeg_start_compress, the comment lands before the image data; the import is
    // later checked to drop it.
    jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>("secret-comment"), 14);
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < rgb.height(); ++y) {
        // libjpeg takes non-const rows but only reads them; the RGB888 copy has the three bytes a
        // pixel it was told to expect.
        JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(y));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const QByteArray out(reinterpret_cast<const char*>(buffer), qsizetype(size));
    std::free(buffer);
    return out;
}

} // namespace

TEST_F(PocketImportTest, pdfIsDecidedByContentAndKeptUnchanged) {
    const QByteArray pdf = makePdf();
    // The name ends in .txt, yet the PDF content decides; the name is kept with its extension and
    // the bytes as they were.
    const PocketItem item = PocketImport::item(write("scan.txt", pdf), true);
    EXPECT_EQ(item.kind, PocketItem::Kind::pdf);
    EXPECT_EQ(item.name, "scan.txt");
    EXPECT_EQ(bytesOf(item), pdf);
    EXPECT_FALSE(item.id.isNull());
    // A new item was created and last modified at the same moment.
    EXPECT_EQ(item.created, item.modified);

    // Sessions import off the GUI thread, where no event loop runs.
    std::optional<PocketItem::Kind> kindOnWorker;
    // The import runs inside a plain std::thread with no Qt event loop, and must still finish.
    std::thread([&] { kindOnWorker = PocketImport::item(path("scan.txt"), true).kind; }).join();
    EXPECT_EQ(kindOnWorker, PocketItem::Kind::pdf);

    // Starts like a PDF but is none: unreadable, not a note.
    const Failure broken = failureOf(write("broken.pdf", "%PDF-1.4\nthis is not a document\n"), true);
    EXPECT_EQ(broken.which(), Failure::Case::unreadable);
    EXPECT_EQ(broken.message(), "“broken.pdf” couldn’t be read.");
}

// An add reads a few files at once, each with decoders of its own, and hands them out in order as
// one by one; a stop ends what is under way, and what is left counts as unreadable, even a file
// read before the stop.
TEST_F(PocketImportTest, AnAddReadAheadKeepsTheOrderAndAStopEndsIt) {
    // In order: a PDF, a PNG, a note, a JPEG, a broken PDF and another PNG.
    const QStringList files{write("a.pdf", makePdf()),          write("b.png", encode(gradient(40, 30), "png")),
                            write("c.txt", "a note"),           write("d.jpg", encode(gradient(64, 48), "jpeg", 90)),
                            write("e.pdf", "%PDF-1.4\nnone\n"), write("f.png", encode(gradient(30, 20), "png"))};
    larkhold::ImportAhead add(files, false);
    for (const PocketItem::Kind kind :
         {PocketItem::Kind::pdf, PocketItem::Kind::image, PocketItem::Kind::note, PocketItem::Kind::image})
        EXPECT_EQ(add.next().kind, kind);
    // The broken PDF is the fifth file; its Failure comes in its turn, and the sixth still
    // follows.
    EXPECT_THROW(add.next(), Failure);
    EXPECT_EQ(add.next().name, "f.png");

    // loop.pdf would keep the PDF library busy without end, so the stop has to end that read as
    // well.
    larkhold::ImportAhead stopped({path("c.txt"), write("loop.pdf", larkhold::test::selfListingPdf())}, false);
    stopped.stop();
    EXPECT_THROW(stopped.next(), Failure);
    EXPECT_THROW(stopped.next(), Failure);
}

// The decoder an add keeps for its photos may end between them (its processor time, shared by all
// of them, runs out): the next photo goes to a fresh one and is not lost.
TEST_F(PocketImportTest, APhotoDecoderThatEndsBetweenPhotosIsReplaced) {
    const QByteArray jpeg = encode(gradient(64, 48), "jpeg", 90);
    const larkhold::ByteView view(reinterpret_cast<const std::uint8_t*>(jpeg.constData()), std::size_t(jpeg.size()));
    // Photo decoder processes already running before this test are left out of the count.
    const QList<int> before = larkhold::test::childrenNamed("larkhold-photo-");
    larkhold::ImportDecoders decoders;
    EXPECT_EQ(decoders.reencode(view, false, "first.jpg").extension, ".jpg");
    QList<int> kept = larkhold::test::childrenNamed("larkhold-photo-");
    kept.removeIf([&](int pid) { return before.contains(pid); });
    // The first photo leaves exactly one decoder alive for the next.
    ASSERT_EQ(kept.size(), 1);
    ::kill(kept.front(), SIGKILL);
    // After the kill, the second photo must still come out as JPEG, through a process other than
    // the killed one.
    EXPECT_EQ(decoders.reencode(view, false, "second.jpg").extension, ".jpg");
    EXPECT_FALSE(larkhold::test::childrenNamed("larkhold-photo-").contains(kept.front()));
}

// The PDF library never ends on this one; the import refuses it once the check's time is up.
TEST_F(PocketImportTest, pdfThatHangsThePdfLibraryIsRefused) {
    // failureOf returns only once the check gives up, so the test finishing at all shows there is
    // a time limit.
    const Failure f = failureOf(write("loop.pdf", larkhold::test::selfListingPdf()), false);
    EXPECT_EQ(f.which(), Failure::Case::unreadable);
    EXPECT_EQ(f.message(), "“loop.pdf” couldn’t be read.");
}

// Where the checking process cannot be sealed off, the PDF is not checked, and the user reads why.
TEST_F(PocketImportTest, pdfWhoseCheckCannotBeConfinedIsRefusedWithTheReason) {
    // Zero processor seconds keep the checking process from sealing itself off; the limits go back
    // before any expectation is checked.
    larkhold::PdfRenderer::setLimitsForTesting({256 << 20, 0});
    const Failure f = failureOf(write("scan.pdf", larkhold::test::pagesPdf(1)), false);
    larkhold::PdfRenderer::setLimitsForTesting({});
    EXPECT_EQ(f.which(), Failure::Case::unconfined);
    EXPECT_EQ(f.message(), "“scan.pdf” couldn’t be checked — this computer doesn’t let Larkhold open files sealed "
                           "off from your vaults.");
}

TEST_F(PocketImportTest, pdfLimitIsInclusive) {
    // A PDF of exactly the limit is taken; one byte more is refused with its own size in the
    // message.
    const QByteArray exact = pdfOfSize(PocketImport::kLimitBytes);
    ASSERT_EQ(exact.size(), PocketImport::kLimitBytes);
    EXPECT_EQ(PocketImport::item(write("exact.pdf", exact), false).kind, PocketItem::Kind::pdf);

    const QByteArray over = pdfOfSize(PocketImport::kLimitBytes + 1);
    ASSERT_EQ(over.size(), PocketImport::kLimitBytes + 1);
    const Failure f = failureOf(write("over.pdf", over), false);
    EXPECT_EQ(f.which(), Failure::Case::tooLarge);
    EXPECT_EQ(f.bytes(), PocketImport::kLimitBytes + 1);
    EXPECT_EQ(f.message(), "“over.pdf” is " + larkhold::formatByteCount(PocketImport::kLimitBytes + 1) +
                               " — the limit per file is 5 MB. Try scanning it again at a lower resolution, or add "
                               "its pages as photos.");
}

TEST_F(PocketImportTest, optimizingScalesTheLongSideTo2500AndWritesJpeg) {
    // 4000 × 3000 scales by 2500/4000 to 2500 × 1875; the PNG's extension becomes .jpg to match
    // its new content.
    const PocketItem big = PocketImport::item(write("Holiday.png", encode(gradient(4000, 3000), "png")), true);
    EXPECT_EQ(big.kind, PocketItem::Kind::image);
    EXPECT_EQ(big.name, "Holiday.jpg");
    EXPECT_TRUE(bytesOf(big).startsWith("\xFF\xD8"));
    EXPECT_EQ(decoded(big).size(), QSize(2500, 1875));

    // 2400 × 1600 is under 2500 on its long side and keeps its size; .jpeg is written as .jpg.
    const PocketItem small = PocketImport::item(write("small.jpeg", encode(gradient(2400, 1600), "jpeg", 90)), true);
    EXPECT_EQ(small.name, "small.jpg");
    EXPECT_EQ(decoded(small).size(), QSize(2400, 1600));
}

TEST_F(PocketImportTest, withoutOptimizingPhotosKeepTheirTypeAndSize) {
    // A name with more than one dot is kept whole when the type does not change.
    const PocketItem png = PocketImport::item(write("Chart.final.png", encode(gradient(3000, 200), "png")), false);
    EXPECT_EQ(png.name, "Chart.final.png");
    EXPECT_TRUE(bytesOf(png).startsWith("\x89PNG"));
    EXPECT_EQ(decoded(png).size(), QSize(3000, 200));

    // The extension follows the content: a JPEG named .png comes out as .jpg.
    const PocketItem jpeg = PocketImport::item(write("camera.png", encode(gradient(300, 200), "jpeg", 90)), false);
    EXPECT_EQ(jpeg.name, "camera.jpg");
    EXPECT_TRUE(bytesOf(jpeg).startsWith("\xFF\xD8"));
}

TEST_F(PocketImportTest, aJpegKeptAtItsSizeIsWrittenAnewAtTheImportsQuality) {
    const auto withText = [](QImageWriter& w) {
        w.setText(QStringLiteral("Description"), QStringLiteral("secret-comment"));
    };
    const auto progressive = [&](QImageWriter& w) {
        withText(w);
        w.setProgressiveScanWrite(true);
    };
    // An odd size, so that blocks stand over the edges; grain, so that most coefficients count.
    QImage colour = gradient(203, 117);
    // Every second pixel of every third row has the low four bits of each channel flipped by the
    // XOR with 0x0F0F0F.
    for (int y = 0; y < colour.height(); y += 3)
        for (int x = 0; x < colour.width(); x += 2)
            colour.setPixel(x, y, colour.pixel(x, y) ^ 0x0F0F0Fu);
    const QImage grey = colour.convertToFormat(QImage::Format_Grayscale8);
    QImage wide = colour;
    // Tagged Display P3, whose colours the import must bring to sRGB.
    wide.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    struct Case {
        const char* what;
        QByteArray jpeg;
        QImage shown; // the source as decoded, in sRGB
    };
    const QList<Case> cases{
        {"upright EXIF", withSegmentAfterSoi(encode(colour, "jpeg", 70, withText), exifOrientation(1)), {}},
        {"progressive", encode(colour, "jpeg", 99, progressive), {}},
        {"grey", encode(grey, "jpeg", 85, withText), {}},
        {"Display P3", encode(wide, "jpeg", 92, withText), {}},
        {"4:2:2 with restarts", jpegSampled(colour, 2, 1, 3), {}},
        {"4:4:0", jpegSampled(colour, 1, 2, 0), {}},
        {"4:4:4", jpegSampled(colour, 1, 1, 0), {}},
    };
    // Each case is copied so that its decoded source can be filled in.
    for (Case c : cases) {
        ASSERT_TRUE(c.jpeg.contains("secret-comment")) << c.what;
        c.shown = QImage::fromData(c.jpeg);
        // The output is sRGB, so a tagged source is converted before the pixels are compared.
        if (c.shown.colorSpace().isValid())
            c.shown.convertToColorSpace(QColorSpace::SRgb);
        const QByteArray out = bytesOf(PocketImport::item(write("photo.jpg", c.jpeg), false));
        const QImage image = QImage::fromData(out);
        ASSERT_EQ(image.size(), colour.size()) << c.what;
        EXPECT_EQ(image.isGrayscale(), c.shown.isGrayscale()) << c.what;
        // Written anew from the coefficients, a photo keeps how its colours were sampled.
        EXPECT_EQ(samplingOf(out), samplingOf(c.jpeg)) << c.what;
        for (const char* left : {"secret-comment", "Exif", "ICC_PROFILE"})
            EXPECT_FALSE(out.contains(left)) << c.what << " keeps " << left;
        // The tables of the import's quality, whatever the source's were.
        EXPECT_EQ(quantisationTables(out), quantisationTables(encode(c.shown, "jpeg", 95))) << c.what;
        qint64 difference = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb a = image.pixel(x, y), b = c.shown.pixel(x, y);
                difference +=
                    std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            }
        // The mean difference per channel must stay under 2 of 255: the sum over red, green and
        // blue divided by three times the pixel count.
        EXPECT_LT(double(difference) / (3.0 * image.width() * image.height()), 2.0) << c.what;
    }
}

TEST_F(PocketImportTest, photoLimitAppliesToTheReencodedBytes) {
    // Noise hardly compresses: as PNG it stays above the limit, as an optimised JPEG well below.
    const QByteArray png = encode(noise(1400, 1400), "png");
    // 1400 × 1400 is 1,960,000 pixels, about 5.9 MB of raw RGB; the assertion makes sure the PNG
    // really is over the limit.
    ASSERT_GT(png.size(), PocketImport::kLimitBytes);
    const QString file = write("noise.png", png);

    const PocketItem optimized = PocketImport::item(file, true);
    EXPECT_LE(qsizetype(optimized.data.size()), PocketImport::kLimitBytes);

    const Failure f = failureOf(file, false);
    EXPECT_EQ(f.which(), Failure::Case::tooLarge);
    // The size reported is that of the photo as it would be stored, so it exceeds the limit too.
    EXPECT_GT(f.bytes(), PocketImport::kLimitBytes);
    EXPECT_EQ(f.message(), "“noise.png” is " + larkhold::formatByteCount(f.bytes()) +
                               " — the limit per file is 5 MB. Turn on “Optimize photos” to shrink it.");
}

TEST_F(PocketImportTest, orientationIsAppliedAndMetadataDropped) {
    QByteArray jpeg = encode(gradient(40, 20), "jpeg", 95, [](QImageWriter& w) {
        w.setText(QStringLiteral("Description"), QStringLiteral("secret-comment"));
    });
    ASSERT_TRUE(jpeg.contains("secret-comment"));         // Qt writes image text as a JPEG comment
    jpeg = withSegmentAfterSoi(jpeg, exifOrientation(6)); // stored on its side: rotate 90° clockwise

    for (const bool optimize : {false, true}) {
        const PocketItem item = PocketImport::item(write("side.jpg", jpeg), optimize);
        const QByteArray out = bytesOf(item);
        // Turned upright, the 40 × 20 picture comes out 20 × 40, whether kept at size or
        // optimized.
        EXPECT_EQ(decoded(item).size(), QSize(20, 40)) << optimize;
        EXPECT_FALSE(out.contains("Exif")) << optimize;
        EXPECT_FALSE(out.contains("secret-comment")) << optimize;
    }
}

TEST_F(PocketImportTest, pngTextAndColourProfileAreNotCarriedOver) {
    QImage image = gradient(64, 64);
    // Adobe RGB makes the PNG writer add an iCCP chunk; the assertions below confirm the chunk and
    // the text are there to begin with.
    image.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
    const QByteArray png = encode(image, "png", -1, [](QImageWriter& w) {
        w.setText(QStringLiteral("Location"), QStringLiteral("secret-place"));
    });
    ASSERT_TRUE(png.contains("secret-place"));
    ASSERT_TRUE(png.contains("iCCP"));

    const QByteArray out = bytesOf(PocketImport::item(write("profile.png", png), false));
    EXPECT_FALSE(out.contains("secret-place"));
    EXPECT_FALSE(out.contains("iCCP"));

    // Optimized, the same PNG becomes a JPEG, which must carry neither an ICC profile segment nor
    // the text.
    const QByteArray jpegOut = bytesOf(PocketImport::item(write("profile.png", png), true));
    EXPECT_FALSE(jpegOut.contains("ICC_PROFILE"));
    EXPECT_FALSE(jpegOut.contains("secret-place"));
}

TEST_F(PocketImportTest, heicStaysHeicUnlessOptimized) {
    const QByteArray heic = heicOf(gradient(64, 48));
    ASSERT_FALSE(heic.isEmpty());
    const QString file = write("IMG_0001.HEIC", heic);

    // 64 × 48 is well within 2500, so optimizing changes only the format.
    const PocketItem optimized = PocketImport::item(file, true);
    EXPECT_EQ(optimized.name, "IMG_0001.jpg");
    EXPECT_TRUE(bytesOf(optimized).startsWith("\xFF\xD8"));
    EXPECT_EQ(decoded(optimized).size(), QSize(64, 48));

    const PocketItem kept = PocketImport::item(file, false);
    ASSERT_TRUE(PocketImport::canWriteHeic());
    // The upper-case extension comes out lower case when the photo stays HEIC.
    EXPECT_EQ(kept.name, "IMG_0001.heic");
    const QByteArray out = bytesOf(kept);
    // libheif's own content check confirms the output is a HEIC file.
    EXPECT_STREQ(heif_get_file_mime_type(reinterpret_cast<const uint8_t*>(out.constData()), int(out.size())),
                 "image/heic");

    // The generic HEIF brand first and HEVC only among the compatible brands, as some phones
    // write it: still a HEIC photo, not an unsupported file.
    QByteArray generic = heic;
    // An ftyp box: four bytes of size, the type, then the major brand at bytes 8 to 11, replaced
    // here with mif1.
    ASSERT_EQ(generic.mid(4, 8), "ftypheic");
    generic.replace(8, 4, "mif1");
    // Within the first 64 bytes, heic is still among the compatible brands.
    ASSERT_EQ(heif_has_compatible_brand(reinterpret_cast<const uint8_t*>(generic.constData()), 64, "heic"), 1);
    const PocketItem fromGeneric = PocketImport::item(write("IMG_0002.HEIF", generic), false);
    EXPECT_EQ(fromGeneric.kind, PocketItem::Kind::image);
    EXPECT_EQ(fromGeneric.name, "IMG_0002.heic");
}

// A stored HEIC item is read from memory as an import reads a file: upright, with its colour
// space, and only when it is a HEIC photo.
TEST_F(PocketImportTest, heicHeldInMemoryIsReadAsAnImportReadsIt) {
    const QByteArray heic = heicOf(gradient(64, 48), true);
    const auto view = [](const QByteArray& bytes) {
        return larkhold::asBytes(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    };
    ASSERT_TRUE(PocketImport::isHeic(view(heic)));
    // Decoded as an import decodes it: at its size and still tagged Display P3, not converted.
    const QImage image = PocketImport::decodeHeic(view(heic));
    EXPECT_EQ(image.size(), QSize(64, 48));
    EXPECT_EQ(image.colorSpace(), QColorSpace(QColorSpace::DisplayP3));

    const QByteArray jpeg = encode(gradient(8, 8), "jpeg");
    EXPECT_FALSE(PocketImport::isHeic(view(jpeg)));
    // A JPEG is no HEIC: isHeic says no and decodeHeic gives a null image.
    EXPECT_TRUE(PocketImport::decodeHeic(view(jpeg)).isNull());
    // A HEIC cut to 40 bytes also gives a null image rather than an exception.
    EXPECT_TRUE(PocketImport::decodeHeic(view(heic.left(40))).isNull());
}

TEST_F(PocketImportTest, wideGamutHeicIsConvertedToSrgb) {
    // A saturated red as a phone stores it in Display P3; shown as sRGB without conversion it
    // would look dull.
    const QColor p3Red(200, 30, 30);
    QImage image(32, 32, QImage::Format_RGB32);
    image.fill(p3Red);
    const QString file = write("wide.heic", heicOf(image, true));
    // The red expected after Qt's own Display P3 to sRGB conversion.
    const QColor expected =
        QColorSpace(QColorSpace::DisplayP3).transformationToColorSpace(QColorSpace::SRgb).map(p3Red);
    // The conversion moves red by more than 10, so output left unconverted would fail the
    // tolerance of 6 below.
    ASSERT_GT(std::abs(expected.red() - p3Red.red()), 10);

    const QColor out = decoded(PocketImport::item(file, true)).pixelColor(16, 16);
    EXPECT_NEAR(out.red(), expected.red(), 6);
    EXPECT_NEAR(out.green(), expected.green(), 6);
    EXPECT_NEAR(out.blue(), expected.blue(), 6);
}

// Photos of 16 bits a sample come out at 8 bits with the same colours, transparency and size.
TEST_F(PocketImportTest, sixteenBitPngKeepsItsColoursAtEightBits) {
    // Red rises by 1600 per column up to 62,400, green by 2100 per row up to 60,900, and alpha
    // falls by 256 per column from 65,535 to 55,551.
    QImage deep(40, 30, QImage::Format_RGBA64);
    for (int y = 0; y < deep.height(); ++y)
        for (int x = 0; x < deep.width(); ++x)
            deep.setPixelColor(x, y,
                               QColor::fromRgba64(quint16(x * 1600), quint16(y * 2100), 0x8000, 0xFFFF - x * 256));
    const QByteArray png = encode(deep, "png");
    // Byte 24 of a PNG is the bit depth: 8 signature bytes, then the IHDR length, type, width and
    // height of 4 bytes each.
    ASSERT_EQ(int(quint8(png[24])), 16);
    const QImage out = decoded(PocketImport::item(write("deep.png", png), false));
    ASSERT_EQ(out.size(), deep.size());
    EXPECT_TRUE(out.hasAlphaChannel());
    // Two corners and one inner point; 16-bit values rounded to 8 bits may differ by one.
    for (const QPoint p : {QPoint(0, 0), QPoint(39, 29), QPoint(17, 11)}) {
        const QColor want = deep.pixelColor(p);
        const QColor got = out.pixelColor(p);
        EXPECT_NEAR(got.red(), want.red(), 1) << p.x() << "," << p.y();
        EXPECT_NEAR(got.green(), want.green(), 1);
        EXPECT_NEAR(got.blue(), want.blue(), 1);
        EXPECT_NEAR(got.alpha(), want.alpha(), 1);
    }

    QImage gray(16, 8, QImage::Format_Grayscale16);
    for (int y = 0; y < gray.height(); ++y)
        for (int x = 0; x < gray.width(); ++x)
            reinterpret_cast<quint16*>(gray.scanLine(y))[x] = quint16(x * 4000 + y);
    const QImage grayOut = decoded(PocketImport::item(write("gray.png", encode(gray, "png")), true));
    ASSERT_EQ(grayOut.size(), gray.size());
    // Pixel (15, 0) holds 60,000; divided by 257 (65,535/255) that is 233 at 8 bits, with one step
    // allowed for rounding. This photo is optimized, so it goes through JPEG.
    EXPECT_NEAR(qGray(grayOut.pixel(15, 0)), 15 * 4000 / 257, 1);
}

TEST_F(PocketImportTest, oversizedOrUnreadablePhotoHeadersAreRefusedBeforeDecoding) {
    // A tiny PNG whose header claims 30000 × 30000 pixels.
    QByteArray png = encode(gradient(2, 2), "png");
    // Width and height are the IHDR's first data bytes, at 16 and 20; its CRC at 29 covers the 17
    // bytes of type and data from 12, so the file stays valid and lies only about its size.
    ASSERT_EQ(png.mid(12, 4), "IHDR");
    putBigEndian(png, 16, 30000);
    putBigEndian(png, 20, 30000);
    putBigEndian(png, 29, crc32(png.mid(12, 17)));
    const Failure bomb = failureOf(write("bomb.png", png), true);
    // 30,000 × 30,000 is 900 million pixels, far over the 100 million the import takes.
    EXPECT_EQ(bomb.which(), Failure::Case::unreadable);

    // A JPEG cut off before its frame header has no size to go by: refused, never a 1-pixel image.
    const QByteArray jpeg = encode(gradient(50, 50), "jpeg", 90);
    const Failure cut = failureOf(write("cut.jpg", jpeg.left(20)), false);
    EXPECT_EQ(cut.which(), Failure::Case::unreadable);
    EXPECT_EQ(cut.message(), "“cut.jpg” couldn’t be read.");
}

TEST_F(PocketImportTest, notesKeepTheirBytesAndNameWithoutExtension) {
    // A UTF-8 byte-order mark, accented letters and an emoji; all of it, the mark included, is
    // kept byte for byte.
    const QByteArray text = "\xEF\xBB\xBFIdeas for the garden: \xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\xB1\n";
    const PocketItem note = PocketImport::item(write("Ideas.md", text), true);
    EXPECT_EQ(note.kind, PocketItem::Kind::note);
    EXPECT_EQ(note.name, "Ideas");
    EXPECT_EQ(bytesOf(note), text);

    // An empty file is a valid, empty note.
    const PocketItem empty = PocketImport::item(write("Empty.txt", {}), true);
    EXPECT_EQ(empty.kind, PocketItem::Kind::note);
    EXPECT_TRUE(empty.data.empty());

    // A name that starts with a dot and has no other keeps all of it; from archive.tar.txt only
    // the last extension goes.
    EXPECT_EQ(PocketImport::item(write(".profile", "export A=1\n"), true).name, ".profile");
    EXPECT_EQ(PocketImport::item(write("archive.tar.txt", "x"), true).name, "archive.tar");
}

TEST_F(PocketImportTest, nonTextIsUnsupported) {
    // Given as 35 bytes, since the GIF holds zero bytes that would end a C string.
    const QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                         "\x00\x02\x02\x44\x01\x00;",
                         35);
    // A UTF-16 byte-order mark and u"Hello", five code units of two bytes each, without the
    // terminator.
    const QByteArray utf16 = QByteArray("\xFF\xFE", 2) + QByteArray(reinterpret_cast<const char*>(u"Hello"), 10);
    // A GIF, UTF-16 text, a zero byte inside text, an overlong UTF-8 form, an encoded surrogate
    // and a sequence cut off at the end: none of them is text.
    const QByteArray cases[] = {gif,
                                utf16,
                                QByteArray("abc\0def", 7),
                                QByteArray("\xC0\xAF"),
                                QByteArray("\xED\xA0\x80"),
                                QByteArray("caf\xC3")};
    for (const QByteArray& bytes : cases) {
        const Failure f = failureOf(write("file.txt", bytes), true);
        EXPECT_EQ(f.which(), Failure::Case::unsupported) << bytes.toHex().toStdString();
    }
    // The message names what a vault holds.
    EXPECT_EQ(failureOf(write("anim.gif", gif), true).message(),
              "“anim.gif” can’t be added — Pocket Vaults hold text notes, photos (JPEG, PNG, HEIC) and PDFs.");
}

TEST_F(PocketImportTest, oversizedNotesAreRefusedWithTheirOwnAdvice) {
    const QByteArray exact(PocketImport::kLimitBytes, 'a');
    // A note of exactly the limit is taken in full.
    EXPECT_EQ(PocketImport::item(write("exact.txt", exact), true).data.size(), std::size_t(PocketImport::kLimitBytes));

    const Failure f = failureOf(write("long.txt", exact + "b"), true);
    EXPECT_EQ(f.which(), Failure::Case::tooLarge);
    EXPECT_EQ(f.message(), "“long.txt” is " + larkhold::formatByteCount(PocketImport::kLimitBytes + 1) +
                               " — the limit per file is 5 MB. Split it into smaller notes.");
    // Notes get the advice to split, never the photo advice.
    EXPECT_FALSE(f.message().contains("Optimize photos"));

    // A large binary file is not a long note, wherever its first non-text byte lies.
    for (const qsizetype at :
         {qsizetype(100), qsizetype(65'536), qsizetype(5'500'000), qsizetype(6 * 1024 * 1024 - 1)}) {
        // Positions early on, at the 64 KiB mark, past the 5 MB limit and at the last byte of 6
        // MiB: a zero or 0xFF byte, never found in UTF-8 text, makes the file unsupported rather
        // than too large, so the check cannot stop at the limit.
        QByteArray binary(6 * 1024 * 1024, 'a');
        binary[at] = '\0';
        EXPECT_EQ(failureOf(write("video.bin", binary), true).which(), Failure::Case::unsupported) << at;
        binary[at] = '\xFF';
        EXPECT_EQ(failureOf(write("video.bin", binary), true).which(), Failure::Case::unsupported) << at;
    }
    // Text whose characters straddle the pieces it is read in is still text.
    QByteArray accents;
    // Each round adds 11 bytes, characters of 2, 1, 3, 1 and 4 bytes; no power of two is a
    // multiple of 11, so characters fall across any piece boundary.
    while (accents.size() < 6 * 1024 * 1024)
        accents += "\xC3\xA9t\xE2\x82\xAC \xF0\x9F\x8C\xB1";
    // Valid text past the limit is too large, not unsupported.
    EXPECT_EQ(failureOf(write("accents.txt", accents), true).which(), Failure::Case::tooLarge);
    // Cut off in the middle of its last character: not text.
    EXPECT_EQ(failureOf(write("cut.txt", accents + "\xF0\x9F"), true).which(), Failure::Case::unsupported);
}

TEST_F(PocketImportTest, missingFilesAndFoldersAreUnreadable) {
    // A missing file is unreadable and named in the message.
    EXPECT_EQ(failureOf(path("gone.txt"), true).message(), "“gone.txt” couldn’t be read.");
    ASSERT_TRUE(QDir(dir_.path()).mkdir("Folder.pdf"));
    // A folder is unreadable even with a PDF extension.
    EXPECT_EQ(failureOf(path("Folder.pdf"), true).which(), Failure::Case::unreadable);
    // Opening a pipe would wait for a writer that never comes.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe.txt")).constData(), 0600), 0);
    EXPECT_EQ(failureOf(path("pipe.txt"), true).which(), Failure::Case::unreadable);
}

// Photos of 100 million pixels, the most the import takes, must be imported within a fixed amount
// of memory. Each import runs in a fresh process of this executable, so that its peak resident size
// is its own; the files are made in another one, which may use what it likes.
int makeUniformPhoto(const QStringList& arguments) {
    // Arguments: the output path, a QImage::Format number, the writer's type and a named colour
    // space number. Returns 2 for a wrong count and 1 when the image cannot be made or written.
    if (arguments.size() != 4)
        return 2;
    // One colour over the whole picture, so that the file is small however many pixels it has.
    QImage image(10'000, 10'000, QImage::Format(arguments[1].toInt()));
    // 10,000 × 10,000 is 100 million pixels; as RGBA64 that is 800 MB in this process.
    if (image.isNull())
        return 1;
    image.fill(QColor::fromRgba64(0x1234, 0x5678, 0x9ABC, 0xFFFF));
    image.setColorSpace(QColorSpace(QColorSpace::NamedColorSpace(arguments[3].toInt())));
    const QByteArray type = arguments[2].toLatin1();
    QImageWriter writer(arguments[0], type);
    writer.setQuality(type == "png" ? 0 : 90); // PNG: the strongest compression
    return writer.write(image) ? 0 : 1;
}

// Prints "<failure case or -1> <width of the result> <peak resident KiB>".
int importPhoto(const QStringList& arguments) {
    if (arguments.size() != 2)
        return 2;
    // -1 means imported; any other value is the Failure case's number.
    int failure = -1;
    int width = 0;
    try {
        const PocketItem item = PocketImport::item(arguments[0], arguments[1] == QLatin1String("1"));
        QByteArray bytes =
            QByteArray::fromRawData(reinterpret_cast<const char*>(item.data.data()), qsizetype(item.data.size()));
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        width = QImageReader(&buffer).size().width(); // from the header: nothing more is decoded
    } catch (const Failure& f) {
        failure = int(f.which());
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in KiB, the unit the parent compares against.
    std::printf("%d %d %ld\n", failure, width, long(usage.ru_maxrss));
    return 0;
}

// Both jobs are registered while static objects are initialised, before any test runs; the names
// are the ones runChildJob is given below.
const bool photoJobs = larkhold::test::registerChildJob(QStringLiteral("make-photo"), makeUniformPhoto) &&
                       larkhold::test::registerChildJob(QStringLiteral("import-photo"), importPhoto);

class PhotoMemory : public PocketImportTest {
protected:
    // A 10,000 × 10,000 photo decoded at 8 bits with alpha is 400 MB on its own, 800 MB at 16
    // bits.
    static constexpr long kCeilingKiB = 1024 * 1024; // 1 GiB

    struct Imported {
        bool ok = false;
        int failure = -1; // Failure::Case when not ok
        int width = 0;
        long peakKiB = 0;
    };

    // Runs import-photo and reads back its three numbers; a child that was killed or printed
    // something else fails the test and comes back not ok. Each peak is printed in MiB for whoever
    // reads the log.
    static Imported importInChild(const QString& file, bool optimize) {
        const larkhold::test::ChildOutcome run = larkhold::test::runChildJob(
            QStringLiteral("import-photo"), {file, optimize ? QStringLiteral("1") : QStringLiteral("0")});
        const QStringList report = QString::fromUtf8(run.output).trimmed().split(QLatin1Char(' '));
        Imported in;
        if (!run.finished || run.exitCode != 0 || report.size() != 3) {
            ADD_FAILURE() << "the import of " << file.toStdString() << " ended without a report (killed?) "
                          << run.errors.toStdString();
            return in;
        }
        in.failure = report[0].toInt();
        in.ok = in.failure < 0;
        in.width = report[1].toInt();
        in.peakKiB = report[2].toLong();
        std::fprintf(stderr, "import of %s (%s): peak %ld MiB\n", qPrintable(QFileInfo(file).fileName()),
                     optimize ? "optimized" : "full size", in.peakKiB / 1024);
        return in;
    }

    // The format and colour space are passed as their numbers and the type as text, in the order
    // makeUniformPhoto reads them.
    QString makeUniform(const QString& name, QImage::Format format, const char* type,
                        QColorSpace::NamedColorSpace space = QColorSpace::SRgb) const {
        const QString file = path(name);
        const larkhold::test::ChildOutcome run = larkhold::test::runChildJob(
            QStringLiteral("make-photo"),
            {file, QString::number(int(format)), QString::fromLatin1(type), QString::number(int(space))});
        EXPECT_TRUE(run.finished && run.exitCode == 0) << "could not make " << name.toStdString();
        return file;
    }
};

TEST_F(PhotoMemory, SixteenBitPngOfTheLargestSize) {
    const QString png = makeUniform(QStringLiteral("deep.png"), QImage::Format_RGBA64, "png");
    // One colour everywhere keeps 100 million pixels under a megabyte.
    ASSERT_LT(QFileInfo(png).size(), 1024 * 1024) << "a file of under a megabyte";
    const QByteArray head = readHead(png);
    ASSERT_EQ(int(quint8(head[24])), 16) << "the file really has 16 bits a sample";

    const Imported optimized = importInChild(png, true);
    EXPECT_TRUE(optimized.ok) << optimized.failure;
    // Optimized, the long side goes from 10,000 to 2,500.
    EXPECT_EQ(optimized.width, 2500);
    EXPECT_LT(optimized.peakKiB, kCeilingKiB);

    const Imported full = importInChild(png, false);
    EXPECT_TRUE(full.ok) << full.failure;
    EXPECT_EQ(full.width, 10'000);
    EXPECT_LT(full.peakKiB, kCeilingKiB);
}

TEST_F(PhotoMemory, EightBitPngAndJpegOfTheLargestSize) {
    // The JPEG is wide-gamut: its colours are brought to sRGB in place too.
    for (const auto& [name, type] : {std::pair{"wide.png", "png"}, std::pair{"wide.jpg", "jpeg"}}) {
        const bool jpeg = std::strcmp(type, "jpeg") == 0;
        // The JPEG has no alpha and is tagged Display P3; the PNG has alpha and is sRGB.
        const QString file = makeUniform(QString::fromLatin1(name), jpeg ? QImage::Format_RGB32 : QImage::Format_ARGB32,
                                         type, jpeg ? QColorSpace::DisplayP3 : QColorSpace::SRgb);
        for (const bool optimize : {true, false}) {
            const Imported imported = importInChild(file, optimize);
            EXPECT_TRUE(imported.ok) << name << " " << optimize << " " << imported.failure;
            // The width is read from the result's header: 2500 when optimized, 10,000 when kept at
            // size.
            EXPECT_EQ(imported.width, optimize ? 2500 : 10'000) << name;
            EXPECT_LT(imported.peakKiB, kCeilingKiB) << name << (optimize ? " optimized" : " full size");
        }
    }
}
