// The guide drawn on a viewing plane: each pixel takes the guide voxel nearest to its sample point.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/numeric.h"
#include "dicom_engine/guide/grid.h"
#include "dicom_engine/guide/guide.h"

namespace qv::guide {

Image2<std::array<std::uint8_t, 4>> overlay_image(const Guide* g, const OverlayPlane& p) {
    // The oblique view's single-precision layout: the sample positions are float sums of float
    // products.
    const imaging::PlaneSteps s = imaging::plane_steps(p, MAX_OVERLAY);
    const std::size_t w = s.w, h = s.h;
    Image2<std::array<std::uint8_t, 4>> image(h, w, {0, 0, 0, 0});
    if (!g || g->mask.empty()) return image;
    const std::vector<float>& ii = s.ii;
    const std::vector<float>& jj = s.jj;
    const float ox = s.ox, oy = s.oy, oz = s.oz, ux = s.ux, uy = s.uy, uz = s.uz, vx = s.vx, vy = s.vy, vz = s.vz;

    const std::array<Vec3, 3> axes{g->u, g->v, g->w};
    const auto dims = g->dims();
    const std::array<std::int64_t, 3> n{static_cast<std::int64_t>(dims[0]), static_cast<std::int64_t>(dims[1]),
                                        static_cast<std::int64_t>(dims[2])};
    const std::uint8_t* mask = g->mask.data();
    parallel_rows(h, [&](std::size_t r) {
        const float gj = jj[r];
        const float bx = gj * vx, by = gj * vy, bz = gj * vz;
        for (std::size_t c = 0; c < w; ++c) {
            const float gi = ii[c];
            const double P[3] = {ox + gi * ux + bx, oy + gi * uy + by, oz + gi * uz + bz};
            std::int64_t idx[3];
            bool in = true;
            for (int k = 0; k < 3 && in; ++k) {
                const double along = P[0] * axes[k][0] + P[1] * axes[k][1] + P[2] * axes[k][2];
                const double t = (along - g->origin[k]) / g->h;
                // Far outside the box: no index to round (and none that could overflow).
                if (!(t > -1.0 && t < static_cast<double>(n[k]))) {
                    in = false;
                    break;
                }
                idx[k] = rint_index(t);
                in = idx[k] >= 0 && idx[k] < n[k];
            }
            if (in && mask[(static_cast<std::size_t>(idx[2]) * dims[1] + static_cast<std::size_t>(idx[1])) * dims[0] +
                           static_cast<std::size_t>(idx[0])])
                image(r, c) = {196, 201, 255, 255};
        }
    });
    return image;
}

}  // namespace qv::guide
