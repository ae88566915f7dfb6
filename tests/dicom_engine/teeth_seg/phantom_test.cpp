// The teeth pipeline on the jaw phantom (7 teeth per quadrant, tooth 36 missing, a metal crown on 26,
// enamel caps 1 mm thick) at three CT voxel sizes, against the phantom's own teeth on the working grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "dicom_engine/matching/matching.h"
#include "dicom_engine/teeth_seg/crowns.h"
#include "dicom_engine/teeth_seg/jaws.h"
#include "dicom_engine/teeth_seg/seeds.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::teeth_seg {
namespace {

// One phantom scan with the inputs the pipeline takes beside the voxels. The distance map is built
// from the reduced volume, and its teeth_pts tell the pipeline where to look for teeth.
struct Jaws {
    phantom::Phantom ct;
    Array3<float> small;
    std::shared_ptr<matching::DistanceMap> dm;
    ArchCurve arch;  // the phantom's arch at the lower crest
};

// Builds the phantom for a voxel size on first use and keeps it for the whole test run, since
// several tests share it. The key is the exact double, so callers must pass the same literal to
// hit the cache. Returned references stay valid as further sizes are added, because a std::map
// does not move its elements.
const Jaws& jaws(double voxel) {
    static std::map<double, Jaws> made;
    auto it = made.find(voxel);
    if (it != made.end()) return it->second;
    Jaws j;
    phantom::Params p;
    p.voxel_mm = voxel;
    p.metal_crown = 26;
    p.metal_saturates = true;
    p.enamel_mm = 1.0;
    p.tooth_labels = true;
    j.ct = phantom::generate(p);
    j.small = qv::testing::block_means(j.ct.voxels);
    const Spacing sp = j.ct.spacing;
    // The reduced volume has voxels four times the CT's along each axis; the CT's own spacing goes
    // in beside it.
    j.dm = std::make_shared<matching::DistanceMap>(j.small, Spacing{sp[0] * 4, sp[1] * 4, sp[2] * 4}, sp, true);
    const Json& t = j.ct.truth;
    j.arch.z = t["mandible"]["crest_z"].get<double>();
    const auto& xs = t["arch"]["x"];
    const auto& ys = t["arch"]["y"];
    // Every eighth point of the true arch is enough for the curve, but at least three must remain:
    // split_jaws gives no result for two.
    for (std::size_t i = 0; i < xs.size(); i += 8) j.arch.pts.push_back({xs[i].get<double>(), ys[i].get<double>()});
    return made.emplace(voxel, std::move(j)).first->second;
}

// The phantom tooth (FDI number) at the centre of each voxel of a working grid.
Array3<std::uint8_t> truth_on(const Jaws& j, const std::array<std::size_t, 3>& shape, const Spacing& vsp,
                              const Point3& first) {
    const Array3<std::uint8_t>& fdi = j.ct.tooth_fdi;
    const Spacing& sp = j.ct.spacing;
    Array3<std::uint8_t> out(shape[0], shape[1], shape[2]);
    for (std::size_t z = 0; z < out.nz(); ++z)
        for (std::size_t y = 0; y < out.ny(); ++y)
            for (std::size_t x = 0; x < out.nx(); ++x) {
                const double c[3] = {first[0] + double(x) * vsp[0], first[1] + double(y) * vsp[1], first[2] + double(z) * vsp[2]};
                // Nearest CT voxel along axis a, with voxel i centred at i * sp[a]: at 0.25 mm,
                // 10.1 mm is 40.4 voxels and gives index 40. Positions past the far face take the
                // last voxel. The working grid must therefore share the CT's origin.
                const auto k = [&](int a, std::size_t n) {
                    return std::min<std::size_t>(n - 1, std::size_t(std::floor(c[a] / sp[a] + 0.5)));
                };
                // Points and spacings run x, y, z while volumes are indexed z, y, x, hence the
                // axes 2, 1, 0.
                out(z, y, x) = fdi(k(2, fdi.nz()), k(1, fdi.ny()), k(0, fdi.nx()));
            }
    return out;
}

std::set<int> truth_teeth(const Jaws& j) {
    std::set<int> out;
    for (const auto& t : j.ct.truth["teeth"]) out.insert(t["fdi"].get<int>());
    return out;
}

// Each size here needs its entry in LABELS_DIGEST under the same literal, because the lookup with
// at() throws when it is missing.
constexpr double VOXELS[] = {0.25, 0.2, 0.15};

// FNV-1a of the FDI label volume's bytes, [z, y, x] order.
std::uint64_t digest(const Array3<std::uint8_t>& labels) {
    std::uint64_t h = 1469598103934665603ull;
    // Each byte is mixed into the hash of all bytes before it, so the position of a label counts
    // as well as its value. The product is meant to wrap at 64 bits. The stored digests hold only
    // for these two constants.
    for (std::size_t i = 0; i < labels.size(); ++i) h = (h ^ labels.data()[i]) * 1099511628211ull;
    return h;
}

// The labels of each voxel size as the pipeline gave them when it was checked against the phantom's
// teeth by eye and by Dice: a change of any voxel's label, by a faster path or a reordered flood,
// shows here before it reaches a clinician.
const std::map<double, std::uint64_t> LABELS_DIGEST = {
    {0.25, 0x598625d230ab2947ull}, {0.2, 0xc5c17c226b6e46ebull}, {0.15, 0x7923035d4cc67ffcull}};

TEST(TeethOnThePhantom, EveryToothFoundNumberedAndShapedWithADiceOfAtLeast085) {
    for (double voxel : VOXELS) {
        const Jaws& j = jaws(voxel);
        const auto occ = matching::occlusal_z(*j.dm, j.arch.z);
        const TeethResult r = auto_teeth(AnyArray3(j.ct.voxels), j.ct.spacing, j.small, j.dm->teeth_pts, j.arch.z,
                                         occ, j.arch);
        const Array3<std::uint8_t> truth = truth_on(j, r.labels.shape(), r.spacing, r.first);
        // Voxel counts per FDI number: in the result, in the phantom, and where both agree.
        // Background is left out, so it cannot raise a tooth's score.
        std::map<int, std::int64_t> found, teeth, both;
        for (std::size_t i = 0; i < truth.size(); ++i) {
            const int l = r.labels.data()[i], f = truth.data()[i];
            if (l) ++found[l];
            if (f) ++teeth[f];
            if (l && l == f) ++both[f];
        }
        // The found numbers are collected before the Dice loop, whose found[f] adds a zero entry
        // for a tooth that was missed and would make it look found.
        std::set<int> numbers;
        for (const auto& [l, n] : found) numbers.insert(l);
        EXPECT_EQ(numbers, truth_teeth(j)) << voxel << " mm";
        EXPECT_FALSE(numbers.count(36)) << voxel << " mm: the missing tooth was found";
        for (int f : truth_teeth(j)) {
            // With 1000 voxels found, 900 true and 810 shared, Dice is 1620 / 1900 = 0.853, just
            // enough. A missed tooth scores 0.
            const double dice = 2.0 * double(both[f]) / double(found[f] + teeth[f]);
            EXPECT_GE(dice, 0.85) << voxel << " mm: tooth " << f;
        }
        EXPECT_EQ(digest(r.labels), LABELS_DIGEST.at(voxel)) << voxel << " mm: some voxel's tooth label changed";
        ASSERT_TRUE(r.occ) << voxel << " mm";
        EXPECT_GT(*r.occ, j.ct.truth["crest_z"]["lower"].get<double>());
        EXPECT_LT(*r.occ, j.ct.truth["crest_z"]["upper"].get<double>());
    }
}

TEST(TeethOnThePhantom, AnAiResultReshapesTheTeethAndOneWithoutTeethChangesNothing) {
    const Jaws& j = jaws(0.25);
    const auto occ = matching::occlusal_z(*j.dm, j.arch.z);
    // Both runs differ in the AI labels alone, so any difference in the result comes from them.
    const auto run = [&](const AiLabels* ai) {
        return auto_teeth(AnyArray3(j.ct.voxels), j.ct.spacing, j.small, j.dm->teeth_pts, j.arch.z, occ, j.arch, ai);
    };
    const TeethResult plain = run(nullptr);
    // The AI's classes on the CT grid: the phantom's teeth as upper (3) and lower (4) teeth.
    AiLabels ai{Array3<std::uint8_t>(j.ct.tooth_fdi.nz(), j.ct.tooth_fdi.ny(), j.ct.tooth_fdi.nx()), j.ct.spacing, {0, 0, 0}};
    for (std::size_t i = 0; i < ai.array.size(); ++i) {
        const int f = j.ct.tooth_fdi.data()[i];
        // The tens digit is the quadrant: 26 gives 2, an upper tooth, and 47 gives 4, a lower one.
        // The AI input thus tells the jaws apart but carries no tooth numbers.
        ai.array.data()[i] = f == 0 ? 0 : f / 10 <= 2 ? 3 : 4;
    }
    const TeethResult shaped = run(&ai);
    const Array3<std::uint8_t> truth = truth_on(j, shaped.labels.shape(), shaped.spacing, shaped.first);
    std::int64_t changed = 0, wrong_before = 0, wrong_after = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        // One index serves all three volumes, which relies on both runs working on the same grid.
        changed += plain.labels.data()[i] != shaped.labels.data()[i];
        wrong_before += plain.labels.data()[i] != truth.data()[i];
        wrong_after += shaped.labels.data()[i] != truth.data()[i];
    }
    EXPECT_GT(changed, 0);
    EXPECT_LT(wrong_after, wrong_before) << "the AI's teeth bring the labels nearer the phantom's";

