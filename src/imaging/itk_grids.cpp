// Shrinking and resampling grids through ITK's filters.
#include <itkBinShrinkImageFilter.h>
#include <itkEuler3DTransform.h>
#include <itkIdentityTransform.h>
#include <itkLinearInterpolateImageFunction.h>
#include <itkResampleImageFilter.h>

#include "imaging/itk.h"
#include "imaging/itk_convert.h"

namespace qv::imaging {

namespace {

using namespace detail;

// Averages blocks of voxels, with factors in x, y, z order. Only whole blocks count: 5 voxels at
// factor 2 give 2, and the last one is dropped.
template <class T>
Array3<T> shrink_as(const Array3<T>& image, std::array<int, 3> factors) {
    return itk_call("BinShrink", [&] {
        auto filter = itk::BinShrinkImageFilter<Itk3<T>, Itk3<T>>::New();
        // Unit spacing is enough, since only voxel values are copied back and the output's grid is
        // discarded.
        filter->SetInput(to_itk(image, {1.0, 1.0, 1.0}));
        typename itk::BinShrinkImageFilter<Itk3<T>, Itk3<T>>::ShrinkFactorsType f;
        for (unsigned a = 0; a < 3; ++a) {
            // Checked before the cast, which would turn -1 into 4294967295.
            if (factors[a] < 1) throw ImagingError("BinShrink: a shrink factor below 1");
            f[a] = static_cast<unsigned>(factors[a]);
        }
        filter->SetShrinkFactors(f);
        filter->Update();
        return copy_from_itk<T>(*filter->GetOutput());
    });
}

// Rotates the volume about its middle and samples it on its own unchanged grid, so the result has
// the size of `small`.
template <class T>
Array3<float> turned_as(const Array3<T>& small, const Spacing& spacing, std::array<double, 3> angles, double outside) {
    using Img = Itk3<T>;
    return itk_call("Resample", [&] {
        auto image = to_itk(small, spacing);
        itk::ContinuousIndex<double, 3> middle;
        // Index 0 is the centre of the first voxel, so 4 voxels give a middle of 2.0, which at 0.5
        // mm spacing lies at 1.0 mm.
        middle[0] = small.nx() / 2.0;
        middle[1] = small.ny() / 2.0;
        middle[2] = small.nz() / 2.0;
        typename Img::PointType centre;
        // The transform works in millimetres, so the centre must be converted from an index.
        image->TransformContinuousIndexToPhysicalPoint(middle, centre);
        auto transform = itk::Euler3DTransform<double>::New();
        transform->SetCenter(centre);
        // Angles are in radians about x, y and z.
        transform->SetRotation(angles[0], angles[1], angles[2]);
        auto filter = itk::ResampleImageFilter<Img, Img, double>::New();
        filter->SetInput(image);
        // ITK maps output points back to input points, so the picture appears turned by the
        // inverse of this rotation.
        filter->SetTransform(transform);
        filter->SetInterpolator(itk::LinearInterpolateImageFunction<Img, double>::New());
        // The filter's output is of type T as well. For integer types, both this value and the
        // interpolated ones lose their fraction before the conversion to float below.
        filter->SetDefaultPixelValue(static_cast<T>(outside));
        // Size, spacing, origin and direction of the output all come from the input, which makes
        // the flat copy below line up.
        filter->SetReferenceImage(image);
        filter->UseReferenceImageOn();
        filter->Update();
        // This pointer belongs to the filter's output and is valid only while `filter` lives.
        const T* out = filter->GetOutput()->GetBufferPointer();
        Array3<float> values(small.nz(), small.ny(), small.nx());
        for (std::size_t i = 0; i < values.size(); ++i) values.data()[i] = static_cast<float>(out[i]);
        return values;
    });
}

}  // namespace

Array3<float> resample_turned(const AnyArray3& image, const Spacing& spacing, std::array<double, 3> angles,
                              double default_value) {
    return std::visit([&](const auto& a) { return turned_as(a, spacing, angles, default_value); }, image);
}

AnyArray3 bin_shrink(const AnyArray3& image, std::array<int, 3> factors) {
    // The result is wrapped again with the same element type the input held.
    return std::visit([&](const auto& a) { return AnyArray3(shrink_as(a, factors)); }, image);
}

Array3<float> bin_shrink(const Array3<float>& image, std::array<int, 3> factors) { return shrink_as(image, factors); }

// Samples a placed volume on another axis-aligned grid. Size, spacing and origin are in x, y, z
// order, and points beyond the input get the default value.
Array3<float> resample_linear(const Placed<float>& image, std::array<std::size_t, 3> size, const Spacing& spacing,
                              const Point3& origin, double default_value) {
    using Img = Itk3<float>;
    return itk_call("Resample", [&] {
        auto input = to_itk(image.array, image.spacing);
        Img::PointType first;
        for (unsigned a = 0; a < 3; ++a) first[a] = image.first[a];
        // to_itk puts the first voxel at 0, so the real position has to be set before the filter
        // runs.
        input->SetOrigin(first);
        auto filter = itk::ResampleImageFilter<Img, Img, double>::New();
        filter->SetInput(input);
        // Both grids share one physical frame. Output index 3 with origin 10 and spacing 2 lies at
        // 16 mm; an input starting at 12 with spacing 0.5 is read there at index 8.
        filter->SetTransform(itk::IdentityTransform<double, 3>::New());
        filter->SetInterpolator(itk::LinearInterpolateImageFunction<Img, double>::New());
        Img::SizeType out_size;
        Img::SpacingType out_spacing;
        Img::PointType out_origin;
        for (unsigned a = 0; a < 3; ++a) {
            out_size[a] = size[a];
            out_spacing[a] = spacing[a];
            out_origin[a] = origin[a];
        }
        Img::DirectionType direction;
        direction.SetIdentity();
        filter->SetSize(out_size);
        filter->SetOutputSpacing(out_spacing);
        filter->SetOutputOrigin(out_origin);
        filter->SetOutputDirection(direction);
        filter->SetDefaultPixelValue(static_cast<float>(default_value));
        filter->Update();
        return copy_from_itk<float>(*filter->GetOutput());
    });
}

}  // namespace qv::imaging
