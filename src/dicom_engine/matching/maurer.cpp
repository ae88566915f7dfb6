// The teeth map's distance through the imaging facade.
#include "dicom_engine/matching/maurer.h"

#include "imaging/itk.h"

namespace qv::matching {

Array3<float> signed_maurer_mm(const Array3<std::uint8_t>& mask, const Spacing& spacing) {
    imaging::DistanceOptions options;
    options.inside_is_positive = false;
    options.squared_distance = false;
    options.use_image_spacing = true;
    options.background_value = 0.0;
    return imaging::signed_maurer_distance(mask, options, spacing);
}

}  // namespace qv::matching
