#pragma once
// Small placed masks and volumes for the segment store's tests.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "dicom_engine/segment/segment.h"
#include "dicom_engine/sessions/sessions.h"
#include "imaging/masks.h"

namespace qv::segment::testing {

// A clear mask of nz x ny x nx voxels on the grid (spacing, first).
inline PlacedMask placed(std::size_t nz, std::size_t ny, std::size_t nx, Spacing spacing = {1, 1, 1},
                         Point3 first = {0, 0, 0}) {
    return {Mask3(nz, ny, nx), spacing, first};
}

// Sets the voxels z0..z1, y0..y1, x0..x1 (inclusive).
inline void fill(Mask3& m, std::size_t z0, std::size_t z1, std::size_t y0, std::size_t y1, std::size_t x0,
                 std::size_t x1, std::uint8_t value = 1) {
    for (std::size_t z = z0; z <= z1; ++z)
        for (std::size_t y = y0; y <= y1; ++y)
            for (std::size_t x = x0; x <= x1; ++x) m(z, y, x) = value;
}

// A placed mask whose box z0..z1, y0..y1, x0..x1 is set.
inline PlacedMask box(std::size_t nz, std::size_t ny, std::size_t nx, std::array<std::size_t, 6> b,
                      Spacing spacing = {1, 1, 1}, Point3 first = {0, 0, 0}) {
    PlacedMask p = placed(nz, ny, nx, spacing, first);
    fill(p.array, b[0], b[1], b[2], b[3], b[4], b[5]);
    return p;
}

inline std::int64_t count(const Mask3& m) { return imaging::count_set(m); }

// Calls hit(z, y, x) with the voxel of `ct` (voxel size `ct_spacing`, mm, from the origin) nearest to
// each set voxel of the stored segment `r`, for those that fall inside the CT, as a Dice score against
// a truth on the CT's grid counts them. Returns the segment's set voxels, inside the CT or not.
template <class T, class Hit>
std::int64_t on_ct(const Record& r, const Array3<T>& ct, const Spacing& ct_spacing, Hit hit) {
    std::int64_t set = 0;
    const Mask3& m = *r.mask;
    const auto nearest = [&](int a, std::size_t i) {
        return std::int64_t(std::floor((r.first[a] + double(i) * r.spacing[a]) / ct_spacing[a] + 0.5));
    };
    for (std::size_t z = 0; z < m.nz(); ++z)
        for (std::size_t y = 0; y < m.ny(); ++y)
            for (std::size_t x = 0; x < m.nx(); ++x) {
                if (!m(z, y, x)) continue;
                ++set;
                const std::int64_t cx = nearest(0, x), cy = nearest(1, y), cz = nearest(2, z);
                if (cx < 0 || cy < 0 || cz < 0 || cx >= std::int64_t(ct.nx()) || cy >= std::int64_t(ct.ny()) ||
                    cz >= std::int64_t(ct.nz()))
                    continue;
                hit(std::size_t(cz), std::size_t(cy), std::size_t(cx));
            }
    return set;
}

// A loaded volume of nz x ny x nx int16 voxels whose store key is `file`.
inline std::shared_ptr<const sessions::Volume> volume(const std::string& file, std::size_t nz = 40,
                                                      std::size_t ny = 40, std::size_t nx = 40,
                                                      Spacing spacing = {0.5, 0.5, 0.5}, double lo = 0,
                                                      double hi = 1000) {
    auto v = std::make_shared<sessions::Volume>();
    v->array = Array3<std::int16_t>(nz, ny, nx);
    v->small = Array3<std::int16_t>(nz / 4, ny / 4, nx / 4);
    v->spacing = spacing;
    v->small_spacing = {spacing[0] * 4, spacing[1] * 4, spacing[2] * 4};
    v->lo = lo;
    v->hi = hi;
    v->file = file;
    return v;
}

}  // namespace qv::segment::testing
