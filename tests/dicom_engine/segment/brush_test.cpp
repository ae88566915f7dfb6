// The ball brush on a store: ball sizes, growth of the box, erasing, undo of each entry form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/errors.h"
#include "http/http.h"
#include "segment_fixtures.h"

namespace qv::segment {
namespace {

using namespace testing;

// The status the server answers for what `f` refuses; 200 when it refuses nothing.
int status_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Refused& e) {
        return http::status_of(e.refusal.kind);
    }
    return 200;
}

TEST(Brush, PaintsABallOfTheRadiusInMillimetresOnTheVolumesGrid) {
    struct Case {
        const char* what;
        Spacing spacing;
        double radius;  // as sent; the brush clips it to 0.3..8.0
        std::int64_t voxels;
    };
    const Case cases[] = {
        {"isotropic, radius 1 voxel: the six neighbours at exactly r belong", {1, 1, 1}, 1.0, 7},
        {"isotropic, 1.5 voxels", {1, 1, 1}, 1.5, 19},
        {"anisotropic 0.5 x 0.5 x 1.0", {0.5, 0.5, 1.0}, 1.0, 15},
        {"0.1 mm behaves as 0.3 mm", {0.25, 0.25, 0.25}, 0.1, 7},
        {"20 mm behaves as 8 mm", {1, 1, 1}, 20.0, 2109},
    };
    for (const Case& c : cases) {
        Store s;
        auto v = volume("ball", 40, 40, 40, c.spacing);
        BrushStroke stroke;
        stroke.points = {{10, 10, 10}};
        stroke.radius = std::min(std::max(c.radius, BRUSH_MIN_MM), BRUSH_MAX_MM);
        const BrushResult r = brush(s, v.get(), stroke);
        ASSERT_EQ(s.segs.size(), 1u) << c.what;
        EXPECT_EQ(r.id, 1) << c.what;
        EXPECT_EQ(r.changed, c.voxels) << c.what;
        EXPECT_EQ(count(*s.segs[0].mask), c.voxels) << c.what;
        EXPECT_EQ(s.segs[0].voxels, c.voxels) << c.what;
        EXPECT_EQ(s.segs[0].spacing, c.spacing) << c.what;
    }
}

TEST(Brush, ANewDrawnSegmentIsNamedByTheDrawnCountAndUndoneAsCreated) {
    Store s;
    auto v = volume("drawn", 40, 40, 40, {1, 1, 1});
    BrushStroke stroke;
    stroke.radius = 1.0;
    for (double x : {5.0, 15.0}) {
        stroke.points = {{x, 5, 5}};
        brush(s, v.get(), stroke);
    }
    add(s, "mandible", box(4, 4, 4, {1, 2, 1, 2, 1, 2}, {1, 1, 1}, {30, 30, 30}));
    stroke.points = {{25, 5, 5}};
    const BrushResult third = brush(s, v.get(), stroke);
    const Record& r = *s.find(*third.id);
    EXPECT_EQ(r.id, 4);
    EXPECT_EQ(r.name, "Drawn 3");
    EXPECT_EQ(r.color, "#7FD8A6");
    EXPECT_EQ(r.kind, "drawn");
    EXPECT_FALSE(r.fdi);
    ASSERT_EQ(s.undo.size(), 3u);
    EXPECT_EQ(std::get<Created>(s.undo.back()).id, 4);
    undo(s);
    EXPECT_FALSE(s.find(4));
    EXPECT_EQ(s.next, 5);
}

