#pragma once
// Small placed masks and volumes for the segment store's tests.
#include <cstdint>
#include <memory>
#include <string>

#include "dicom_engine/segment/segment.h"
#include "dicom_engine/sessions/sessions.h"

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

inline std::int64_t count(const Mask3& m) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < m.size(); ++i) n += m.data()[i] != 0;
    return n;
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
