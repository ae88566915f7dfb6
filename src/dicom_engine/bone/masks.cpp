// Cross-section masks through the shared mask operations: 4-neighbour steps are a diamond kernel, and
// components keep the depth-first pixel order the sinus floor's "first lowest pixel" is taken in.
#include <utility>
#include <vector>

#include "dicom_engine/bone/bone.h"
#include "imaging/masks.h"

namespace qv::bone {

Mask dilate(const Mask& mask, int steps) {
    if (steps <= 0) return mask;
    return imaging::dilate(mask, imaging::Kernel::diamond(steps));
}

Mask erode(const Mask& mask, int steps) {
    if (steps <= 0) return mask;
    return imaging::erode(mask, imaging::Kernel::diamond(steps));
}

std::vector<Component> components(const Mask& mask) {
    std::vector<Component> found;
    for (const auto& pixels : imaging::component_pixels(mask)) {
        Component comp;
        comp.rows.reserve(pixels.size());
        comp.cols.reserve(pixels.size());
        for (std::size_t p : pixels) {
            comp.rows.push_back(static_cast<int>(p / mask.cols));
            comp.cols.push_back(static_cast<int>(p % mask.cols));
        }
        found.push_back(std::move(comp));
    }
    return found;
}

Mask fill_holes(const Mask& mask) { return imaging::fill_holes(mask); }

}  // namespace qv::bone