TEST(Brush, GrowsTheBoxByWholeVoxelsAndKeepsOldVoxelsInPlace) {
    Store s;
    auto v = volume("grow", 60, 60, 60, {0.5, 0.5, 0.5});
    add(s, "custom", box(10, 10, 10, {4, 5, 4, 5, 4, 5}, {0.5, 0.5, 0.5}, {10, 10, 10}));
    const Record before = s.segs[0];  // crop: 6 voxels from (11, 11, 11) mm
    BrushStroke stroke;
    stroke.id = 1;
    stroke.radius = 1.0;
    stroke.points = {{9.0, 11.5, 11.5}};  // below the box on x
    const BrushResult r = brush(s, v.get(), stroke);
    const Record after = s.segs[0];
    EXPECT_GT(r.changed, 0);
    for (int a = 0; a < 3; ++a) {
        const double steps = (before.first[a] - after.first[a]) / 0.5;
        EXPECT_NEAR(steps, std::round(steps), 1e-9) << "axis " << a;
        EXPECT_LE(after.first[a], before.first[a]);
    }
    // Every voxel set before is still set at the same position in volume mm.
    const Mask3& old = *before.mask;
    for (std::size_t z = 0; z < old.nz(); ++z)
        for (std::size_t y = 0; y < old.ny(); ++y)
            for (std::size_t x = 0; x < old.nx(); ++x) {
                if (!old(z, y, x)) continue;
                const std::size_t nx = x + std::size_t(std::lround((before.first[0] - after.first[0]) / 0.5));
                const std::size_t ny = y + std::size_t(std::lround((before.first[1] - after.first[1]) / 0.5));
                const std::size_t nz = z + std::size_t(std::lround((before.first[2] - after.first[2]) / 0.5));
                EXPECT_TRUE((*after.mask)(nz, ny, nx));
            }
    EXPECT_EQ(after.voxels, before.voxels + r.changed);
    EXPECT_EQ(count(*after.mask), after.voxels);
    EXPECT_NE(after.version, before.version);

    // Undo gives back the old mask, first and spacing with a new version.
    undo(s);
    EXPECT_EQ(s.segs[0].mask, before.mask);
    EXPECT_EQ(s.segs[0].first, before.first);
    EXPECT_NE(s.segs[0].version, after.version);
}

TEST(Brush, AStrokeThatChangesNothingLeavesTheStoreAsItWas) {
    Store s;
    auto v = volume("nothing", 60, 60, 60, {1, 1, 1});
    // A segment set up to its box's edge, so that a stroke near the edge grows the box.
    Record full;
    full.id = s.next++;
    full.kind = "custom";
    Mask3 all(20, 20, 20);
    std::fill_n(all.data(), all.size(), std::uint8_t{1});
    full.mask = std::make_shared<const Mask3>(all);
    full.spacing = {1, 1, 1};
    full.voxels = 8000;
    full.version = "0000abcd";
    s.segs.push_back(full);
    BrushStroke stroke;
    stroke.radius = 1.0;
    stroke.points = {{0.5, 10, 10}, {10, 10, 10}};
    const BrushResult r = brush(s, v.get(), stroke);
    EXPECT_EQ(r.changed, 0);
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(s.segs[0].mask, full.mask);
    EXPECT_EQ(s.segs[0].first, full.first);
    EXPECT_EQ(s.segs[0].version, "0000abcd");
    EXPECT_TRUE(s.undo.empty());
}

TEST(Brush, ErasingClearsInsideTheBoxOnlyAndNeverGrowsIt) {
    Store s;
    auto v = volume("erase", 60, 60, 60, {1, 1, 1});
    add(s, "custom", box(10, 10, 10, {2, 7, 2, 7, 2, 7}));  // 216 voxels, crop 10^3 from 0
    const Record before = s.segs[0];
    BrushStroke stroke;
    stroke.erase = true;
    stroke.radius = 1.0;
    stroke.points = {{2, 2, 2}, {40, 40, 40}};  // the second ball misses the box
    const BrushResult r = brush(s, v.get(), stroke);
    EXPECT_EQ(r.changed, 4);  // (2,2,2) and its neighbours inside the block: +x, +y, +z
    EXPECT_EQ(s.segs[0].mask->shape(), before.mask->shape());
    EXPECT_EQ(s.segs[0].first, before.first);
    EXPECT_EQ(s.segs[0].voxels, 212);
    ASSERT_EQ(s.undo.size(), 1u);
    EXPECT_EQ(std::get<MaskChange>(s.undo.back()).mask, before.mask);

    // Erasing everything keeps the segment, at 0 mm3.
    stroke.radius = 8.0;
    stroke.points = {{4.5, 4.5, 4.5}};
    brush(s, v.get(), stroke);
    EXPECT_EQ(s.segs[0].voxels, 0);
    EXPECT_EQ(list_segments(s).segments[0].mm3, 0.0);

    // From empty space without an id nothing happens at all.
    const std::int64_t next = s.next;
    const std::size_t entries = s.undo.size();
    stroke.points = {{30, 30, 30}};
    const BrushResult none = brush(s, v.get(), stroke);
    EXPECT_FALSE(none.id);
    EXPECT_EQ(none.changed, 0);
    EXPECT_EQ(s.next, next);
    EXPECT_EQ(s.undo.size(), entries);
}

