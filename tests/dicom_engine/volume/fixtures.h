#pragma once
// Small in-memory volumes for the view tests: the snapshot the loader would publish, built from a
// function of the voxel index.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "dicom_engine/sessions/sessions.h"

namespace qv::volume::testing {

// a[z, y, x] = f(z, y, x) as int16; spacing (sx, sy, sz); window lo..hi; the shrunk copy as the
// loader makes it (block means rounded half up) when every axis has at least 4 voxels.
template <class F>
sessions::Volume make_volume(std::size_t nz, std::size_t ny, std::size_t nx, Spacing spacing, double lo, double hi,
                             F f) {
    Array3<std::int16_t> a(nz, ny, nx);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) a(z, y, x) = static_cast<std::int16_t>(f(z, y, x));
    sessions::Volume v;
    Array3<std::int16_t> small(nz / 4, ny / 4, nx / 4);
    double least = 0;
    for (std::size_t z = 0; z < small.nz(); ++z)
        for (std::size_t y = 0; y < small.ny(); ++y)
            for (std::size_t x = 0; x < small.nx(); ++x) {
                double sum = 0;
                for (int dz = 0; dz < 4; ++dz)
                    for (int dy = 0; dy < 4; ++dy)
                        for (int dx = 0; dx < 4; ++dx) sum += a(z * 4 + dz, y * 4 + dy, x * 4 + dx);
                small(z, y, x) = static_cast<std::int16_t>(std::floor(sum / 64 + 0.5));
                least = (z + y + x == 0) ? small(z, y, x) : std::min<double>(least, small(z, y, x));
            }
    v.array = a;
    v.small = small;
    v.spacing = spacing;
    v.small_spacing = {spacing[0] * 4, spacing[1] * 4, spacing[2] * 4};
    v.small_min = least;
    v.lo = lo;
    v.hi = hi;
    v.file = "in-memory";
    return v;
}

}  // namespace qv::volume::testing
