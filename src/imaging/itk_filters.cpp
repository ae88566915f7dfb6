// Distance maps, marker watersheds and maxima: each filter built in the dimension of its input, set
// to the caller's options, and read back into a plain array.
#include <itkHMaximaImageFilter.h>
#include <itkMath.h>
#include <itkMorphologicalWatershedFromMarkersImageFilter.h>
#include <itkRegionalMaximaImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include "imaging/itk.h"
#include "imaging/itk_convert.h"

namespace qv::imaging {

namespace {

using namespace detail;

// Filters take either dimension: a 2-D image goes to ITK as a copy, a 3-D array is shared with it
// at unit spacing, since these filters count in voxels.
template <class T>
auto itk_of(const Image2<T>& image) {
    // The copy gets no spacing or origin of its own and keeps ITK's defaults of 1 and 0, matching
    // the 3-D overload.
    return to_itk2(image);
}
template <class T>
auto itk_of(const Array3<T>& array) {
    return to_itk(array, {1.0, 1.0, 1.0});
}

// Chosen by overload from the output's dimension, so the helpers below need no branch on D.
template <class T>
Image2<T> plain_of(const Itk2<T>& image) {
    return from_itk2<T>(image);
}
template <class T>
Array3<T> plain_of(const Itk3<T>& image) {
    // A deep copy, so the result owns its memory and doesn't hold the filter's output alive.
    return copy_from_itk<T>(image);
}

// ITK fixes the dimension at compile time, so D is given explicitly while the array type is
// deduced; the return type follows from plain_of.
template <unsigned D, class Mask>
auto distance_of(const Mask& input, const DistanceOptions& o) {
    using In = itk::Image<std::uint8_t, D>;
    using Out = itk::Image<float, D>;
    return itk_call("SignedMaurerDistanceMap", [&] {
        auto filter = itk::SignedMaurerDistanceMapImageFilter<In, Out>::New();
        // The filter holds a reference to its input, so the temporary image survives until the
        // filter is gone.
        filter->SetInput(itk_of(input));
        filter->SetInsideIsPositive(o.inside_is_positive);
        // Squared output leaves out the root: a pixel 3 away from the border reads 9 instead of 3,
        // with the sign kept.
        filter->SetSquaredDistance(o.squared_distance);
        // Inputs arrive at unit spacing, so distances come out in pixels whichever way this is
        // set.
        filter->SetUseImageSpacing(o.use_image_spacing);
        // Pixels equal to this value count as outside the object and all other values as inside.
        filter->SetBackgroundValue(static_cast<std::uint8_t>(o.background_value));
        filter->Update();
        return plain_of(*filter->GetOutput());
    });
}

// The relief is flooded from the markers, and each basin keeps the label of the marker it grew
// from. Both images must have the same size.
template <unsigned D, class Relief, class Markers>
auto watershed_of(const Relief& relief, const Markers& markers, const WatershedOptions& o) {
    using In = itk::Image<float, D>;
    using Labels = itk::Image<std::int32_t, D>;
    return itk_call("MorphologicalWatershedFromMarkers", [&] {
        auto filter = itk::MorphologicalWatershedFromMarkersImageFilter<In, Labels>::New();
        filter->SetInput(itk_of(relief));
        // Zero means unmarked, and every other value seeds a basin.
        filter->SetMarkerImage(itk_of(markers));
        // When on, pixels where two basins meet are set to 0, so callers must expect zeros in the
        // result. When off, basins touch directly.
        filter->SetMarkWatershedLine(o.mark_watershed_line);
        // Full connectivity uses 8 neighbours in 2-D and 26 in 3-D; otherwise 4 and 6.
        filter->SetFullyConnected(o.fully_connected);
        filter->Update();
        return plain_of(*filter->GetOutput());
    });
}

// Peaks rising less than `height` above their surroundings vanish, and the others are lowered by
// it. With height 3 on a background of 2, a peak of 10 becomes 7 while one of 4 sinks to 2.
template <unsigned D, class Grey>
auto h_maxima_of(const Grey& image, double height) {
    using Img = itk::Image<float, D>;
    return itk_call("HMaxima", [&] {
        auto filter = itk::HMaximaImageFilter<Img, Img>::New();
        filter->SetInput(itk_of(image));
        filter->SetHeight(static_cast<float>(height));
        filter->Update();
        return plain_of(*filter->GetOutput());
    });
}

// Marks connected plateaus whose neighbours are all lower, so one maximum can cover several
// pixels.
template <unsigned D, class Grey>
auto maxima_of(const Grey& image, const MaximaOptions& o) {
    using In = itk::Image<float, D>;
    using Out = itk::Image<std::uint8_t, D>;
    return itk_call("RegionalMaxima", [&] {
        auto filter = itk::RegionalMaximaImageFilter<In, Out>::New();
        filter->SetInput(itk_of(image));
        // Both values are set because ITK's default foreground is the largest value of the type,
        // 255, while the masks returned here hold 0 and 1.
        filter->SetBackgroundValue(0);
        filter->SetForegroundValue(1);
        filter->SetFullyConnected(o.fully_connected);
        // Decides the case of a constant image: all ones when set, all zeros when not.
        filter->SetFlatIsMaxima(o.flat_is_maxima);
        filter->Update();
        return plain_of(*filter->GetOutput());
    });
}

}  // namespace

Image2<float> signed_maurer_distance(const Mask2& mask, const DistanceOptions& options) {
    return distance_of<2>(mask, options);
}

// Turns peaks into basins, the shape a watershed floods. With maximum 100 a pixel of 30 becomes
// 70; one of 120 becomes -20, as nothing is clamped.
Image2<float> invert_intensity(const Image2<float>& image, double maximum) {
    Image2<float> out(image.rows, image.cols);
    const float m = static_cast<float>(maximum);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = m - image.pixels[i];
    return out;
}
Array3<float> invert_intensity(const Array3<float>& image, double maximum) {
    // Array3 takes its extents slowest first, z then y then x. The flat loop below relies on both
    // arrays having the same layout.
    Array3<float> out(image.nz(), image.ny(), image.nx());
    const float m = static_cast<float>(maximum);
    for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] = m - image.data()[i];
    return out;
}

