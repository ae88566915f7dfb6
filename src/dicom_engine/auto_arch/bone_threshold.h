#pragma once
// The automatic bone threshold of a whole CT array: the grey level that separates bone and teeth
// from soft tissue, from the values alone.
#include "core/array.h"

namespace qv::auto_arch {

// Width of the grey-level window above the soft-tissue peak in which bone is sought; values at or
// beyond it (metal and its artefacts) take no part in the split.
constexpr double METAL_ABOVE_SOFT = 2000.0;

// Bone level of a non-empty [z, y, x] array (callers pass the shrunk CT as 32-bit floats), on the
// array's own scale. Deterministic; reads one element in eight.
double bone_threshold(const Array3<float>& a);

}  // namespace qv::auto_arch
