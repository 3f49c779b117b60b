#include "JpegRewrite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace larkhold::jpegrewrite {

namespace {

struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

extern "C" void jpegFailed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<Errors*>(info->err)->back, 1);
}

// libjpeg reads on past damaged data with a warning, as the decoder of the pixels does; nothing is printed.
extern "C" void jpegSaysNothing(j_common_ptr) {}

struct Sink {
    jpeg_destination_mgr manager;
    const std::function<void(const char*, std::size_t)>* write;
    std::array<JOCTET, 1 << 16> buffer;
};

extern "C" void sinkStart(j_compress_ptr info) {
    auto* sink = reinterpret_cast<Sink*>(info->dest);
    sink->manager.next_output_byte = sink->buffer.data();
    sink->manager.free_in_buffer = sink->buffer.size();
}

extern "C" boolean sinkFull(j_compress_ptr info) {
    auto* sink = reinterpret_cast<Sink*>(info->dest);
    (*sink->write)(reinterpret_cast<const char*>(sink->buffer.data()), sink->buffer.size());
    sinkStart(info);
    return TRUE;
}

extern "C" void sinkEnd(j_compress_ptr info) {
    auto* sink = reinterpret_cast<Sink*>(info->dest);
    (*sink->write)(reinterpret_cast<const char*>(sink->buffer.data()),
                   sink->buffer.size() - sink->manager.free_in_buffer);
}

bool startsWith(const jpeg_saved_marker_ptr marker, const char* signature, std::size_t length) {
    return marker->data_length >= length && std::memcmp(marker->data, signature, length) == 0;
}

// The EXIF orientation of the first directory: 1 (upright) when there is none, 0 when the block
// cannot be read, which leaves the photo to the decoder that reads it as the viewer does.
int orientation(const jpeg_saved_marker_ptr marker) {
    if (!startsWith(marker, "Exif\0\0", 6))
        return 1;
    const JOCTET* tiff = marker->data + 6;
    const std::size_t size = marker->data_length - 6;
    if (size < 8)
        return 0;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 0;
    const auto u16 = [&](std::size_t at) {
        return little ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | tiff[at + 1];
    };
    const auto u32 = [&](std::size_t at) {
        return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                      : std::uint32_t(u16(at)) << 16 | u16(at + 2);
    };
    const std::uint32_t directory = u32(4);
    if (directory > size - 2)
        return 0;
    const unsigned entries = u16(directory);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + std::size_t(i) * 12;
        if (entry + 12 > size)
            return 0;
        if (u16(entry) == 0x0112)
            return u16(entry + 2) == 3 ? int(u16(entry + 8)) : 0;
    }
    return 1;
}

// Whether the pixels as decoded are the photo as shown: upright, plain YCbCr or grey, no profile.
bool asShown(const jpeg_decompress_struct& in) {
    const bool plain = (in.jpeg_color_space == JCS_YCbCr && in.num_components == 3) ||
                       (in.jpeg_color_space == JCS_GRAYSCALE && in.num_components == 1);
    if (!plain || in.data_precision != 8)
        return false;
    for (jpeg_saved_marker_ptr marker = in.marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 2 && startsWith(marker, "ICC_PROFILE", 11))
            return false;
        if (marker->marker == JPEG_APP0 + 1 && orientation(marker) != 1)
            return false;
    }
    return true;
}

// Each coefficient brought from the source's quantisation step to the new one, rounded; bounded to
// what a baseline JPEG of 8 bits can hold, which only a damaged source would exceed. Most blocks are
// mostly zeros, so the whole block is worked at once, eight at a time where the processor can.
void requantiseBlock(JCOEF* block, const std::array<float, DCTSIZE2>& factor) {
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(-1023);
    const __m128i high = _mm_set1_epi16(1023);
    for (std::size_t k = 0; k < DCTSIZE2; k += 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k));
        // Widened to 32 bits with their signs.
        const __m128i first = _mm_srai_epi32(_mm_unpacklo_epi16(eight, eight), 16);
        const __m128i second = _mm_srai_epi32(_mm_unpackhi_epi16(eight, eight), 16);
        const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(first), _mm_loadu_ps(&factor[k])));
        const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(second), _mm_loadu_ps(&factor[k + 4])));
        const __m128i packed = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(a, b), low), high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block + k), packed);
    }
#else
    for (std::size_t k = 0; k < DCTSIZE2; ++k)
        block[k] = JCOEF(std::clamp(int(std::nearbyint(float(block[k]) * factor[k])), -1023, 1023));
