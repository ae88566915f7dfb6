// Bin shrink and linear resampling through the imaging layer, with the settings the model grid
// needs written out.
#include <algorithm>
#include <stdexcept>

#include "dicom_engine/ai_models/grid.h"
#include "imaging/itk.h"

namespace qv::ai_models {

namespace {

// The slab [z0, z1) of the crop as an array of the CT's own type: a view when the crop spans whole
// rows and columns, else a copy of the crop's part of those slices.
template <class T>
Array3<T> slab_of(const Array3<T>& ct, const Crop& crop, std::size_t z0, std::size_t z1) {
    const std::size_t nx = crop.hi[0] - crop.lo[0], ny = crop.hi[1] - crop.lo[1];
    if (nx == ct.nx() && ny == ct.ny())
        return Array3<T>(const_cast<T*>(ct.slice(z0)), z1 - z0, ny, nx, ct.keeper());
    Array3<T> out(z1 - z0, ny, nx);
    for (std::size_t z = z0; z < z1; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            std::copy_n(&ct(z, crop.lo[1] + y, crop.lo[0]), nx, &out(z - z0, y, 0));
    return out;
}

template <class T>
Array3<float> shrink_typed(const Array3<T>& ct, const Crop& crop, const std::array<std::size_t, 3>& k) {
    const std::size_t kz = k[2], step = 8 * kz;
    const std::size_t out_x = (crop.hi[0] - crop.lo[0]) / k[0], out_y = (crop.hi[1] - crop.lo[1]) / k[1];
    std::size_t out_z = 0;
    for (std::size_t z0 = crop.lo[2]; z0 + kz <= crop.hi[2]; z0 += step) {
        const std::size_t z1 = std::min(z0 + step, crop.hi[2] - ((crop.hi[2] - z0) % kz));
        out_z += (z1 - z0) / kz;
    }
    if (out_x == 0 || out_y == 0 || out_z == 0)
        throw std::runtime_error("The CT is smaller than one voxel of the model's grid.");

    Array3<float> shrunk(out_z, out_y, out_x);
    std::size_t at = 0;
    for (std::size_t z0 = crop.lo[2]; z0 + kz <= crop.hi[2]; z0 += step) {
        const std::size_t z1 = std::min(z0 + step, crop.hi[2] - ((crop.hi[2] - z0) % kz));
        const AnyArray3 slab = slab_of(ct, crop, z0, z1);
        const std::array<int, 3> factors{static_cast<int>(k[0]), static_cast<int>(k[1]), static_cast<int>(k[2])};
        const Array3<T> out = std::get<Array3<T>>(imaging::bin_shrink(slab, factors));
        const std::size_t n = out.size();
        const std::size_t slices = (z1 - z0) / kz;
        if (n != slices * out_y * out_x) throw std::logic_error("bin shrink gave an unexpected size");
        std::transform(out.data(), out.data() + n, shrunk.data() + at * out_y * out_x,
                       [](T v) { return static_cast<float>(v); });
        at += slices;
    }
    return shrunk;
}

}  // namespace

Array3<float> shrink_crop(const AnyArray3& ct, const Crop& crop, const std::array<std::size_t, 3>& k) {
    return std::visit([&](const auto& a) { return shrink_typed(a, crop, k); }, ct);
}

Array3<float> resample_linear(const Array3<float>& image, const Spacing& spacing, const std::array<double, 3>& origin,
                              const std::array<std::size_t, 3>& size, const Spacing& target, float outside) {
    // Arrays share their memory when copied: the placed image is no copy of the voxels.
    return imaging::resample_linear(imaging::Placed<float>{image, spacing, origin}, size, target, {0.0, 0.0, 0.0}, outside);
}

}  // namespace qv::ai_models
