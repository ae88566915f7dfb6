// Segment records, the list and the store's life across volumes.
#include <gtest/gtest.h>

#include <set>

#include "core/errors.h"
#include "http/http.h"
#include "segment_fixtures.h"

namespace qv::segment {
namespace {

using namespace testing;

// Checks the segment store without HTTP. Most tests pass a local Store to the functions under
// test, so they need no session and cannot affect each other. The StoreLife tests use the
// process-wide store instead, reached through with_store and the add() that takes no Store. That
// store belongs to the volume file of the current case, so those tests load volumes under distinct
// file keys and clear the session afterwards.
TEST(Tight, CropsToTheSetVoxelsWithAMarginClippedToTheArray) {
    struct Case {
        const char* what;
        std::array<std::size_t, 3> voxel;  // (z, y, x) of the one set voxel
        Spacing spacing;
        std::array<std::size_t, 3> shape;  // expected crop (z, y, x)
        Point3 first;
    };
    // The margin is 2 voxels on each side, so one voxel gives a crop of 5 per axis, or 3 in a
    // corner where one side is cut off. Voxel and shape are z, y, x but spacing and first are x,
    // y, z: for "inside", first is (28 * 0.5, 18 * 0.4, 8 * 0.3) = (14.0, 7.2, 2.4).
    const Case cases[] = {
        {"low corner", {0, 0, 0}, {1, 1, 1}, {3, 3, 3}, {0, 0, 0}},
        {"far corner", {39, 39, 39}, {1, 1, 1}, {3, 3, 3}, {37, 37, 37}},
        {"inside", {10, 20, 30}, {0.5, 0.4, 0.3}, {5, 5, 5}, {14.0, 7.2, 2.4}},
    };
    for (const Case& c : cases) {
        PlacedMask m = placed(40, 40, 40, c.spacing);
        m.array(c.voxel[0], c.voxel[1], c.voxel[2]) = 1;
        auto crop = _tight(m);
        ASSERT_TRUE(crop) << c.what;
        EXPECT_EQ(crop->array.shape(), c.shape) << c.what;
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(crop->first[a], c.first[a], 1e-12) << c.what << " axis " << a;
        EXPECT_EQ(count(crop->array), 1) << c.what;
    }
    // A mask with no set voxel has no box to crop to, so the result is empty.
    EXPECT_FALSE(_tight(placed(4, 4, 4)));
}

TEST(Add, ReplacesTheSameKindUnderItsIdNameAndColour) {
    Store s;
    const auto mandible = add(s, "mandible", box(10, 10, 10, {2, 3, 2, 3, 2, 3}));
    ASSERT_EQ(mandible, 1);
    EXPECT_EQ(s.segs[0].name, "Mandible");
    EXPECT_EQ(s.segs[0].color, "#D8BE8E");
    // Stands for a user's edits, which a new segmentation of the same kind must not overwrite.
    s.segs[0].name = "Lower jaw";
    s.segs[0].color = "#112233";
    const std::string version = s.segs[0].version;

    // The new mask has 8 x 8 x 8 = 512 set voxels. Mask, version and voxel count change; id, name
    // and colour stay.
    EXPECT_EQ(add(s, "mandible", box(10, 10, 10, {1, 8, 1, 8, 1, 8})), 1);
    ASSERT_EQ(s.segs.size(), 1u);
    EXPECT_EQ(s.segs[0].name, "Lower jaw");
    EXPECT_EQ(s.segs[0].color, "#112233");
    EXPECT_NE(s.segs[0].version, version);
    EXPECT_EQ(s.segs[0].voxels, 512);

    EXPECT_EQ(add(s, "tooth", box(6, 6, 6, {2, 2, 2, 2, 2, 2}), 36), 2);
    EXPECT_EQ(add(s, "tooth", box(6, 6, 6, {2, 2, 2, 2, 2, 2}), 46), 3);
    // Teeth are matched by kind and number together: 46 got its own id, while a second 36 replaces
    // the first under id 2, now with 27 voxels.
    EXPECT_EQ(add(s, "tooth", box(6, 6, 6, {1, 3, 1, 3, 1, 3}), 36), 2);
    EXPECT_EQ(s.find(2)->name, "Tooth 36");
    EXPECT_EQ(s.find(2)->color, "#865f8e") << "the colour of tooth 36";
    EXPECT_EQ(s.find(3)->color, "#9eec66") << "the colour of tooth 46";
    EXPECT_EQ(s.find(2)->voxels, 27);

    // An empty mask stores nothing and takes no id.
    EXPECT_FALSE(add(s, "maxilla", placed(5, 5, 5)));
    EXPECT_EQ(s.segs.size(), 3u);
    EXPECT_EQ(s.next, 4);
    // Not even the replacements above left an undo step, so adding straight to a store does not
    // touch the history.
    EXPECT_TRUE(s.undo.empty());
}

TEST(Add, VersionsAreEightLowerCaseHexDigits) {
    Store s;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        // Each round replaces the one "custom" segment, so segs[0] is always the latest.
        add(s, "custom", box(4, 4, 4, {1, 1, 1, 1, 1, 1}));
        const std::string v = s.segs[0].version;
        EXPECT_EQ(v.size(), 8u);
        EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos) << v;
        seen.insert(v);
    }
    // Eight hex digits allow about 4.3 billion values and repeats are possible, so a few are
    // tolerated instead of requiring 50 different ones.
    EXPECT_GT(seen.size(), 45u);
}

