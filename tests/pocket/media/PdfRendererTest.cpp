/*
 * Exercises the PDF renderer, which reads a document in a separate process. A load moves its state
 * from loading to ready, unreadable or unconfined, a request is answered through the rendered
 * signal, and close ends the process and brings the state back to empty. The static check tells
 * whether a document can be read within a deadline. After each failure, crash or close, the tests
 * look at pdfRenderers(), the renderer processes alive at that moment, to see that none is left.
 * Limits changed for a test are reset with an empty set before it ends.
 */
#include "PdfRenderer.h"

#include "DecoderClientTesting.h"
#include "TestPdfs.h"

#include <QFile>
#include <csignal>
#include <gtest/gtest.h>

using larkhold::PdfRenderer;
using larkhold::test::answeredEventually;
using larkhold::test::viewOf;
using namespace std::chrono_literals;

TEST(PdfRendererTest, PagesAreDrawnByAProcessThatClosingEnds) {
    PdfRenderer renderer;
    renderer.load(viewOf(larkhold::test::pagesPdf(3)));
    ASSERT_TRUE(answeredEventually([&] { return renderer.state() != PdfRenderer::State::loading; }));
    ASSERT_EQ(renderer.state(), PdfRenderer::State::ready);
    EXPECT_EQ(renderer.pageSizes(), QList<QSizeF>(3, QSizeF(200, 300)));
    // One loaded document, one live renderer process.
    EXPECT_EQ(larkhold::test::pdfRenderers().size(), 1);

    QList<std::pair<int, QImage>> drawn;
    QObject::connect(&renderer, &PdfRenderer::rendered, [&](int page, const QImage& image) { drawn.append({page, image}); });
    // A request replaces the pages not yet begun; out-of-range pages and sizes are never asked for.
    renderer.request({{0, QSize(100, 150)}, {7, QSize(10, 10)}, {1, QSize(0, 10)}});
    renderer.request({{2, QSize(40, 60)}, {1, QSize(100000, 10)}});
    // Page 2 at 40×60 is the last valid page of the last request, so once it arrives nothing more
    // is due; page 0 shows up only if it had begun before the second request replaced the first.
    ASSERT_TRUE(answeredEventually([&] { return drawn.size() >= 1 && drawn.back().first == 2; }));
    for (const auto& [page, image] : drawn) {
        EXPECT_TRUE(page == 0 || page == 2);
        EXPECT_EQ(image.size(), page == 0 ? QSize(100, 150) : QSize(40, 60));
        // The test document's pages hold no content, so their middle is white.
        EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::white)) << "a blank page";
    }
    EXPECT_EQ(renderer.state(), PdfRenderer::State::ready);

    renderer.close();
    EXPECT_EQ(renderer.state(), PdfRenderer::State::empty);
    EXPECT_TRUE(larkhold::test::pdfRenderers().isEmpty());
}

TEST(PdfRendererTest, APageTreeThatListsItselfIsUnreadableInTimeAndHoldsNothing) {
    const QByteArray looping = larkhold::test::selfListingPdf();
    // With a two-second deadline, a page tree that lists itself gives unreadable instead of
    // holding the caller.
    EXPECT_EQ(PdfRenderer::check(viewOf(looping), 2s), PdfRenderer::Check::unreadable);
    EXPECT_EQ(PdfRenderer::check(viewOf(larkhold::test::pagesPdf(1)), PdfRenderer::kDeadline),
              PdfRenderer::Check::readable);
    EXPECT_EQ(PdfRenderer::check(viewOf(QByteArray("%PDF-1.4\nno document\n")), PdfRenderer::kDeadline),
              PdfRenderer::Check::unreadable);
    EXPECT_TRUE(larkhold::test::pdfRenderers().isEmpty());

    // The constructor's argument is the deadline a load is given.
    PdfRenderer renderer(2s);
    renderer.load(viewOf(looping));
    // load returns before the process has answered.
    EXPECT_EQ(renderer.state(), PdfRenderer::State::loading);
    ASSERT_TRUE(answeredEventually([&] { return renderer.state() != PdfRenderer::State::loading; }));
    EXPECT_EQ(renderer.state(), PdfRenderer::State::unreadable);
    EXPECT_TRUE(larkhold::test::pdfRenderers().isEmpty());

    // Closing while the library loops (a lock, say) ends the process at once.
    PdfRenderer stuck;
    stuck.load(viewOf(looping));
    // Waiting until the process exists makes close end a running one, not one still starting.
    ASSERT_TRUE(answeredEventually([&] { return !larkhold::test::pdfRenderers().isEmpty(); }));
    stuck.close();
    EXPECT_EQ(stuck.state(), PdfRenderer::State::empty);
    EXPECT_TRUE(larkhold::test::pdfRenderers().isEmpty());
}

