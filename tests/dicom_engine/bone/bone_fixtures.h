#pragma once
// Small built-in volumes, sections and masks for the bone assessment's tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dicom_engine/bone/bone.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/masks/mask_text.h"

namespace qv::bone::testing {

// A volume of the given size whose voxels hold `fill`, with voxel size (sx, sy, sz).
inline sessions::Volume make_volume(std::size_t nz, std::size_t ny, std::size_t nx, Spacing spacing,
                                    std::int16_t fill = 0) {
    Array3<std::int16_t> a(nz, ny, nx);
    for (std::size_t k = 0; k < a.size(); ++k) a.data()[k] = fill;
    sessions::Volume v;
    v.array = a;
    v.spacing = spacing;
    return v;
}

inline Array3<std::int16_t>& voxels(sessions::Volume& v) { return std::get<Array3<std::int16_t>>(v.array); }

using qv::testing::mask_from;
using qv::testing::mask_text;

inline std::size_t count_set(const Mask& m) {
    std::size_t n = 0;
    for (auto v : m.pixels) n += v ? 1 : 0;
    return n;
}

// The offsets of the cross-section's columns.
inline std::vector<double> section_offsets() { return plane_grid({0, 0, 0}, {1, 0, 0}, {0, 0, 1}).bb; }

// A full-size cross-section image (226 x 151) filled with `value`.
inline Section full_section(float value) { return Section(226, 151, value); }

// Sets rows r0..r1 and columns c0..c1 (inclusive) of an image to `value`.
inline void paint(Section& img, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, float value) {
    for (std::size_t r = r0; r <= r1; ++r)
        for (std::size_t c = c0; c <= c1; ++c) img(r, c) = value;
}

}  // namespace qv::bone::testing

namespace qv::bone::testing {

// An axis-aligned block of voxels set to `value`: voxel centres with x0 <= x <= x1 (mm) and so on.
struct Block {
    double x0, x1, y0, y1, z0, z1;
    std::int16_t value;
};

// A volume of soft tissue (`fill`) with the blocks painted in order.
inline sessions::Volume block_volume(std::size_t nz, std::size_t ny, std::size_t nx, double voxel_mm,
                                     std::int16_t fill, std::initializer_list<Block> blocks) {
    auto v = make_volume(nz, ny, nx, {voxel_mm, voxel_mm, voxel_mm}, fill);
    auto& a = voxels(v);
    constexpr double eps = 1e-9;
    for (const Block& b : blocks)
        for (std::size_t z = 0; z < nz; ++z)
            for (std::size_t y = 0; y < ny; ++y)
                for (std::size_t x = 0; x < nx; ++x) {
                    const double px = x * voxel_mm, py = y * voxel_mm, pz = z * voxel_mm;
                    if (px >= b.x0 - eps && px <= b.x1 + eps && py >= b.y0 - eps && py <= b.y1 + eps &&
                        pz >= b.z0 - eps && pz <= b.z1 + eps)
                        a(z, y, x) = b.value;
                }
    return v;
}

// Soft tissue (1000) in 0.2 mm voxels, 32 x 6 x 48 mm, holding a lower ridge along y: cortex 2500
// from x 12 to 20 mm up to z 30.8, cancellous 1200 inside it up to z 29, and a crest of cortex
// narrowed to x 14..18 from z 30.8 to 34. Made once.
inline const sessions::Volume& ridge_volume() {
    static const sessions::Volume v = block_volume(240, 30, 160, 0.2, 1000,
                                                   {{12, 20, -1e9, 1e9, 10, 30.8, 2500},
                                                    {13, 19, -1e9, 1e9, 10, 29, 1200},
                                                    {14, 18, -1e9, 1e9, 30.8, 34, 2500}});
    return v;
}

}  // namespace qv::bone::testing
