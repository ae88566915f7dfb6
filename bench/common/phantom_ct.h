#pragma once
// The phantom the benchmarks load: the jaw at the size of a clinic's CT.
#include <cstdio>

#include "measure.h"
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

// 600 x 600 x 600 voxels of 0.2 mm: the clinic size with the whole head's height above it.
inline phantom::Params cube_phantom() {
    phantom::Params params = clinic_size_phantom();
    params.nz = 600;
    return params;
}

// The phantom of `params`, generated now; prints its size, the seconds it took and the peak memory.
inline phantom::Phantom generated(const phantom::Params& params) {
    const auto start = Clock::now();
    phantom::Phantom p = phantom::generate(params);
    std::printf("phantom %zu x %zu x %zu at %.2f mm generated in %.1f s; peak %.0f MB\n", p.voxels.nx(), p.voxels.ny(),
                p.voxels.nz(), params.voxel_mm, since(start), peak_resident_mb());
    return p;
}

}  // namespace qv::bench
