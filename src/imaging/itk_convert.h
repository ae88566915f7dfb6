#pragma once
// Private to this folder: plain arrays to ITK images and back. Three-dimensional arrays are shared
// with ITK without a copy (imaging/itk_image.h); two-dimensional images are small and copied.
#include <itkImage.h>

#include <algorithm>
#include <exception>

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
    region.SetSize({image.cols, image.rows});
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

// Runs a piece of ITK work, turning ITK's exceptions into ImagingError with ITK's description.
template <class F>
decltype(auto) itk_call(const char* what, F&& f) {
    try {
        return f();
    } catch (const itk::ExceptionObject& e) {
        throw ImagingError(std::string(what) + ": " + e.GetDescription());
    }
}

}  // namespace qv::imaging::detail
