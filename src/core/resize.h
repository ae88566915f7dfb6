#pragma once
// The image resizers that the views and reformats share (one implementation, kernel in resize.cpp).
#include <cstddef>

#include "core/array.h"

namespace qv {

// Resizes to (rows, cols) as the image library of the views does; values stay float, the caller
// quantises.
Image2<float> resize_bicubic(const Image2<float>& image, std::size_t rows, std::size_t cols);
Image2<float> resize_bilinear(const Image2<float>& image, std::size_t rows, std::size_t cols);

}  // namespace qv