#endif
}

// How often each Huffman symbol occurs, for one table of DC and one of AC codes.
struct Counts {
    std::array<long, 257> dc{};
    std::array<long, 257> ac{};
};

// The bits a coefficient's magnitude takes: its symbol's size category.
int category(int value) {
    const auto magnitude = unsigned(value < 0 ? -value : value);
    return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// Block positions in the order they are coded (zig-zag).
constexpr std::array<int, DCTSIZE2> kZigZag{0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// For each byte of a block's mask of non-zero coefficients in natural order (eight positions), the
// same positions as bits in coding order: a block's coded mask is eight lookups.
struct CodedOrder {
    std::array<std::array<std::uint64_t, 256>, 8> masks{};
    CodedOrder() {
        std::array<int, DCTSIZE2> codedAt{};
        for (int k = 0; k < DCTSIZE2; ++k)
            codedAt[std::size_t(kZigZag[std::size_t(k)])] = k;
        for (std::size_t byte = 0; byte < 8; ++byte)
            for (unsigned bits = 0; bits < 256; ++bits)
                for (std::size_t bit = 0; bit < 8; ++bit)
                    if (bits >> bit & 1)
                        masks[byte][bits] |= std::uint64_t(1) << codedAt[byte * 8 + bit];
    }
};

std::uint64_t nonZeroInCodedOrder(const JCOEF* block) {
    static const CodedOrder order;
    std::uint64_t natural = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t k = 0; k < DCTSIZE2; k += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k + 8)), zero);
        natural |= std::uint64_t(~unsigned(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xFFFFu) << k;
    }
#else
    for (std::size_t k = 0; k < DCTSIZE2; ++k)
        natural |= std::uint64_t(block[k] != 0) << k;
#endif
    std::uint64_t coded = 0;
    for (std::size_t byte = 0; byte < 8; ++byte)
        coded |= order.masks[byte][natural >> (8 * byte) & 0xFF];
    return coded;
}

// The AC symbols of one block, counted as the encoder will write them: runs of zeros (sixteen at a
// time as their own symbol) before each non-zero coefficient, and an end of block unless the last
// coefficient is non-zero.
void countAc(const JCOEF* block, std::array<long, 257>& ac) {
    std::uint64_t coded = nonZeroInCodedOrder(block) & ~std::uint64_t(1);
    int last = 0;
    while (coded) {
        const int at = __builtin_ctzll(coded);
        coded &= coded - 1;
        int run = at - last - 1;
        for (; run > 15; run -= 16)
            ++ac[0xF0];
        ++ac[std::size_t(run << 4 | category(block[kZigZag[std::size_t(at)]]))];
        last = at;
    }
    if (last != DCTSIZE2 - 1)
        ++ac[0x00];
}

