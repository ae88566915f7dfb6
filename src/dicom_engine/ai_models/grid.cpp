// Bin shrink and linear resampling through ITK, with the settings the model grid needs written out.
#include <itkBinShrinkImageFilter.h>
#include <itkIdentityTransform.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

#include <algorithm>
#include <stdexcept>

#include "core/itk_image.h"
#include "dicom_engine/ai_models/grid.h"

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
        const Array3<T> slab = slab_of(ct, crop, z0, z1);
        using Image = ItkImage3<T>;
        auto filter = itk::BinShrinkImageFilter<Image, Image>::New();
        filter->SetInput(to_itk(slab, Spacing{1.0, 1.0, 1.0}));
        typename itk::BinShrinkImageFilter<Image, Image>::ShrinkFactorsType factors;
        for (int i = 0; i < 3; ++i) factors[i] = static_cast<unsigned>(k[i]);
        filter->SetShrinkFactors(factors);
        filter->Update();
        const Image* out = filter->GetOutput();
        const std::size_t n = out->GetBufferedRegion().GetNumberOfPixels();
        const std::size_t slices = (z1 - z0) / kz;
        if (n != slices * out_y * out_x) throw std::logic_error("bin shrink gave an unexpected size");
        std::transform(out->GetBufferPointer(), out->GetBufferPointer() + n, shrunk.data() + at * out_y * out_x,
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
    using Image = ItkImage3<float>;
    auto input = to_itk(image, spacing);
    Image::PointType at;
    for (int i = 0; i < 3; ++i) at[i] = origin[i];
    input->SetOrigin(at);

    auto filter = itk::ResampleImageFilter<Image, Image, double>::New();
    filter->SetInput(input);
    filter->SetTransform(itk::IdentityTransform<double, 3>::New());
    filter->SetInterpolator(itk::LinearInterpolateImageFunction<Image, double>::New());
    Image::SizeType out_size;
    Image::PointType out_origin;
    Image::SpacingType out_spacing;
    for (int i = 0; i < 3; ++i) {
        out_size[i] = size[i];
        out_origin[i] = 0.0;
        out_spacing[i] = target[i];
    }
    Image::DirectionType direction;
    direction.SetIdentity();
    filter->SetSize(out_size);
    filter->SetOutputOrigin(out_origin);
    filter->SetOutputSpacing(out_spacing);
    filter->SetOutputDirection(direction);
    filter->SetDefaultPixelValue(outside);
    filter->Update();
    Image::Pointer out = filter->GetOutput();
    return from_itk<float>(out);
}

}  // namespace qv::ai_models