TEST(Brush, TheSegmentIsChosenByIdElseByTheFirstPointWithTeethFirst) {
    Store s;
    auto v = volume("choose", 60, 60, 60, {1, 1, 1});
    add(s, "mandible", box(20, 20, 20, {0, 19, 0, 19, 0, 19}));
    add(s, "tooth", box(20, 20, 20, {8, 12, 8, 12, 8, 12}), 36);
    BrushStroke stroke;
    stroke.radius = 0.5;
    stroke.erase = true;
    stroke.points = {{10, 10, 10}};
    EXPECT_EQ(brush(s, v.get(), stroke).id, 2);  // the tooth wins over the mandible
    stroke.id = 1;
    EXPECT_EQ(brush(s, v.get(), stroke).id, 1);
    stroke.id = 9;
    EXPECT_EQ(status_of([&] { brush(s, v.get(), stroke); }), 404);
}

TEST(Brush, RefusesAStrokeBeyondTheVolumeWithoutLeavingADrawnSegment) {
    Store s;
    auto v = volume("reach", 20, 20, 20, {1, 1, 1});  // voxels 0..19 mm on each axis
    BrushStroke stroke;
    stroke.radius = 2.0;
    stroke.points = {{10, 10, 10}, {10, 10, 1e12}};
    EXPECT_EQ(status_of([&] { brush(s, v.get(), stroke); }), 400);
    EXPECT_TRUE(s.segs.empty());
    EXPECT_EQ(s.next, 1);
    EXPECT_TRUE(s.undo.empty());
    // Just inside: the radius beyond the last voxel's edge.
    stroke.points = {{10, 10, 10}, {10, 10, 21.4}};
    EXPECT_EQ(status_of([&] { brush(s, v.get(), stroke); }), 200);
    stroke.points = {{10, 10, 10}, {-2.6, 10, 10}};
    EXPECT_EQ(status_of([&] { brush(s, v.get(), stroke); }), 400);
    // Without a volume no drawn segment can be made.
    stroke.points = {{10, 10, 10}};
    Store empty;
    EXPECT_EQ(status_of([&] { brush(empty, nullptr, stroke); }), 400);
    stroke.points.clear();
    EXPECT_EQ(status_of([&] { brush(s, v.get(), stroke); }), 400);
}

TEST(Undo, EachEntryFormAndTheMaskOfARecordReplacedSince) {
    Store s;
    auto v = volume("undo", 60, 60, 60, {1, 1, 1});
    add(s, "mandible", box(10, 10, 10, {3, 6, 3, 6, 3, 6}));
    BrushStroke stroke;
    stroke.id = 1;
    stroke.radius = 1.0;
    stroke.points = {{5, 5, 12}};
    brush(s, v.get(), stroke);
    const Record painted = s.segs[0];

    // An automatic route replaces the record on another grid; undoing the stroke then gives back a
    // record whose mask, spacing and first belong together.
    add(s, "mandible", box(8, 8, 8, {1, 6, 1, 6, 1, 6}, {0.5, 0.5, 0.5}, {1, 1, 1}));
    undo(s);
    const Record& back = s.segs[0];
    EXPECT_EQ(back.spacing, (Spacing{1, 1, 1}));
    EXPECT_EQ(count(*back.mask), back.voxels);
    EXPECT_EQ(back.voxels, 64);

    // Deleted records come back whole, at the end of the store's order.
    add(s, "maxilla", box(6, 6, 6, {2, 3, 2, 3, 2, 3}));
    Record removed = s.segs[0];
    s.segs.erase(s.segs.begin());
    _push_undo(s, Deleted{removed});
    undo(s);
    EXPECT_EQ(s.segs.back().id, removed.id);
    EXPECT_EQ(s.segs.back().version, removed.version);

    // A created entry whose segment is gone uses up the entry and changes nothing.
    _push_undo(s, Created{42});
    undo(s);
    EXPECT_EQ(s.segs.size(), 2u);
    EXPECT_EQ(status_of([&] { undo(s); }), 400);
}

}  // namespace
}  // namespace qv::segment
