#pragma once
// Small volumes for the arch tests: the snapshot a load would publish, with voxels given by a
// function of the voxel index and no shrunk copy (the reformats never read it).
#include <cstdint>
#include <memory>

#include "dicom_engine/sessions/sessions.h"

namespace qv::advanced::testing {

template <class F>
std::shared_ptr<sessions::Volume> make_volume(std::size_t nz, std::size_t ny, std::size_t nx, Spacing spacing,
                                              double lo, double hi, F f) {
    Array3<std::int16_t> a(nz, ny, nx);
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) a(z, y, x) = static_cast<std::int16_t>(f(z, y, x));
    auto v = std::make_shared<sessions::Volume>();
    v->array = a;
    v->spacing = spacing;
    v->lo = lo;
    v->hi = hi;
    v->file = "in-memory";
    return v;
}

}  // namespace qv::advanced::testing
