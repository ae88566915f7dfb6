// Jaw side, FDI numbering along the arch, and the colour of each FDI number.
#include <algorithm>
#include <cmath>

#include "core/numeric.h"
#include "core/numpy_random.h"
#include "dicom_engine/teeth_seg/records.h"

namespace qv::teeth_seg {

namespace {

constexpr double JAW_ABOVE_ARCH_MM = 25.0;  // a crown this far above the lower arch is an upper one
constexpr double CENTRE_BACK_MM = 15.0;     // the arch centre lies this far posterior of the crowns' mean
constexpr int POSITIONS = 8;

// Distance along the arch from the midline to the middle of each position.
std::array<double, POSITIONS> expected_distances(const std::array<double, POSITIONS>& width) {
    // Each middle is the sum of the widths so far minus half of its own. The upper widths 8.5, 6.5
    // and 7.5 give 4.25, 11.75 and 18.75 mm.
    std::array<double, POSITIONS> c{};
    double sum = 0.0;
    for (int j = 0; j < POSITIONS; ++j) {
        sum += width[j];
        c[j] = sum - width[j] / 2.0;
    }
    return c;
}

int quadrant(Jaw jaw, bool left) {
    if (jaw == Jaw::upper) return left ? 2 : 1;
    return left ? 3 : 4;
}

}  // namespace

// Must run before number_teeth when jaws are still unset, because that groups the records by jaw.
void assign_jaw_side(std::vector<ToothRecord>& teeth, std::optional<double> occ, std::optional<double> arch_z) {
    for (ToothRecord& t : teeth) {
        const double z = t.crown_mm[2];
        if (occ)
            t.jaw = z > *occ ? Jaw::upper : Jaw::lower;
        else
            t.jaw = arch_z && z < *arch_z + JAW_ABOVE_ARCH_MM ? Jaw::lower : Jaw::upper;
    }
}

// Each tooth becomes an angle around a centre behind the arch, and the angle from the midline
// times a typical radius gives its distance along the arch. That distance is matched to the
// expected middle of each position. Records that get no number keep the fdi they came with.
void number_teeth(std::vector<ToothRecord>& teeth) {
    if (teeth.empty()) return;
    double cx = 0.0, cy = 0.0;
    for (const ToothRecord& t : teeth) {
        cx += t.crown_mm[0];
        cy += t.crown_mm[1];
    }
    cx /= double(teeth.size());
    // y grows toward posterior, so adding moves the centre back, and the crowns spread around it
    // by angle.
    cy = cy / double(teeth.size()) + CENTRE_BACK_MM;

    for (const Jaw jaw : {Jaw::upper, Jaw::lower}) {
        std::vector<ToothRecord*> group;
        for (ToothRecord& t : teeth)
            if (t.jaw == jaw) group.push_back(&t);
        if (group.empty()) continue;
        std::vector<double> angle, length;
        for (const ToothRecord* t : group) {
            const double px = t->crown_mm[0] - cx, py = t->crown_mm[1] - cy;
            // 0 straight anterior of the centre, positive toward the patient's left.
            angle.push_back(std::atan2(px, -py));
            length.push_back(std::sqrt(px * px + py * py));
        }
        // One median radius for the whole jaw keeps a single displaced crown from stretching the
        // distances. At 30 mm, 0.4 rad from the midline is 12 mm, nearest to the upper middle of
        // 11.75 and so position 2.
        const double radius = median(length);
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < angle.size(); ++i)
            if (std::fabs(angle[i]) < std::fabs(angle[nearest])) nearest = i;
        double mid = angle[nearest];
        std::optional<double> least_left, most_right;
        for (double a : angle) {
            if (a > 0) least_left = least_left ? std::min(*least_left, a) : a;
            else most_right = most_right ? std::max(*most_right, a) : a;
        }
        // With teeth on both sides the midline is halfway between the two innermost: angles of
        // -0.1 and 0.2 put it at 0.05. An angle of exactly 0 counts as right here.
        if (least_left && most_right) mid = (*least_left + *most_right) / 2.0;
        const auto c = expected_distances(jaw == Jaw::upper ? UPPER_WIDTH : LOWER_WIDTH);

        for (const bool left : {true, false}) {
            std::vector<std::pair<double, ToothRecord*>> side;
            for (std::size_t i = 0; i < group.size(); ++i)
                if ((angle[i] > mid) == left) side.push_back({std::fabs(angle[i] - mid) * radius, group[i]});
            // Going outward from the midline is what lets the next loop hand out rising positions.
            std::stable_sort(side.begin(), side.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            int position = 0;
            for (std::size_t i = 0; i < side.size(); ++i) {
                int best = 0;
                for (int k = 1; k < POSITIONS; ++k)
                    if (std::fabs(c[k] - side[i].first) < std::fabs(c[best] - side[i].first)) best = k;
                // Positions must rise along a side, so no number repeats. Upper distances of 4 and
                // 5 mm both fit position 1 and become 1 and 2, while 4 and 19 mm become 1 and 3,
                // leaving 2 free.
                position = i == 0 ? best + 1 : std::max(position + 1, best + 1);
                // Teeth pushed past position 8 end the side; those further out are left unnumbered
                // too.
                if (position > POSITIONS) break;
                side[i].second->fdi = quadrant(jaw, left) * 10 + position;
            }
        }
    }
}

std::array<int, 3> colour(int fdi) {
    // Seeding with the number itself gives a tooth the same colour on each call, with no table to
    // store.
    Pcg64 rng = default_rng(static_cast<std::uint64_t>(fdi));
    const std::vector<std::int64_t> v = integers(rng, 60, 255, 3);
    return {int(v[0]), int(v[1]), int(v[2])};
}

}  // namespace qv::teeth_seg
