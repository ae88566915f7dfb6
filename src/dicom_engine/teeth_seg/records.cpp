// Tooth records from a tooth label volume, and the FDI label volume painted from them.
#include "dicom_engine/teeth_seg/records.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace qv::teeth_seg {

Jaw jaw_of(int fdi) {
    const int quadrant = fdi >= 0 ? fdi / 10 : -((-fdi + 9) / 10);  // floor division
    return quadrant == 1 || quadrant == 2 || quadrant == 5 || quadrant == 6 ? Jaw::upper : Jaw::lower;
}

std::vector<ToothRecord> describe(const Array3<std::int32_t>& lab, const Feet& feet, const Point3& first,
                                  const Spacing& vsp, const std::vector<double>& z_mm) {
    const std::size_t nz = lab.nz(), ny = lab.ny(), nx = lab.nx();
    // Per label, the voxel count of every slice and the voxels in raster order.
    struct Tooth {
        std::vector<std::int64_t> per_slice;
        std::vector<std::size_t> voxels;
    };
    std::map<std::int32_t, Tooth> teeth;
    const std::int32_t* v = lab.data();
    for (std::size_t i = 0, size = lab.size(); i < size; ++i) {
        if (v[i] == 0) continue;
        Tooth& t = teeth[v[i]];
        if (t.per_slice.empty()) t.per_slice.assign(nz, 0);
        ++t.per_slice[i / (ny * nx)];
        t.voxels.push_back(i);
    }
    const auto slice_z = [&](std::size_t k) { return k < z_mm.size() ? z_mm[k] : first[2] + double(k) * vsp[2]; };
    std::vector<ToothRecord> records;
    for (const auto& [label, t] : teeth) {
        const std::size_t n = t.voxels.size();
        const auto foot = feet.find(label);
        double c;
        if (foot != feet.end()) {
            c = foot->second.crown_level;
        } else {
            std::vector<double> zs;
            zs.reserve(n);
            for (std::size_t i : t.voxels) zs.push_back(slice_z(i / (ny * nx)));
            c = median(zs);
        }
        // The K voxels nearest in z to the crown level: whole slices by distance (nearer first,
        // lower slice first on equal distance), the last one cut in raster order.
        const std::size_t K = std::min(n, std::max<std::size_t>(10, n / 5));
        std::vector<std::size_t> slices;
        for (std::size_t k = 0; k < nz; ++k)
            if (t.per_slice[k]) slices.push_back(k);
        std::stable_sort(slices.begin(), slices.end(), [&](std::size_t a, std::size_t b) {
            return std::fabs(slice_z(a) - c) < std::fabs(slice_z(b) - c);
        });
        std::vector<std::size_t> taken(nz, 0);
        std::size_t left = K;
        for (std::size_t k : slices) {
            if (left == 0) break;
            taken[k] = std::min<std::size_t>(left, std::size_t(t.per_slice[k]));
            left -= taken[k];
        }
        double sz = 0, sy = 0, sx = 0;
        for (std::size_t i : t.voxels) {
            const std::size_t k = i / (ny * nx);
            if (taken[k] == 0) continue;
            --taken[k];
            sz += double(k);
            sy += double((i / nx) % ny);
            sx += double(i % nx);
        }
        ToothRecord r;
        r.label = label;
        r.crown_mm = {first[0] + sx / double(K) * vsp[0], first[1] + sy / double(K) * vsp[1],
                      first[2] + sz / double(K) * vsp[2]};
        r.mm3 = py_round(double(n) * (vsp[0] * vsp[1] * vsp[2]), 1);
        if (foot != feet.end()) r.jaw = foot->second.jaw;
        records.push_back(r);
    }
    return records;
}

Array3<std::uint8_t> to_fdi(const Array3<std::int32_t>& lab, const std::vector<ToothRecord>& teeth) {
    Array3<std::uint8_t> out(lab.nz(), lab.ny(), lab.nx());
    // The number each label paints: the last record of the label that carries one wins.
    std::map<std::int32_t, std::uint8_t> paint;
    for (const ToothRecord& r : teeth)
        if (r.fdi && *r.fdi != 0) paint[r.label] = static_cast<std::uint8_t>(*r.fdi);
    if (paint.empty()) return out;
    const std::int32_t* in = lab.data();
    std::uint8_t* o = out.data();
    for (std::size_t i = 0, size = lab.size(); i < size; ++i) {
        if (in[i] == 0) continue;
        const auto it = paint.find(in[i]);
        if (it != paint.end()) o[i] = it->second;
    }
    return out;
}

}  // namespace qv::teeth_seg
