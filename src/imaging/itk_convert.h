#pragma once
// Private to this folder: plain arrays to ITK images and back. Three-dimensional arrays are shared
// with ITK without a copy (imaging/itk_image.h); two-dimensional images are small and copied.
#include <itkImage.h>
#include <itkImageIOBase.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "imaging/itk_image.h"
#include "imaging/itk.h"

namespace qv::imaging::detail {

template <class T>
using Itk2 = itk::Image<T, 2>;
template <class T>
using Itk3 = itk::Image<T, 3>;

template <class T>
typename Itk2<T>::Pointer to_itk2(const Image2<T>& image) {
    auto out = Itk2<T>::New();
    typename Itk2<T>::RegionType region;
    // ITK builds without 64-bit ids count in `unsigned long`, 32 bits on Windows, where size_t has 64.
    using Extent = typename Itk2<T>::SizeValueType;
    region.SetSize({static_cast<Extent>(image.cols), static_cast<Extent>(image.rows)});
    out->SetRegions(region);
    out->Allocate();
    std::copy(image.pixels.begin(), image.pixels.end(), out->GetBufferPointer());
    return out;
}

template <class T>
Image2<T> from_itk2(const Itk2<T>& image) {
    const auto size = image.GetBufferedRegion().GetSize();
    Image2<T> out(size[1], size[0]);
    std::copy(image.GetBufferPointer(), image.GetBufferPointer() + out.pixels.size(), out.pixels.begin());
    return out;
}

// The facade's name of an IO's component type.
PixelType pixel_type_of(itk::IOComponentEnum c);

// Runs a piece of ITK work, turning ITK's exceptions into ImagingError with ITK's description.
template <class F>
decltype(auto) itk_call(const char* what, F&& f) {
    try {
        return f();
    } catch (const itk::ExceptionObject& e) {
        throw ImagingError(std::string(what) + ": " + e.GetDescription());
    }
}

// An image's grid as ITK holds it.
inline Geometry geometry_of(const itk::ImageBase<3>& image) {
    Geometry g;
    const auto size = image.GetLargestPossibleRegion().GetSize();
    const auto direction = image.GetDirection();
    for (unsigned a = 0; a < 3; ++a) {
        g.size[a] = size[a];
        g.spacing[a] = image.GetSpacing()[a];
        g.origin[a] = image.GetOrigin()[a];
        for (unsigned b = 0; b < 3; ++b) g.direction[a * 3 + b] = direction[a][b];
    }
    return g;
}

// ImageSeriesReader of the named files through `io`, stacked into an image of T (one of AnyArray3's
// types); in a unit of its own, so that its instantiations build beside the single-file readers.
template <class T>
Image read_series_as(const std::vector<std::string>& names, itk::ImageIOBase* io);

}  // namespace qv::imaging::detail
