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

// Damaged data is warned about and read on, as every other decoder of ours does; nothing is printed.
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

bool requantise(jpeg_decompress_struct& in, const jpeg_compress_struct& out, jvirt_barray_ptr* coefficients) {
    for (int c = 0; c < in.num_components; ++c) {
        const jpeg_component_info& from = in.comp_info[c];
        const JQUANT_TBL* oldSteps = from.quant_table ? from.quant_table : in.quant_tbl_ptrs[from.quant_tbl_no];
        const JQUANT_TBL* newSteps = out.quant_tbl_ptrs[out.comp_info[c].quant_tbl_no];
        if (!oldSteps || !newSteps)
            return false;
        std::array<float, DCTSIZE2> factor{};
        bool same = true;
        for (int k = 0; k < DCTSIZE2; ++k) {
            factor[std::size_t(k)] = float(oldSteps->quantval[k]) / float(newSteps->quantval[k]);
            same = same && oldSteps->quantval[k] == newSteps->quantval[k];
        }
        if (same)
            continue;
        for (JDIMENSION row = 0; row < from.height_in_blocks; ++row) {
            JBLOCKARRAY blocks =
                (*in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in), coefficients[c], row, 1, TRUE);
            for (JDIMENSION column = 0; column < from.width_in_blocks; ++column)
                requantiseBlock(blocks[0][column], factor);
        }
    }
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
    if (!requantise(in, out, coefficients))
        return false;

    // Huffman tables made for the photo: some 5 % smaller than the standard ones, nothing lost.
    out.optimize_coding = TRUE;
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
