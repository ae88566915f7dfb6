#pragma once
// Volumes and arches for the canal tests: the snapshot the loader would publish from any int16
// array (display window from every 4th voxel, the shrunk copy by block means), and straight arches.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/json.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::nerve::testing {

inline sessions::Volume volume_of(const Array3<std::int16_t>& a, Spacing spacing) {
    sessions::Volume v = qv::testing::windowed_volume(a, spacing);
    v.file = "in-memory";
    return v;
}

// a[z, y, x] = f(x mm, y mm, z mm) on a grid of `h` mm voxels.
template <class F>
Array3<std::int16_t> grid_of(std::size_t nz, std::size_t ny, std::size_t nx, double h, F f) {
    Array3<std::int16_t> a(nz, ny, nx);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x)
                a(z, y, x) = static_cast<std::int16_t>(f(static_cast<double>(x) * h, static_cast<double>(y) * h,
                                                         static_cast<double>(z) * h));
    return a;
}

// Samples along y = `y` at x = x0, x0 + step, ..., normals (0, 1).
inline sessions::Arch straight_arch(double x0, double step, std::size_t n, double y) {
    sessions::Arch arch;
    for (std::size_t i = 0; i < n; ++i) {
        arch.x.push_back(x0 + step * static_cast<double>(i));
        arch.y.push_back(y);
        arch.nx.push_back(0.0);
        arch.ny.push_back(1.0);
    }
    return arch;
}

inline sessions::Arch arch_of(const Json& truth_arch) {
    sessions::Arch arch;
    arch.x = truth_arch["x"].get<std::vector<double>>();
    arch.y = truth_arch["y"].get<std::vector<double>>();
    arch.nx = truth_arch["nx"].get<std::vector<double>>();
    arch.ny = truth_arch["ny"].get<std::vector<double>>();
    return arch;
}

}  // namespace qv::nerve::testing
