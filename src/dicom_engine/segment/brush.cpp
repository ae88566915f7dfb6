// The ball brush: one stroke paints or erases the voxels within the radius of its points, growing the
// segment's box by whole voxels where the paint reaches beyond it.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.h"
#include "dicom_engine/segment/segment.h"

namespace qv::segment {

namespace {

// Far beyond any mask a CT can hold; a stroke that would need more is refused, not allocated.
constexpr double MAX_MASK_VOXELS = 4.0e9;

// A stroke may reach at most its radius beyond the volume's voxels.
void check_reach(const sessions::Volume& volume, const BrushStroke& stroke) {
    // The array's shape is ordered z, y, x while points and spacing are x, y, z, so the sizes are
    // turned round here. Voxel centres lie at index * spacing, which puts the outer faces at -0.5
    // and n - 0.5 voxels: 512 voxels of 0.4 mm with a radius of 2 mm accept -2.2 to 206.6.
    const auto shape = shape_of(volume.array);
    const double n[3] = {double(shape[2]), double(shape[1]), double(shape[0])};
    for (const Point3& p : stroke.points)
        for (int a = 0; a < 3; ++a) {
            const double sp = volume.spacing[a];
            if (p[a] < -0.5 * sp - stroke.radius || p[a] > (n[a] - 0.5) * sp + stroke.radius)
                throw Refused(RefusalKind::bad_input, "The stroke reaches outside the volume.");
        }
}

struct Grown {
    Mask3 mask;
    // Centre of voxel (0, 0, 0) of the mask, in the same coordinates as the stroke's points.
    Point3 first{};
};

// The mask to stamp into: a new array (the stored one is never written), grown to hold every ball of
// the stroke when painting.
Grown working_mask(const Record& s, const BrushStroke& stroke) {
    const Mask3& old = *s.mask;
    const std::int64_t n[3] = {std::int64_t(old.nx()), std::int64_t(old.ny()), std::int64_t(old.nz())};
    std::int64_t add[3] = {0, 0, 0}, size[3] = {n[0], n[1], n[2]};
    bool grows = false;
    if (!stroke.erase) {
        const double r = stroke.radius;
        for (int a = 0; a < 3; ++a) {
            const double sp = s.spacing[a], f = s.first[a];
            double pmin = stroke.points[0][a], pmax = pmin;
            for (const Point3& p : stroke.points) {
                pmin = std::min(pmin, p[a]);
                pmax = std::max(pmax, p[a]);
            }
            // One voxel to spare beyond the ball on each side, so rounding cannot clip it. Taking
            // the old box into the minimum and maximum means the box never shrinks.
            const double lo = std::min(f, pmin - r - sp);
            const double hi = std::max(f + double(n[a]) * sp, pmax + r + sp);
            // Whole voxels to add in front, then the full length from the new start. With first
            // 10, spacing 0.5, 4 voxels, radius 1 and one point at 9: lo is 7.5 and hi 12, so 5
            // voxels go in front and the size becomes 9.
            const double below = std::ceil((f - lo) / sp);
            const double span = std::ceil((hi - (f - below * sp)) / sp);
            // Written as a negated test so that NaN is refused too, before the casts to integers
            // below.
            if (!(below >= 0 && span < MAX_MASK_VOXELS)) throw Refused(RefusalKind::bad_input, "The stroke reaches outside the volume.");
            add[a] = std::int64_t(below);
            // The old voxels must still fit after the shift, even if rounding made the span come
            // out short; the row copies below rely on it.
            size[a] = std::max(std::int64_t(span), n[a] + add[a]);
            grows = grows || add[a] != 0 || size[a] > n[a];
        }
        // Multiplied as doubles, since three sizes that each passed the limit above could overflow
        // 64 bits.
        if (double(size[0]) * double(size[1]) * double(size[2]) > MAX_MASK_VOXELS)
            throw Refused(RefusalKind::no_room, "There is not enough memory for this stroke.");
    }
    Grown g;
    g.first = s.first;
    if (!grows) {
        g.mask = Mask3(old.nz(), old.ny(), old.nx());
        std::memcpy(g.mask.data(), old.data(), old.size());
        return g;
    }
    g.mask = Mask3(std::size_t(size[2]), std::size_t(size[1]), std::size_t(size[0]));
    for (std::size_t z = 0; z < old.nz(); ++z)
        for (std::size_t y = 0; y < old.ny(); ++y)
            std::memcpy(&g.mask(z + std::size_t(add[2]), y + std::size_t(add[1]), std::size_t(add[0])), &old(z, y, 0),
                        old.nx());
    // The origin steps back by exactly the voxels added in front, so each old voxel keeps its
    // place in space.
    for (int a = 0; a < 3; ++a) g.first[a] = s.first[a] - double(add[a]) * s.spacing[a];
    return g;
}

// Stamps one ball; answers how many voxels changed.
std::int64_t stamp(Mask3& m, const Spacing& sp, const Point3& first, const Point3& p, double r, bool erase) {
    const std::int64_t n[3] = {std::int64_t(m.nx()), std::int64_t(m.ny()), std::int64_t(m.nz())};
    double c[3];
    std::int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        // The centre as a fractional voxel index. With first 0, spacing 0.5, point 2 and radius
        // 1.2 it is 4, and the range becomes 1 up to but not including 8; the distance test then
        // keeps 2 to 6.
        c[a] = (p[a] - first[a]) / sp[a];
        // The reach check keeps these far inside the 64-bit range.
        lo[a] = std::max<std::int64_t>(std::int64_t(std::floor(c[a] - r / sp[a])), 0);
        hi[a] = std::min<std::int64_t>(std::int64_t(std::ceil(c[a] + r / sp[a])) + 1, n[a]);
        if (hi[a] <= lo[a]) return 0;
    }
    const std::uint8_t value = erase ? 0 : 1;
    const double r2 = r * r;
    std::int64_t changed = 0;
    for (std::int64_t z = lo[2]; z < hi[2]; ++z) {
        const double dz = (double(z) - c[2]) * sp[2];
        for (std::int64_t y = lo[1]; y < hi[1]; ++y) {
            const double dy = (double(y) - c[1]) * sp[1];
            std::uint8_t* row = &m(std::size_t(z), std::size_t(y), 0);
            for (std::int64_t x = lo[0]; x < hi[0]; ++x) {
                const double dx = (double(x) - c[0]) * sp[0];
                // Distances are in spacing units, so the ball stays round on uneven voxels. Voxels
                // already holding the value are not counted, so overlapping balls of one stroke
                // count each voxel once.
                if (dx * dx + dy * dy + dz * dz <= r2 && row[x] != value) {
                    row[x] = value;
                    ++changed;
                }
            }
        }
    }
    return changed;
}

}  // namespace

