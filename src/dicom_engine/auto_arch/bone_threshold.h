#pragma once
// The automatic bone threshold of a whole CT array: the grey level that separates bone and teeth
// from soft tissue, from the values alone.
#include "core/array.h"
#include "core/grey_levels.h"

namespace qv::auto_arch {

using qv::METAL_ABOVE_SOFT;

// Bone level of a non-empty [z, y, x] array (callers pass the shrunk CT as 32-bit floats), on the
// array's own scale. Deterministic; reads one element in eight.
double bone_threshold(const Array3<float>& a);

}  // namespace qv::auto_arch