// Requantises every block and counts the symbols the encoder will write with it, so that the tables
// made for the photo come from a pass that is needed anyway instead of one of libjpeg's own. The DC
// differences follow the order of the blocks in the output's one scan.
bool requantiseAndCount(jpeg_decompress_struct& in, const jpeg_compress_struct& out, jvirt_barray_ptr* coefficients,
                        std::array<Counts, NUM_HUFF_TBLS>& counts) {
    const bool interleaved = in.num_components > 1;
    for (int c = 0; c < in.num_components; ++c) {
        const jpeg_component_info& from = in.comp_info[c];
        const jpeg_component_info& to = out.comp_info[c];
        const JQUANT_TBL* oldSteps = from.quant_table ? from.quant_table : in.quant_tbl_ptrs[from.quant_tbl_no];
        const JQUANT_TBL* newSteps = out.quant_tbl_ptrs[to.quant_tbl_no];
        if (!oldSteps || !newSteps || to.dc_tbl_no >= NUM_HUFF_TBLS || to.ac_tbl_no >= NUM_HUFF_TBLS)
            return false;
        std::array<float, DCTSIZE2> factor{};
        bool same = true;
        for (int k = 0; k < DCTSIZE2; ++k) {
            factor[std::size_t(k)] = float(oldSteps->quantval[k]) / float(newSteps->quantval[k]);
            same = same && oldSteps->quantval[k] == newSteps->quantval[k];
        }
        const JDIMENSION width = from.width_in_blocks;
        const JDIMENSION height = from.height_in_blocks;
        auto* dc = static_cast<JCOEF*>((*in.mem->alloc_large)(reinterpret_cast<j_common_ptr>(&in), JPOOL_IMAGE,
                                                              std::size_t(width) * height * sizeof(JCOEF)));
        std::array<long, 257>& ac = counts[std::size_t(to.ac_tbl_no)].ac;
        for (JDIMENSION row = 0; row < height; ++row) {
            JBLOCKROW blocks =
                (*in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in), coefficients[c], row, 1, TRUE)[0];
            for (JDIMENSION column = 0; column < width; ++column) {
                if (!same)
                    requantiseBlock(blocks[column], factor);
                countAc(blocks[column], ac);
                dc[std::size_t(row) * width + column] = blocks[column][0];
            }
        }
        // One scan of all components goes MCU by MCU, each with v × h blocks of each component;
        // blocks past the edges are the encoder's own, which repeat the last DC and hold no AC.
        const int across = interleaved ? from.h_samp_factor : 1;
        const int down = interleaved ? from.v_samp_factor : 1;
        const auto mcus = [](JDIMENSION pixels, int samples) {
            const JDIMENSION side = JDIMENSION(samples) * DCTSIZE;
            return (pixels + side - 1) / side;
        };
        const JDIMENSION mcuColumns = interleaved ? mcus(in.image_width, in.max_h_samp_factor) : width;
        const JDIMENSION mcuRows = interleaved ? mcus(in.image_height, in.max_v_samp_factor) : height;
        std::array<long, 257>& dcCounts = counts[std::size_t(to.dc_tbl_no)].dc;
        int previous = 0;
        for (JDIMENSION mcuRow = 0; mcuRow < mcuRows; ++mcuRow)
            for (JDIMENSION mcuColumn = 0; mcuColumn < mcuColumns; ++mcuColumn)
                for (int v = 0; v < down; ++v)
                    for (int h = 0; h < across; ++h) {
                        const JDIMENSION row = mcuRow * JDIMENSION(down) + JDIMENSION(v);
                        const JDIMENSION column = mcuColumn * JDIMENSION(across) + JDIMENSION(h);
                        if (row >= height || column >= width) {
                            ++dcCounts[0];
                            ++ac[0x00];
                            continue;
                        }
                        const int value = dc[std::size_t(row) * width + column];
                        ++dcCounts[std::size_t(category(value - previous))];
                        previous = value;
                    }
    }
    return true;
}

// An optimal table of at most 16 bits a code for `frequencies` (JPEG's Annex K.2, as libjpeg makes
// its own). Every symbol the encoder might write counts at least once, so that each has a code
// whatever the counting missed.
bool makeTable(std::array<long, 257> frequencies, bool dc, JHUFF_TBL& table) {
    if (dc) {
        for (std::size_t s = 0; s <= 11; ++s)
            ++frequencies[s];
    } else {
        ++frequencies[0x00];
        ++frequencies[0xF0];
        for (std::size_t run = 0; run < 16; ++run)
            for (std::size_t size = 1; size <= 10; ++size)
                ++frequencies[run << 4 | size];
    }
    // One code point no symbol gets, so that no code is all ones.
    frequencies[256] = 1;
    constexpr int kLongest = 32;
    std::array<int, 257> codeSize{};
    std::array<int, 257> others{};
    others.fill(-1);
    for (;;) {
        int c1 = -1, c2 = -1;
        long least = 1000000000L;
        for (int i = 0; i <= 256; ++i)
            if (frequencies[std::size_t(i)] && frequencies[std::size_t(i)] <= least) {
                least = frequencies[std::size_t(i)];
                c1 = i;
            }
        least = 1000000000L;
        for (int i = 0; i <= 256; ++i)
            if (frequencies[std::size_t(i)] && frequencies[std::size_t(i)] <= least && i != c1) {
                least = frequencies[std::size_t(i)];
                c2 = i;
            }
        if (c2 < 0)
            break;
        frequencies[std::size_t(c1)] += frequencies[std::size_t(c2)];
        frequencies[std::size_t(c2)] = 0;
        ++codeSize[std::size_t(c1)];
        while (others[std::size_t(c1)] >= 0) {
            c1 = others[std::size_t(c1)];
            ++codeSize[std::size_t(c1)];
        }
        others[std::size_t(c1)] = c2;
        ++codeSize[std::size_t(c2)];
        while (others[std::size_t(c2)] >= 0) {
            c2 = others[std::size_t(c2)];
            ++codeSize[std::size_t(c2)];
        }
    }
    std::array<int, kLongest + 1> bits{};
    for (int i = 0; i <= 256; ++i) {
        // Codes past 32 bits need counts far beyond any photo's; should they come, libjpeg makes the tables.
        if (codeSize[std::size_t(i)] > kLongest)
            return false;
        if (codeSize[std::size_t(i)])
            ++bits[std::size_t(codeSize[std::size_t(i)])];
    }
    // Codes longer than 16 bits are brought down two at a time, as Annex K.3 shows.
    for (int i = kLongest; i > 16; --i)
        while (bits[std::size_t(i)] > 0) {
            int j = i - 2;
            while (bits[std::size_t(j)] == 0)
                --j;
            bits[std::size_t(i)] -= 2;
            ++bits[std::size_t(i - 1)];
            bits[std::size_t(j + 1)] += 2;
            --bits[std::size_t(j)];
        }
    int longest = 16;
    while (bits[std::size_t(longest)] == 0)
        --longest;
    --bits[std::size_t(longest)]; // the code point kept free
    std::memset(table.bits, 0, sizeof(table.bits));
    for (int i = 1; i <= 16; ++i)
        table.bits[i] = UINT8(bits[std::size_t(i)]);
    int next = 0;
    for (int size = 1; size <= kLongest; ++size)
        for (int symbol = 0; symbol < 256; ++symbol)
            if (codeSize[std::size_t(symbol)] == size)
                table.huffval[next++] = UINT8(symbol);
    table.sent_table = FALSE;
    return true;
}

