#pragma once
// Private to the imaging layer: adapters between Array3 and ITK images, sharing the voxel memory
// instead of copying it.
// ITK indexes (x, y, z) with x fastest, which is exactly Array3's [z, y, x] C order, so both sides
// can look at one buffer. Images made here have spacing (x, y, z) in mm, origin 0 and the identity
// direction: the volume frame of the whole program.
#include <itkImage.h>
#include <itkImportImageContainer.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/array.h"

namespace qv {

template <class T>
using ItkImage3 = itk::Image<T, 3>;

// An import container that holds the owner of borrowed memory for as long as the image lives.
template <class T>
class KeptImportContainer : public itk::ImportImageContainer<itk::SizeValueType, T> {
public:
    using Self = KeptImportContainer;
    using Superclass = itk::ImportImageContainer<itk::SizeValueType, T>;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);
    itkTypeMacro(KeptImportContainer, ImportImageContainer);

    void keep(std::shared_ptr<const void> keeper) { keeper_ = std::move(keeper); }

protected:
    KeptImportContainer() = default;
    ~KeptImportContainer() override = default;

private:
    std::shared_ptr<const void> keeper_;
};

inline itk::Vector<double, 3> itk_spacing(const Spacing& spacing) {
    itk::Vector<double, 3> s;
    for (unsigned i = 0; i < 3; ++i) s[i] = spacing[i];
    return s;
}

inline Spacing spacing_of(const itk::ImageBase<3>& image) {
    const auto s = image.GetSpacing();
    return {s[0], s[1], s[2]};
}

// An ITK image over the array's memory (no copy), keeping the array's keeper alive. ITK filters
// only read their inputs, so a read-only memory map is fine as a filter input; never write
// through the image when the array is such a map.
template <class T>
typename ItkImage3<T>::Pointer to_itk(const Array3<T>& array, const Spacing& spacing) {
    using Image = ItkImage3<T>;
    auto image = Image::New();
    typename Image::SizeType size;
    size[0] = array.nx();
    size[1] = array.ny();
    size[2] = array.nz();
    typename Image::IndexType start;
    start.Fill(0);
    image->SetRegions(typename Image::RegionType(start, size));
    image->SetSpacing(itk_spacing(spacing));
    typename Image::PointType origin;
    origin.Fill(0.0);
    image->SetOrigin(origin);
    typename Image::DirectionType direction;
    direction.SetIdentity();
    image->SetDirection(direction);
    auto container = KeptImportContainer<T>::New();
    container->SetImportPointer(const_cast<T*>(array.data()), array.size(), false);
    container->keep(array.keeper());
    image->SetPixelContainer(container);
    return image;
}

// An Array3 view of an ITK image's buffer (no copy) that keeps the image alive. The image must hold
// its whole region in its buffer (any image a filter produced does).
template <class T>
Array3<T> from_itk(const typename ItkImage3<T>::Pointer& image) {
    if (!image) throw std::invalid_argument("from_itk: no image");
    const auto region = image->GetBufferedRegion();
    if (region != image->GetLargestPossibleRegion())
        throw std::invalid_argument("from_itk: the image buffer holds only part of the image");
    const auto size = region.GetSize();
    typename ItkImage3<T>::Pointer held = image;
    std::shared_ptr<const void> keeper(image.GetPointer(), [held](const void*) mutable { held = nullptr; });
    return Array3<T>(image->GetBufferPointer(), size[2], size[1], size[0], std::move(keeper));
}

// A deep copy into a new owned array, for images whose buffer should not be shared.
template <class T>
Array3<T> copy_from_itk(const ItkImage3<T>& image) {
    const auto size = image.GetBufferedRegion().GetSize();
    Array3<T> out(size[2], size[1], size[0]);
    std::copy(image.GetBufferPointer(), image.GetBufferPointer() + out.size(), out.data());
    return out;
}

extern template ItkImage3<std::int16_t>::Pointer to_itk(const Array3<std::int16_t>&, const Spacing&);
extern template ItkImage3<std::uint16_t>::Pointer to_itk(const Array3<std::uint16_t>&, const Spacing&);
extern template ItkImage3<std::int32_t>::Pointer to_itk(const Array3<std::int32_t>&, const Spacing&);
extern template ItkImage3<float>::Pointer to_itk(const Array3<float>&, const Spacing&);
extern template ItkImage3<double>::Pointer to_itk(const Array3<double>&, const Spacing&);

}  // namespace qv
