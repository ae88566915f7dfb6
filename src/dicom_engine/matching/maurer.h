#pragma once
// The signed Maurer distance of a 0/1 mask on a grid of the given spacing (x, y, z), in mm, with the
// settings the teeth map needs written out: negative inside, not squared, image spacing used,
// background 0.
#include <cstdint>

#include "core/array.h"

namespace qv::matching {
Array3<float> signed_maurer_mm(const Array3<std::uint8_t>& mask, const Spacing& spacing);
}
