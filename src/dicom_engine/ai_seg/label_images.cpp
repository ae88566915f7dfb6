// The AI labels' image steps through the imaging layer, each with the settings its step names.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <variant>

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

Array3<std::uint8_t> components_at_least(const Array3<std::uint8_t>& mask, std::uint64_t min_voxels) {
    const auto labels = sized_components(mask, min_voxels);
    Array3<std::uint8_t> out(mask.nz(), mask.ny(), mask.nx());
    const std::int32_t* l = labels.image.data();
    for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] = l[i] != 0;
    return out;
}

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

void write_labels(const std::filesystem::path& file, const ai_models::LabelVolume& labels) {
    try {
        imaging::write_image(file, imaging::Placed<std::uint8_t>{labels.labels, labels.spacing, labels.first}, true);
    } catch (const imaging::ImagingError& e) {
        throw std::runtime_error(std::string("The AI result could not be written: ") + e.what());
    }
}

std::optional<ai_models::LabelVolume> read_labels(const std::filesystem::path& file) {
    imaging::Image image;
    try {
        image = imaging::read_image(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    ai_models::LabelVolume out;
    // Class values are bytes: a file holding anything else is not a label volume of ours.
    const bool bytes = std::visit(
        [&](const auto& a) {
            using T = typename std::decay_t<decltype(a)>::value_type;
            Array3<std::uint8_t> labels(a.nz(), a.ny(), a.nx());
            for (std::size_t i = 0; i < a.size(); ++i) {
                const T v = a.data()[i];
                if (!(v >= T(0) && v <= T(255)) || static_cast<T>(static_cast<std::uint8_t>(v)) != v) return false;
                labels.data()[i] = static_cast<std::uint8_t>(v);
            }
            out.labels = std::move(labels);
            return true;
        },
        image.voxels);
    if (!bytes) return std::nullopt;
    out.spacing = image.geometry.spacing;
    out.first = image.geometry.origin;
    return out;
}

}  // namespace qv::ai_seg