TEST(List, SortsByKindThenToothNumberAndKeepsTheStoreOrderOfTies) {
    Store s;
    const PlacedMask one = box(5, 5, 5, {2, 2, 2, 2, 2, 2});
    add(s, "maxilla", one);
    // Pushes records straight into the store, because add() replaces a segment of the same kind
    // and this test needs two drawn ones.
    auto drawn = [&](const std::string& name) {
        Record r;
        r.id = s.next++;
        r.kind = "drawn";
        r.name = name;
        r.mask = std::make_shared<const Mask3>(1, 1, 1);
        s.segs.push_back(r);
    };
    drawn("Drawn 1");
    add(s, "tooth", one, 21);
    drawn("Drawn 2");
    add(s, "tooth", one, 11);
    add(s, "mandible", one);
    std::vector<std::string> names;
    for (const Item& i : list_segments(s).segments) names.push_back(i.name);
    // Stored as Maxilla, Drawn 1, Tooth 21, Drawn 2, Tooth 11, Mandible. The drawn ones tie and
    // keep their order, while the teeth swap by number.
    EXPECT_EQ(names, (std::vector<std::string>{"Maxilla", "Mandible", "Drawn 1", "Drawn 2", "Tooth 11", "Tooth 21"}));
}

TEST(List, VolumeInCubicMillimetresRoundedToOneDecimal) {
    Store s;
    add(s, "custom", box(14, 14, 14, {2, 11, 2, 11, 2, 11}, {0.3, 0.3, 0.3}));
    const SegmentList list = list_segments(s);
    ASSERT_EQ(list.segments.size(), 1u);
    EXPECT_EQ(list.segments[0].mm3, 27.0);
    EXPECT_FALSE(list.can_undo);
    // 0.25 mm3 and 0.35 mm3 round as the binary values they are: halves to even, 0.35 just below.
    add(s, "maxilla", box(4, 4, 4, {1, 1, 1, 1, 1, 1}, {0.5, 0.5, 1.0}));
    // The maxilla sorts ahead of the custom segment stored before it, hence index 0; the mandible
    // added next lands at index 1.
    EXPECT_EQ(list_segments(s).segments[0].mm3, 0.2);
    add(s, "mandible", box(4, 4, 4, {1, 1, 1, 1, 1, 1}, {0.5, 0.7, 1.0}));
    EXPECT_EQ(list_segments(s).segments[1].mm3, 0.3);
}

TEST(PushUndo, KeepsTheNewestTwentyEntries) {
    Store s;
    // Ids 1 to 21 make one entry too many. New entries go to the back, so the front one, id 1, is
    // dropped.
    for (int i = 1; i <= 21; ++i) _push_undo(s, Created{i});
    ASSERT_EQ(s.undo.size(), UNDO_STEPS);
    EXPECT_EQ(std::get<Created>(s.undo.front()).id, 2);
    EXPECT_EQ(std::get<Created>(s.undo.back()).id, 21);
    EXPECT_TRUE(list_segments(s).can_undo);
}

TEST(Hex, TwoLowerCaseDigitsPerChannel) {
    EXPECT_EQ(_hex(60, 128, 254), "#3c80fe");
    // Zero channels show the padding: without it this would come out as "#000".
    EXPECT_EQ(_hex(0, 0, 0), "#000000");
}

