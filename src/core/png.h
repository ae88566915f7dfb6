#pragma once
// PNG encoding and decoding.
#include <cstdint>
#include <string>

#include "core/array.h"

namespace qv {

// 8-bit grey PNG at zlib compression `level` (0..9, above 9 taken as 9; below 0 zlib's default),
// every row Sub-filtered; large images are compressed in bands on several cores.
std::string encode_png_grey(const Image2<std::uint8_t>& image, int level);
// 8-bit RGBA PNG; `rgba` holds rows * cols * 4 bytes.
std::string encode_png_rgba(const std::uint8_t* rgba, std::size_t rows, std::size_t cols, int level);
// Decodes a PNG to 8-bit RGBA (for tests and uploaded images); throws std::runtime_error.
std::string decode_png_rgba(const std::string& png, std::size_t& rows, std::size_t& cols);

}  // namespace qv
