// The one ITK filter of the teeth map, kept in its own unit so no module header sees ITK.
#include "dicom_engine/matching/maurer.h"

#include <itkSignedMaurerDistanceMapImageFilter.h>

#include "core/itk_image.h"

namespace qv::matching {

Array3<float> signed_maurer_mm(const Array3<std::uint8_t>& mask, const Spacing& spacing) {
    using In = itk::Image<std::uint8_t, 3>;
    using Out = itk::Image<float, 3>;
    auto filter = itk::SignedMaurerDistanceMapImageFilter<In, Out>::New();
    filter->SetInput(to_itk(mask, spacing));
    filter->SetInsideIsPositive(false);
    filter->SetSquaredDistance(false);
    filter->SetUseImageSpacing(true);
    filter->SetBackgroundValue(0);
    filter->Update();
    return copy_from_itk<float>(*filter->GetOutput());
}

}  // namespace qv::matching
