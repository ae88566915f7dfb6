// Two-dimensional mask operations on cross-section masks: 4-neighbour morphology, 4-connected
// components and hole filling, with explicit stacks so a mask-filling component needs no deep recursion.
#include <utility>
#include <vector>

#include "dicom_engine/bone/bone.h"

namespace qv::bone {

namespace {

// The 4-neighbours in the order every fill visits them: below, above, right, left.
constexpr int DR[4] = {1, -1, 0, 0};
constexpr int DC[4] = {0, 0, 1, -1};

Mask complement(const Mask& m) {
    Mask out(m.rows, m.cols);
    for (std::size_t k = 0; k < m.pixels.size(); ++k) out.pixels[k] = m.pixels[k] ? 0 : 1;
    return out;
}

}  // namespace

Mask dilate(const Mask& mask, int steps) {
    Mask out = mask;
    const std::size_t h = mask.rows, w = mask.cols;
    for (int s = 0; s < steps; ++s) {
        Mask n = out;
        for (std::size_t r = 0; r < h; ++r) {
            for (std::size_t c = 0; c < w; ++c) {
                if (n(r, c)) continue;
                if ((r + 1 < h && out(r + 1, c)) || (r > 0 && out(r - 1, c)) || (c + 1 < w && out(r, c + 1)) ||
                    (c > 0 && out(r, c - 1)))
                    n(r, c) = 1;
            }
        }
        out = std::move(n);
    }
    return out;
}

Mask erode(const Mask& mask, int steps) { return complement(dilate(complement(mask), steps)); }

std::vector<Component> components(const Mask& mask) {
    const int h = static_cast<int>(mask.rows), w = static_cast<int>(mask.cols);
    std::vector<std::uint8_t> seen(mask.pixels.size(), 0);
    std::vector<Component> found;
    std::vector<std::pair<int, int>> stack;
    for (int r0 = 0; r0 < h; ++r0) {
        for (int c0 = 0; c0 < w; ++c0) {
            const std::size_t k0 = static_cast<std::size_t>(r0) * mask.cols + static_cast<std::size_t>(c0);
            if (!mask.pixels[k0] || seen[k0]) continue;
            seen[k0] = 1;
            stack.assign(1, {r0, c0});
            Component comp;
            while (!stack.empty()) {
                const auto [r, c] = stack.back();
                stack.pop_back();
                comp.rows.push_back(r);
                comp.cols.push_back(c);
                for (int d = 0; d < 4; ++d) {
                    const int a = r + DR[d], b = c + DC[d];
                    if (a < 0 || a >= h || b < 0 || b >= w) continue;
                    const std::size_t k = static_cast<std::size_t>(a) * mask.cols + static_cast<std::size_t>(b);
                    if (mask.pixels[k] && !seen[k]) {
                        seen[k] = 1;
                        stack.emplace_back(a, b);
                    }
                }
            }
            found.push_back(std::move(comp));
        }
    }
    return found;
}

Mask fill_holes(const Mask& mask) {
    // A frame of background around the mask joins the whole border into one outside region.
    const int h = static_cast<int>(mask.rows) + 2, w = static_cast<int>(mask.cols) + 2;
    auto set_in_pad = [&](int r, int c) {
        if (r == 0 || c == 0 || r == h - 1 || c == w - 1) return false;
        return mask(static_cast<std::size_t>(r - 1), static_cast<std::size_t>(c - 1)) != 0;
    };
    std::vector<std::uint8_t> outside(static_cast<std::size_t>(h) * static_cast<std::size_t>(w), 0);
    outside[0] = 1;
    std::vector<std::pair<int, int>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [r, c] = stack.back();
        stack.pop_back();
        for (int d = 0; d < 4; ++d) {
            const int a = r + DR[d], b = c + DC[d];
            if (a < 0 || a >= h || b < 0 || b >= w) continue;
            const std::size_t k = static_cast<std::size_t>(a) * static_cast<std::size_t>(w) + static_cast<std::size_t>(b);
            if (set_in_pad(a, b) || outside[k]) continue;
            outside[k] = 1;
            stack.emplace_back(a, b);
        }
    }
    Mask out(mask.rows, mask.cols);
    for (std::size_t r = 0; r < mask.rows; ++r)
        for (std::size_t c = 0; c < mask.cols; ++c)
            out(r, c) = outside[(r + 1) * static_cast<std::size_t>(w) + c + 1] ? 0 : 1;
    return out;
}

}  // namespace qv::bone