// Holds nothing that needs destroying: libjpeg's failures jump back here over its own frames.
bool rewriteOrJump(jpeg_decompress_struct& in, jpeg_compress_struct& out, Errors& errors, Sink& sink, ByteView jpeg,
                   int quality, std::int64_t maxPixels) {
    if (setjmp(errors.back))
        return false;
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_save_markers(&in, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&in, JPEG_APP0 + 2, 16);
    if (jpeg_read_header(&in, TRUE) != JPEG_HEADER_OK)
        return false;
    if (in.image_width == 0 || in.image_height == 0 ||
        std::int64_t(in.image_width) * std::int64_t(in.image_height) > maxPixels || !asShown(in))
        return false;
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);

    jpeg_copy_critical_parameters(&in, &out);
    // The source's version and resolution are its own; the output gets the defaults, as any photo written anew.
    out.JFIF_major_version = 1;
    out.JFIF_minor_version = 1;
    out.density_unit = 0;
    out.X_density = 1;
    out.Y_density = 1;
    jpeg_set_quality(&out, quality, TRUE);
    for (int c = 0; c < out.num_components; ++c)
        out.comp_info[c].quant_tbl_no = c == 0 ? 0 : 1;
    // Huffman tables made for the photo: some 5 % smaller than the standard ones, nothing lost.
    auto* counts = static_cast<std::array<Counts, NUM_HUFF_TBLS>*>((*in.mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(&in), JPOOL_IMAGE, sizeof(std::array<Counts, NUM_HUFF_TBLS>)));
    *counts = {};
    if (!requantiseAndCount(in, out, coefficients, *counts))
        return false;
    for (int c = 0; c < out.num_components; ++c) {
        const jpeg_component_info& to = out.comp_info[c];
        JHUFF_TBL*& dcTable = out.dc_huff_tbl_ptrs[to.dc_tbl_no];
        JHUFF_TBL*& acTable = out.ac_huff_tbl_ptrs[to.ac_tbl_no];
        if (!dcTable || !acTable)
            return false;
        if (!makeTable((*counts)[std::size_t(to.dc_tbl_no)].dc, true, *dcTable) ||
            !makeTable((*counts)[std::size_t(to.ac_tbl_no)].ac, false, *acTable)) {
            out.optimize_coding = TRUE;
            break;
        }
    }
    out.dest = &sink.manager;
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    return true;
}

} // namespace

bool rewrite(ByteView jpeg, int quality, std::int64_t maxPixels,
             const std::function<void(const char*, std::size_t)>& write) {
    if (jpeg.empty())
        return false;
    jpeg_decompress_struct in{};
    jpeg_compress_struct out{};
    Errors errors{};
    in.err = jpeg_std_error(&errors.manager);
    out.err = &errors.manager;
    errors.manager.error_exit = jpegFailed;
    errors.manager.output_message = jpegSaysNothing;
    auto sink = std::make_unique<Sink>();
    sink->write = &write;
    sink->manager.init_destination = sinkStart;
    sink->manager.empty_output_buffer = sinkFull;
    sink->manager.term_destination = sinkEnd;
    const bool written = rewriteOrJump(in, out, errors, *sink, jpeg, quality, maxPixels);
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    return written;
}

} // namespace larkhold::jpegrewrite
