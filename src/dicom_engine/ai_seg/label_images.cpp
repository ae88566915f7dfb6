// The AI labels' image steps through the imaging layer, each with the settings its step names.
#include <algorithm>
#include <cstdint>

#include "dicom_engine/ai_seg/label_images.h"
#include "imaging/itk.h"
#include "imaging/masks.h"

namespace qv::ai_seg {

namespace {

// Components of the non-zero voxels, renumbered by decreasing size, those under `min_voxels` dropped.
imaging::Labels3 sized_components(const Array3<std::uint8_t>& mask, std::uint64_t min_voxels) {
    const auto labels = imaging::connected_components(mask, imaging::Connectivity::full);
    return imaging::relabel_by_size(labels, static_cast<std::int64_t>(std::min<std::uint64_t>(min_voxels, INT64_MAX)));
}

}  // namespace

Array3<std::uint8_t> largest_component(const Array3<std::uint8_t>& mask) {
    return imaging::label_mask(sized_components(mask, 0), 1);
}

Array3<std::uint8_t> closing(const Array3<std::uint8_t>& mask, unsigned radius) {
    return imaging::close(mask, imaging::Kernel::ball(static_cast<int>(radius)));
}

Array3<float> inside_distance(const Array3<std::uint8_t>& mask) {
    imaging::DistanceOptions options;
    options.inside_is_positive = true;
    options.squared_distance = false;
    options.use_image_spacing = false;
    options.background_value = 0;
    return imaging::signed_maurer_distance(mask, options);
}

}  // namespace qv::ai_seg