TEST(Grey, LevelIsAPercentageOfTheDisplayWindowWithoutClipping) {
    auto v = volume("grey", 4, 4, 4, {1, 1, 1}, -200, 1800);
    EXPECT_EQ(_grey(*v, 0), -200);
    EXPECT_EQ(_grey(*v, 100), 1800);
    // Low end plus the share of the window's width: -200 + 0.65 * 2000 = 1100. At 150 percent the
    // same sum gives 2800, above the high end of 1800.
    EXPECT_EQ(_grey(*v, 65), -200 + 0.65 * 2000);
    EXPECT_EQ(_grey(*v, 150), 2800);
}

TEST(Get, AnIdThatIsNotThereIsANotFound) {
    Store s;
    try {
        _get(s, 7);
        // FAIL records the failure and returns from the test instead of throwing, so the catch
        // below sees only what _get throws.
        FAIL() << "expected 404";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 404);
        EXPECT_EQ(e.refusal.sentence, "That segment no longer exists.");
    }
}

// The process-wide store follows the volume of the latest request.
class StoreLife : public ::testing::Test {
protected:
    // Clears the default case only; a test that loads a volume into another case must clear that
    // one itself.
    ~StoreLife() override { sessions::session()->set_volume(nullptr); }
    static void load(const std::string& file, const std::string& case_id = sessions::DEFAULT_CASE) {
        sessions::session(case_id)->set_volume(volume(file));
    }
    // Even this count goes through with_store, which compares the current volume's file with the
    // store's and drops the segments if they differ.
    static std::size_t count_segments() {
        return with_store([](Store& s) { return s.segs.size(); });
    }
};

TEST_F(StoreLife, FollowsTheVolumeFileOfTheLatestRequest) {
    load("life-a.npy");
    EXPECT_EQ(count_segments(), 0u);
    EXPECT_EQ(add("mandible", box(6, 6, 6, {2, 3, 2, 3, 2, 3})), 1);
    EXPECT_EQ(add("maxilla", box(6, 6, 6, {2, 3, 2, 3, 2, 3})), 2);
    // An unchanged key keeps everything.
    EXPECT_EQ(count_segments(), 2u);

    // Another case with another volume: the first volume's segments are gone for both.
    load("life-b.npy", "other");
    {
        // Makes "other" the current case until the block ends; the count inside is what switches
        // the store to life-b.
        sessions::CaseScope other("other");
        EXPECT_EQ(count_segments(), 0u);
    }
    // The default case still has life-a loaded, but its segments do not return: the store holds
    // those of one volume at a time.
    EXPECT_EQ(count_segments(), 0u);

    // Loading again (a new file) starts the ids at 1.
    load("life-c.npy");
    EXPECT_EQ(add("custom", box(6, 6, 6, {2, 3, 2, 3, 2, 3})), 1);
    // A case without a volume answers an empty store and drops the others.
    {
        sessions::CaseScope empty("empty");
        EXPECT_EQ(count_segments(), 0u);
    }
    EXPECT_EQ(count_segments(), 0u);
    sessions::session("other")->set_volume(nullptr);
}

TEST_F(StoreLife, IdsContinueAfterAClear) {
    load("life-clear.npy");
    for (const char* kind : {"maxilla", "mandible", "custom"}) add(kind, box(6, 6, 6, {2, 3, 2, 3, 2, 3}));
    // Empties both lists but leaves the id counter alone, so after ids 1 to 3 the next is 4 and an
    // old id never names a new segment.
    with_store([](Store& s) {
        s.segs.clear();
        s.undo.clear();
    });
    EXPECT_EQ(add("custom", box(6, 6, 6, {2, 3, 2, 3, 2, 3})), 4);
}

TEST_F(StoreLife, TheCtNeedsAVolume) {
    sessions::session()->set_volume(nullptr);
    try {
        take_ct();
        FAIL() << "expected 400";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 400);
        EXPECT_EQ(e.refusal.sentence, "Load a volume first.");
    }
    load("life-ct.npy");
    const Ct ct = take_ct();
    // The fixture's small array has a quarter of the 40 voxels per axis, while the spacing checked
    // next is that of the full array.
    EXPECT_EQ(ct.small.shape(), (std::array<std::size_t, 3>{10, 10, 10}));
    EXPECT_EQ(ct.spacing, (Spacing{0.5, 0.5, 0.5}));
}

}  // namespace
}  // namespace qv::segment
