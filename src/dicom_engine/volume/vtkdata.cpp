// The down-sampled byte volume for the front end's 3-D view.
#include <algorithm>
#include <cmath>

#include "imaging/parallel.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

std::string block_bytes(const AnyArray3& any, int step, double lo, double hi, std::array<std::size_t, 3>& dims) {
    const std::size_t s = static_cast<std::size_t>(std::max(step, 1));
    return std::visit(
        [&](const auto& a) {
            const std::size_t Z = a.nz() / s, Y = a.ny() / s, X = a.nx() / s;
            dims = {X, Y, Z};
            std::string out(X * Y * Z, '\0');
            const float lo32 = static_cast<float>(lo);
            const float scale = static_cast<float>(255.0 / (hi - lo));
            const bool empty_window = !(hi - lo != 0.0);
            const double count = static_cast<double>(s * s * s);
            imaging::parallel_for(Z, 1, [&](std::size_t begin, std::size_t end) {
                std::vector<double> sums(X);
                for (std::size_t k = begin; k < end; ++k)
                    for (std::size_t j = 0; j < Y; ++j) {
                        std::fill(sums.begin(), sums.end(), 0.0);
                        for (std::size_t dz = 0; dz < s; ++dz)
                            for (std::size_t dy = 0; dy < s; ++dy) {
                                const auto* row = &a(k * s + dz, j * s + dy, 0);
                                for (std::size_t i = 0; i < X; ++i)
                                    for (std::size_t dx = 0; dx < s; ++dx)
                                        sums[i] += static_cast<float>(row[i * s + dx]);
                            }
                        auto* dst = reinterpret_cast<unsigned char*>(&out[(k * Y + j) * X]);
                        for (std::size_t i = 0; i < X; ++i) {
                            const float m = static_cast<float>(sums[i] / count);
                            if (empty_window) {
                                dst[i] = m > lo32 ? 255 : 0;
                                continue;
                            }
                            float g = (m - lo32) * scale;
                            if (!(g > 0.0f)) g = 0.0f;
                            if (g > 255.0f) g = 255.0f;
                            dst[i] = static_cast<unsigned char>(g);
                        }
                    }
            });
            return out;
        },
        any);
}

ByteVolume vtkdata(const Volume& v, std::int64_t step) {
    ByteVolume out;
    const bool have_small = shape_of(v.small)[0] > 0 || shape_of(v.small)[1] > 0 || shape_of(v.small)[2] > 0;
    if (step == SHRINK && have_small) {
        const auto shape = shape_of(v.small);
        out.dims = {shape[2], shape[1], shape[0]};
        out.spacing = v.small_spacing;
        for (int a = 0; a < 3; ++a) out.origin[a] = 1.5 * v.spacing[a];
        const GreyMap map(v.lo, v.hi);
        std::visit(
            [&](const auto& small) {
                out.bytes.resize(small.size());
                for (std::size_t i = 0; i < small.size(); ++i)
                    out.bytes[i] = static_cast<char>(map(static_cast<float>(small.data()[i])));
            },
            v.small);
        return out;
    }
    const int s = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(step, MAX_STEP)));
    out.bytes = block_bytes(v.array, s, v.lo, v.hi, out.dims);
    for (int a = 0; a < 3; ++a) {
        out.spacing[a] = v.spacing[a] * s;
        out.origin[a] = v.spacing[a] * (s - 1) / 2;
    }
    return out;
}

}  // namespace qv::volume