TEST(PdfRendererTest, ARendererThatCrashesLeavesTheDocumentUnreadable) {
    PdfRenderer renderer;
    renderer.load(viewOf(larkhold::test::pagesPdf(2)));
    ASSERT_TRUE(answeredEventually([&] { return renderer.state() != PdfRenderer::State::loading; }));
    // One renderer process, the one sent a segmentation fault signal below to stand for a crash of
    // the PDF library.
    ASSERT_EQ(larkhold::test::pdfRenderers().size(), 1);
    ::kill(larkhold::test::pdfRenderers().front(), SIGSEGV);
    ASSERT_TRUE(answeredEventually([&] { return renderer.state() != PdfRenderer::State::ready; }));
    EXPECT_EQ(renderer.state(), PdfRenderer::State::unreadable);
    // A request after the crash leaves the state unreadable.
    renderer.request({{0, QSize(10, 10)}});
    EXPECT_EQ(renderer.state(), PdfRenderer::State::unreadable);
}

// A PDF that grows the PDF library by gigabytes ends at the renderer's cap, not at the machine's.
TEST(PdfRendererTest, NestedFormsEndAtTheRenderersMemoryCap) {
    // 256 << 20 bytes is 256 MiB of address space; the second limit, 600, is processor seconds, so
    // time does not end the render first.
    constexpr std::uint64_t cap = 256 << 20;
    PdfRenderer::setLimitsForTesting({cap, 600});
    // No deadline in the way: what ends the renderer is the cap.
    PdfRenderer renderer(std::chrono::hours(1));
    renderer.load(viewOf(larkhold::test::nestedFormsPdf()));
    ASSERT_TRUE(answeredEventually([&] { return renderer.state() != PdfRenderer::State::loading; }));
    // Loading fits under the cap; it is rendering the nested forms that outgrows it.
    ASSERT_EQ(renderer.state(), PdfRenderer::State::ready);
    ASSERT_EQ(larkhold::test::pdfRenderers().size(), 1);
    QFile limits(QStringLiteral("/proc/%1/limits").arg(larkhold::test::pdfRenderers().front()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QByteArray table = limits.readAll();
    // The kernel's limits table gives the soft value right after the padded name; the space after
    // the number keeps a longer number from matching.
    EXPECT_TRUE(table.contains(QByteArray("Max address space         ") + QByteArray::number(cap) + ' '))
        << table.constData();
    renderer.request({{0, QSize(100, 150)}});
    ASSERT_TRUE(answeredEventually([&] { return renderer.state() != PdfRenderer::State::ready; }));
    EXPECT_EQ(renderer.state(), PdfRenderer::State::unreadable);
    EXPECT_TRUE(larkhold::test::pdfRenderers().isEmpty());
    // An empty set brings the default limits back for later tests.
    PdfRenderer::setLimitsForTesting({});
}

// A renderer that cannot seal itself off (here: given no processor time) reads nothing, and says so.
TEST(PdfRendererTest, ARendererThatCannotBeConfinedReadsNothing) {
    PdfRenderer::setLimitsForTesting({256 << 20, 0});
    PdfRenderer renderer;
    renderer.load(viewOf(larkhold::test::pagesPdf(1)));
    ASSERT_TRUE(answeredEventually([&] { return renderer.state() != PdfRenderer::State::loading; }));
    EXPECT_EQ(renderer.state(), PdfRenderer::State::unconfined);
    // check with no deadline given reports the same.
    EXPECT_EQ(PdfRenderer::check(viewOf(larkhold::test::pagesPdf(1))), PdfRenderer::Check::unconfined);
    PdfRenderer::setLimitsForTesting({});
}