Image2<std::int32_t> watershed_from_markers(const Image2<float>& relief, const Image2<std::int32_t>& markers,
                                            const WatershedOptions& options) {
    return watershed_of<2>(relief, markers, options);
}
Array3<std::int32_t> watershed_from_markers(const Array3<float>& relief, const Array3<std::int32_t>& markers,
                                            const WatershedOptions& options) {
    return watershed_of<3>(relief, markers, options);
}

Image2<float> h_maxima(const Image2<float>& image, double height) { return h_maxima_of<2>(image, height); }
Array3<float> h_maxima(const Array3<float>& image, double height) { return h_maxima_of<3>(image, height); }

Mask2 regional_maxima(const Image2<float>& image, const MaximaOptions& options) { return maxima_of<2>(image, options); }
Mask3 regional_maxima(const Array3<float>& image, const MaximaOptions& options) { return maxima_of<3>(image, options); }

// Ties go towards positive infinity: 2.5 gives 3 and -2.5 gives -2, unlike std::round, which gives
// -3.
template <class T>
T round_half_up(double x) {
    return itk::Math::Round<T>(x);
}

// Every integer type with_pixel_type gives.
template std::uint8_t round_half_up(double);
template std::int8_t round_half_up(double);
template std::uint16_t round_half_up(double);
template std::int16_t round_half_up(double);
template std::uint32_t round_half_up(double);
template std::int32_t round_half_up(double);
template std::uint64_t round_half_up(double);
template std::int64_t round_half_up(double);

}  // namespace qv::imaging
