#pragma once
// The image resizers that the views and reformats share. They follow the convolution resampling of
// the Python imaging library (Pillow) that the views were first drawn with, so that images match
// pixel for pixel:
//  - each output pixel centre (i + 0.5) * scale is the centre of a kernel stretched by the scale
//    when shrinking (support 2 * scale for bicubic), not stretched when enlarging;
//  - bicubic is the Keys kernel with a = -0.5, bilinear the triangle; weights are normalised to 1;
//  - an axis whose size does not change is not resampled; the columns are resampled first;
//  - 8-bit images use 22-bit fixed-point weights, round half up and clip to 0..255 after each pass;
//    float images keep double-precision sums rounded to float.
#include <cstddef>
#include <cstdint>

#include "core/array.h"

namespace qv {

Image2<float> resize_bicubic(const Image2<float>& image, std::size_t rows, std::size_t cols);
Image2<float> resize_bilinear(const Image2<float>& image, std::size_t rows, std::size_t cols);
Image2<std::uint8_t> resize_bicubic(const Image2<std::uint8_t>& image, std::size_t rows, std::size_t cols);
Image2<std::uint8_t> resize_bilinear(const Image2<std::uint8_t>& image, std::size_t rows, std::size_t cols);

}  // namespace qv
