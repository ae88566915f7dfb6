#pragma once
// The phantom the benchmarks load: the jaw at the size of a clinic's CT.
#include "fixtures/phantom/phantom.h"

namespace qv::bench {

// 600 x 600 x 450 voxels of 0.2 mm, the phantom's other settings as they come.
inline phantom::Params clinic_size_phantom() {
    phantom::Params params;
    params.voxel_mm = 0.2;
    params.nx = params.ny = 600;
    params.nz = 450;
    return params;
}

}  // namespace qv::bench
