#pragma once
// Small in-memory volumes for the view tests: the snapshot the loader would publish, built from a
// function of the voxel index.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "dicom_engine/sessions/sessions.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::testing {

// a[z, y, x] = f(z, y, x) as int16; spacing (sx, sy, sz); window lo..hi; the shrunk copy as the
// loader makes it (block means rounded half up) when every axis has at least 4 voxels.
template <class F>
sessions::Volume make_volume(std::size_t nz, std::size_t ny, std::size_t nx, Spacing spacing, double lo, double hi,
                             F f) {
    const Array3<std::int16_t> a = qv::testing::voxels_of(nz, ny, nx, f);
    const Array3<std::int16_t> small = qv::testing::rounded_block_means(a);
    double least = 0;
    for (std::size_t k = 0; k < small.size(); ++k) least = k == 0 ? small.data()[k] : std::min<double>(least, small.data()[k]);
    sessions::Volume v = qv::testing::loaded_volume(a, spacing, small, lo, hi);
    v.small_min = least;
    v.file = "in-memory";
    return v;
}

}  // namespace qv::testing
