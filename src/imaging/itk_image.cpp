#include "imaging/itk_image.h"

namespace qv {

// The pixel types a CT can arrive in, instantiated once here.
template ItkImage3<std::int16_t>::Pointer to_itk(const Array3<std::int16_t>&, const Spacing&);
template ItkImage3<std::uint16_t>::Pointer to_itk(const Array3<std::uint16_t>&, const Spacing&);
template ItkImage3<std::int32_t>::Pointer to_itk(const Array3<std::int32_t>&, const Spacing&);
template ItkImage3<float>::Pointer to_itk(const Array3<float>&, const Spacing&);
template ItkImage3<double>::Pointer to_itk(const Array3<double>&, const Spacing&);

}  // namespace qv
