#pragma once
// Small volumes for the arch tests: the snapshot a load would publish, with voxels given by a
// function of the voxel index and no shrunk copy (the reformats never read it).
#include <cstdint>
#include <memory>

#include "dicom_engine/sessions/sessions.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::advanced::testing {

template <class F>
std::shared_ptr<sessions::Volume> make_volume(std::size_t nz, std::size_t ny, std::size_t nx, Spacing spacing,
                                              double lo, double hi, F f) {
    const Array3<std::int16_t> a = qv::testing::voxels_of(nz, ny, nx, f);
    auto v = std::make_shared<sessions::Volume>();
    v->array = a;
    v->spacing = spacing;
    v->lo = lo;
    v->hi = hi;
    v->file = "in-memory";
    return v;
}

}  // namespace qv::advanced::testing