BrushResult brush(Store& store, const sessions::Volume* volume, const BrushStroke& stroke) {
    if (stroke.points.empty()) throw Refused(RefusalKind::bad_input, "No stroke.");
    const Point3& start = stroke.points.front();

    // The segment the stroke edits; a new drawn one is only a draft until the stroke has painted.
    Record draft;
    // Points into the store or at the draft. The store is not changed until the stroke has been
    // stamped, so the pointer holds until then.
    const Record* s = nullptr;
    bool created = false;
    if (stroke.id) {
        s = &_get(store, *stroke.id);
    } else if (const Record* hit = segment_at(store, start)) {
        s = hit;
    } else if (stroke.erase) {
        // Erasing where no segment lies is an answer without an id, not an error.
        return {std::nullopt, 0};
    } else {
        if (!volume) throw Refused(RefusalKind::bad_input, sessions::NO_VOLUME);
        draft.kind = "drawn";
        draft.color = DRAWN_COLOUR;
        // A one-voxel box centred on the first point fixes the new segment's voxel grid;
        // working_mask grows it from there.
        draft.mask = std::make_shared<const Mask3>(1, 1, 1);
        draft.spacing = volume->spacing;
        draft.first = start;
        s = &draft;
        created = true;
    }
    if (volume) check_reach(*volume, stroke);

    Grown g = working_mask(*s, stroke);
    std::int64_t changed = 0;
    for (const Point3& p : stroke.points) changed += stamp(g.mask, s->spacing, g.first, p, stroke.radius, stroke.erase);
    // Leaves before any undo entry or new version is made, so a stroke without effect leaves the
    // segment as it was.
    if (changed == 0) return {created ? std::nullopt : std::optional<std::int64_t>(s->id), 0};

    // The count is carried forward from the exact number of changed voxels, without scanning the
    // mask again.
    const std::int64_t voxels = s->voxels + (stroke.erase ? -changed : changed);
    auto mask = std::make_shared<const Mask3>(std::move(g.mask));
    if (created) {
        // The name follows the number of drawn segments present now, while the id comes from the
        // store's own counter: with two drawn segments the new one is "Drawn 3".
        std::int64_t drawn = 0;
        for (const Record& r : store.segs) drawn += r.kind == "drawn";
        draft.id = store.next++;
        draft.name = "Drawn " + std::to_string(drawn + 1);
        draft.mask = std::move(mask);
        draft.first = g.first;
        draft.voxels = voxels;
        draft.version = new_version();
        store.segs.push_back(std::move(draft));
        // The draft has been moved from, so the id is read back from the stored record.
        _push_undo(store, Created{store.segs.back().id});
        return {store.segs.back().id, changed};
    }
    Record& target = _get(store, s->id);
    // Must come before the assignments below, as it takes the old mask, origin and count. The
    // stroke went into a separate array, so the old mask is still intact for undo.
    _push_undo(store, MaskChange{target.id, target.mask, target.spacing, target.first, target.voxels});
    target.mask = std::move(mask);
    target.first = g.first;
    target.voxels = voxels;
    target.version = new_version();
    return {target.id, changed};
}

}  // namespace qv::segment
