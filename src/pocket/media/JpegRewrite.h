#pragma once

#include "SecureBytes.h"

#include <cstddef>
#include <functional>

namespace larkhold::jpegrewrite {

// A JPEG kept at its pixel size, written anew at `quality` from its own DCT coefficients, which are
// requantised to the new tables: no inverse and forward transform, no colour conversion, and no
// marker of the source (EXIF, comments, profiles, resolution) goes along. Everything written goes to
// `write`, which must not throw.
//
// Declines (false, having perhaps written part of an output the caller drops) what only decoding to
// pixels does right: a photo stored turned (an EXIF orientation other than upright), one with a
// colour profile (which is brought to sRGB), one in colours other than YCbCr or grey, one of more
// than `maxPixels`, and anything libjpeg cannot read through.
bool rewrite(ByteView jpeg, int quality, std::int64_t maxPixels,
             const std::function<void(const char*, std::size_t)>& write);

} // namespace larkhold::jpegrewrite
