#pragma once
// Grey-level settings shared by the modules that read CT values.

namespace qv {

// Width of the grey-level window above the soft-tissue level in which bone is sought; values at or
// beyond it (metal and its artefacts) take no part in finding bone.
constexpr double METAL_ABOVE_SOFT = 2000.0;

}  // namespace qv
