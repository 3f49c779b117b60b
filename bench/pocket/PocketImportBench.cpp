// The import of photos against ImageMagick writing the same photos anew without their metadata:
// 100 JPEGs of 12 megapixels, the import in its sealed-off decoders as one add of all of them,
// ImageMagick's convert one photo after the other. The goal: the import at least 5 times as fast.
//
// Both write the same JPEG: at full size (the import with "Optimize photos" off), at quality 95,
// without metadata, baseline, the source's chroma sampling kept (ImageMagick keeps a JPEG's own, the
// import its coefficients) and optimised Huffman tables (ImageMagick's default for a photo that fits
// in memory; the import's too). Full size rather than the setting's default of 2500 pixels, because
// scaled down the two would differ in how they resample, and so in what they do, while at full size
// the only difference left is how each gets there.
//
// Environment: LARKHOLD_BENCH_DIR (where to work; default $TMPDIR or /var/tmp).
#include "ImportAhead.h"
#include "PocketImport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace larkhold;

namespace {

// LARKHOLD_BENCH_PHOTOS overrides the count, for a quick look.
int photos() {
    const char* count = std::getenv("LARKHOLD_BENCH_PHOTOS");
    return count ? std::max(1, std::atoi(count)) : 100;
}

double seconds(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A camera-like photo: smooth light with grain, so that it compresses as photos do.
QImage photo() {
    QImage image(4000, 3000, QImage::Format_RGB32);
    QRandomGenerator random(12);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int grain = int(random.bounded(6));
            line[x] = qRgb((x / 16 + grain) & 0xFF, (y / 12 + grain) & 0xFF, ((x + y) / 28 + grain) & 0xFF);
        }
    }
    return image;
}

} // namespace

int main() {
    const int kPhotos = photos();
    const char* base = std::getenv("LARKHOLD_BENCH_DIR");
    if (!base)
        base = std::getenv("TMPDIR");
    QTemporaryDir dir(QString::fromLocal8Bit(base ? base : "/var/tmp") + QStringLiteral("/larkhold-import-XXXXXX"));
    const QString source = dir.filePath(QStringLiteral("photo.jpg"));
    QImageWriter writer(source, "jpeg");
    writer.setQuality(92);
    if (!dir.isValid() || !writer.write(photo())) {
        std::fprintf(stderr, "bench: no photo could be written\n");
        return 1;
    }

    QSize imported;
    auto start = std::chrono::steady_clock::now();
    {
        ImportAhead add(QStringList(kPhotos, source), false);
        for (int i = 0; i < kPhotos; ++i) {
            const PocketItem item = add.next();
            if (item.data.empty())
                return 1;
            if (i == 0)
                imported =
                    QImage::fromData(reinterpret_cast<const uchar*>(item.data.data()), int(item.data.size())).size();
        }
    }
    const double import = seconds(start);

    // The same writing anew in this process: what the sealed-off decoder costs on top.
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray bytes = file.readAll();
    const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPhotos; ++i)
        if (PocketImport::reencodePhoto(view, false, QString()).data.empty())
            return 1;
    const double inProcess = seconds(start);

    start = std::chrono::steady_clock::now();
    const QString target = dir.filePath(QStringLiteral("out.jpg"));
    for (int i = 0; i < kPhotos; ++i) {
        QProcess convert;
        convert.start(QStringLiteral("convert"),
                      {source, QStringLiteral("-strip"), QStringLiteral("-quality"), QStringLiteral("95"), target});
        if (!convert.waitForFinished(-1) || convert.exitCode() != 0) {
            std::fprintf(stderr, "bench: ImageMagick's convert failed\n");
            return 1;
        }
    }
    const double magick = seconds(start);
    if (QImageReader(target).size() != imported || imported != QSize(4000, 3000)) {
        std::fprintf(stderr, "bench: the import and ImageMagick wrote photos of different sizes\n");
        return 1;
    }
    const double faster = magick / import;
    std::printf("ratio pocket-import/imagemagick: %.2f (%.0f ms / %.0f ms for %d photos of 12 MP, %.1f × as fast; "
                "goal ≥ 5 × as fast, %s)\n",
                import / magick, import * 1e3, magick * 1e3, kPhotos, faster, faster >= 5 ? "met" : "NOT met");
    std::printf("ratio pocket-import/reencode-in-process: %.2f (%.0f ms / %.0f ms)\n", import / inProcess, import * 1e3,
                inProcess * 1e3);
    return 0;
}