    AiLabels empty{Array3<std::uint8_t>(4, 4, 4), {1, 1, 1}, {0, 0, 0}};
    const TeethResult same = run(&empty);
    EXPECT_TRUE(std::equal(same.labels.data(), same.labels.data() + same.labels.size(), plain.labels.data()));
}

TEST(TeethOnThePhantom, TheJawSplitGivesEachJawsCrownsLowerFirst) {
    for (double voxel : {0.25}) {
        const Jaws& j = jaws(voxel);
        const auto& pts = j.dm->teeth_pts;
        // The box around the tooth points starts from the first point, so there must be at least
        // one.
        Point3 lo = pts[0], hi = pts[0];
        for (const auto& q : pts)
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], q[a]), hi[a] = std::max(hi[a], q[a]);
        const imaging::PlacedGrey g = crop_and_shrink(AnyArray3(j.ct.voxels), j.ct.spacing,
                                                      {lo[0] - 6, lo[1] - 6, lo[2] - 2}, {hi[0] + 6, hi[1] + 6, hi[2] + 2});
        // From here the stages run in the order they depend on each other: the levels feed the
        // crown rows, the rows limit the mask's slices, and the mask is what gets split into jaws
        // and seeded.
        const Levels levels = thresholds(j.small, g.array);
        const std::vector<double> z = g.slice_z();
        const CrownRows rows = crown_rows(g.array, z, levels.bone, levels.enamel, g.spacing);
        const imaging::Mask3 mask = tooth_mask(g.array, g.spacing, levels.tooth, levels.bone, z, rows.rows);
        const auto sets = split_jaws(g.array, mask, g.spacing, g.first, levels.bone, levels.tooth, levels.enamel, j.arch);
        // On the phantom's whole tooth mask, flooding piece by piece gives the whole flood's labels.
        const Seeds seeded = seeds(mask, g.array, levels.tooth, levels.enamel, g.spacing, z, rows.rows, sets);
        Mask3 marked(mask.nz(), mask.ny(), mask.nx());
        for (std::size_t i = 0; i < marked.size(); ++i) marked.data()[i] = seeded.image.data()[i] > 0;
        // Growing the seeds inside the mask keeps just the connected pieces that hold a seed. Both
        // floods then start from the same voxels and can be compared one by one.
        const Mask3 reduced = imaging::reconstruct_by_dilation(marked, mask);
        const Array3<std::int32_t> whole = mask_watershed(reduced, seeded.image);
        const Array3<std::int32_t> pieces = mask_watershed_by_piece(reduced, seeded.image);
        std::int64_t differ = 0;
        for (std::size_t i = 0; i < reduced.size(); ++i) differ += reduced.data()[i] && whole.data()[i] != pieces.data()[i];
        EXPECT_EQ(differ, 0) << voxel << " mm";
        ASSERT_TRUE(sets) << voxel << " mm";
        ASSERT_EQ(sets->size(), 2u);
        EXPECT_EQ((*sets)[0].jaw, Jaw::lower);
        EXPECT_EQ((*sets)[1].jaw, Jaw::upper);
        EXPECT_LT((*sets)[0].level, (*sets)[1].level);
        const Array3<std::uint8_t> truth = truth_on(j, g.array.shape(), g.spacing, g.first);
        for (const CrownSet& set : *sets) {
            std::int64_t in_jaw = 0, n = 0;
            for (std::size_t i = 0; i < truth.size(); ++i) {
                if (!set.crown.data()[i]) continue;
                ++n;
                const int f = truth.data()[i];
                // The test for f comes first because background, 0 / 10, would otherwise pass as
                // an upper tooth.
                in_jaw += f && ((f / 10 <= 2) == (set.jaw == Jaw::upper));
            }
            // Crown voxels outside every tooth count in n, so they use up the one percent allowed
            // as well as those in the wrong jaw. An empty crown fails too, since 0 is not greater
            // than 0.
            EXPECT_GT(double(in_jaw), 0.99 * double(n)) << voxel << " mm";
        }
        // An arch with two points gives up before any image work.
        ArchCurve two = j.arch;
        two.pts.resize(2);
        EXPECT_FALSE(split_jaws(g.array, mask, g.spacing, g.first, levels.bone, levels.tooth, levels.enamel, two));
        // An arch slice outside the box has no mandible seed.
        ArchCurve below = j.arch;
        below.z = g.first[2] - 10.0;
        EXPECT_FALSE(split_jaws(g.array, mask, g.spacing, g.first, levels.bone, levels.tooth, levels.enamel, below));
    }
}

}  // namespace
}  // namespace qv::teeth_seg
