/*
 * Checks generated jaw phantoms against the truth record that comes with them: positions and sizes
 * are taken from the JSON, hu_at turns a position into a voxel index, and the value there is
 * compared with the expected tissue. The voxel-size suite shares one noiseless phantom per size
 * through a static cache, so its tests may only read it. Further tests generate phantoms of their
 * own for noise, options and refused parameters. The folder tests write a DICOM series, directly
 * or with the command-line tool, and read it back through ITK along with truth.json.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "fixtures/files/temp_folder.h"
#include "fixtures/phantom/phantom.h"
#include "phantom/series_reader.h"

namespace qv::phantom {
namespace {

namespace fs = std::filesystem;

struct Point {
    double x, y, z;
};

Point point_of(const Json& p) { return {p[0].get<double>(), p[1].get<double>(), p[2].get<double>()}; }

// The voxel nearest to a volume mm position (positions are voxel index times spacing).
int hu_at(const Phantom& p, Point q) {
    // Each axis is divided by its own spacing, so the same mm position works for slices of another
    // thickness. At 0.4 mm, 10.3 mm gives 25.75 and so index 26.
    const long x = std::lround(q.x / p.spacing[0]), y = std::lround(q.y / p.spacing[1]),
               z = std::lround(q.z / p.spacing[2]);
    // A position outside the volume is recorded as a failure but does not stop the function: an
    // ASSERT cannot be used here because it returns without a value.
    EXPECT_TRUE(x >= 0 && y >= 0 && z >= 0 && x < static_cast<long>(p.voxels.nx()) &&
                y < static_cast<long>(p.voxels.ny()) && z < static_cast<long>(p.voxels.nz()))
        << "position (" << q.x << ", " << q.y << ", " << q.z << ") mm is outside the volume";
    // After a failed range check the clamp keeps the read inside the array. The array is indexed
    // z, y, x, the reverse of the order in Point.
    return p.voxels(static_cast<std::size_t>(std::clamp<long>(z, 0, p.voxels.nz() - 1)),
                    static_cast<std::size_t>(std::clamp<long>(y, 0, p.voxels.ny() - 1)),
                    static_cast<std::size_t>(std::clamp<long>(x, 0, p.voxels.nx() - 1)));
}

std::string where(Point q) {
    return "at (" + std::to_string(q.x) + ", " + std::to_string(q.y) + ", " + std::to_string(q.z) + ") mm";
}

// Noise is off so that voxels hold exact tissue values and can be compared with EXPECT_EQ. One
// crown is metal so that both crown materials are covered; the other parameters, such as the
// missing tooth, keep their defaults.
Params clean(double voxel) {
    Params p;
    p.voxel_mm = voxel;
    p.noise = false;
    p.metal_crown = 26;
    return p;
}

class TruthMatchesVoxels : public ::testing::TestWithParam<double> {
protected:
    // The map lives as long as the process, so a voxel size is generated once and reused by the
    // other tests of that size. References into a std::map stay valid when more sizes are added.
    // The key is compared exactly, which works because the sizes come from one list of literals.
    static const Phantom& phantom(double voxel) {
        static std::map<double, Phantom> made;
        auto it = made.find(voxel);
        if (it == made.end()) it = made.emplace(voxel, generate(clean(voxel))).first;
        return it->second;
    }
};

// Each check samples the nearest voxel, so margins from tissue borders are at least half a voxel
// diagonal (0.45 mm at 0.5 mm voxels) plus what the border's slope adds.
TEST_P(TruthMatchesVoxels, CanalsRunThroughBoneToTheirForamina) {
    const Phantom& p = phantom(GetParam());
    const Json& truth = p.truth;
    for (const char* side : {"right", "left"}) {
        SCOPED_TRACE(side);
        const Json& canal = truth["canals"][side];
        const Json& line = canal["centreline"];
        // Also guards the index line.size() / 3 used below, which is at least 13 once this has
        // passed.
        ASSERT_GT(line.size(), 40u);
        for (const Json& q : line) EXPECT_EQ(hu_at(p, point_of(q)), HU_CANAL) << "canal lumen " << where(point_of(q));
        // The foramen is a round hole through the buccal cortex: lumen at its centre and where it opens,
        // cortex 2.5 mm above, below, in front of and behind it.
        const Point foramen = point_of(canal["foramen"]), surface = point_of(canal["foramen_surface"]);
        EXPECT_EQ(hu_at(p, foramen), HU_CANAL) << "foramen " << where(foramen);
        EXPECT_EQ(hu_at(p, surface), HU_CANAL) << "opening " << where(surface);
        // The horizontal step from the middle of the cortex out to the surface. Its length is half
        // the cortex thickness, so 0.9 mm means a cortex of 1.8 mm.
        const double bx = surface.x - foramen.x, by = surface.y - foramen.y, half_cortex = std::hypot(bx, by);
        EXPECT_NEAR(half_cortex, 0.9, 1e-9) << "the foramen lies half way through the cortex";
        // Dividing by the length and turning by 90 degrees gives a unit vector at right angles to
        // the opening. For an opening along +x, (0.9, 0) becomes (0, 1).
        const double ax = -by / half_cortex, ay = bx / half_cortex;  // along the arch
        const Point rims[] = {{foramen.x, foramen.y, foramen.z + 2.5},
                              {foramen.x, foramen.y, foramen.z - 2.5},
                              {foramen.x + 2.5 * ax, foramen.y + 2.5 * ay, foramen.z},
                              {foramen.x - 2.5 * ax, foramen.y - 2.5 * ay, foramen.z}};
        for (const Point& rim : rims) {
            EXPECT_EQ(hu_at(p, rim), HU_CORTEX) << "cortex around the foramen " << where(rim);
        }
        // The body runs from 8 mm to the crest at 30 mm, 22 mm in all, so the foramen must lie
        // between 13.5 mm and 23.4 mm.
        EXPECT_GT(foramen.z, 8.0 + 0.25 * 22.0) << "the foramen sits in the body, at about mid height";
        EXPECT_LT(foramen.z, 8.0 + 0.7 * 22.0);
        // A point a third of the way along the line keeps clear of both ends. Going straight down
        // from it the samples pass the wall at 1.7 mm and the cancellous bone at 3.0 mm, then the
        // cortex 0.9 mm above the lower border.
        const Point deep = point_of(line[line.size() / 3]);
        EXPECT_EQ(hu_at(p, {deep.x, deep.y, deep.z - 1.7}), HU_CANAL_WALL) << "the canal's wall";
        EXPECT_EQ(hu_at(p, {deep.x, deep.y, deep.z - 3.0}), HU_CANCELLOUS) << "bone under the canal";
        EXPECT_EQ(hu_at(p, {deep.x, deep.y, 8.9}), HU_CORTEX) << "inferior cortex under the canal";
    }
    // Right is the patient's right: smaller x.
    EXPECT_LT(truth["canals"]["right"]["foramen"][0].get<double>(),
              truth["canals"]["left"]["foramen"][0].get<double>());
}

TEST_P(TruthMatchesVoxels, ArchCentrelineLiesInTheMandible) {
    const Phantom& p = phantom(GetParam());
    const Json& arch = p.truth["arch"];
    ASSERT_EQ(arch["x"].size(), 125u);
    // Two samples are left out at either end, so i runs from 2 to 122. Adding to i instead of
    // subtracting from the unsigned size avoids a wrap-around for short arrays.
    for (std::size_t i = 2; i + 2 < arch["x"].size(); ++i) {  // not at the cut ends
        const double x = arch["x"][i], y = arch["y"][i];
        EXPECT_EQ(hu_at(p, {x, y, 12.0}), HU_CANCELLOUS) << "body " << where({x, y, 12.0});
        EXPECT_EQ(hu_at(p, {x, y, 8.9}), HU_CORTEX) << "inferior cortex " << where({x, y, 8.9});
        EXPECT_EQ(hu_at(p, {x, y, 7.0}), HU_SOFT_TISSUE) << "below the inferior border " << where({x, y, 7.0});
        // 1.0 mm inside the buccal and lingual surfaces: cortex; 0.6 mm outside: soft tissue.
        const double nx = arch["nx"][i], ny = arch["ny"][i];  // lingual unit normal
        // The normal points to the lingual side, so -1 samples the buccal surface and +1 the
        // lingual one.
        for (double sign : {-1.0, 1.0}) {
            const Point inside{x + sign * 3.85 * nx, y + sign * 3.85 * ny, 16.0};
            const Point outside{x + sign * 5.35 * nx, y + sign * 5.35 * ny, 16.0};
            const int v = hu_at(p, inside);
            // The canal's values are accepted too, because the foramen pierces the buccal cortex
            // and a sample may fall into it.
            EXPECT_TRUE(v == HU_CORTEX || v == HU_CANAL || v == HU_CANAL_WALL) << "cortex " << where(inside);
            EXPECT_EQ(hu_at(p, outside), HU_SOFT_TISSUE) << "outside the body " << where(outside);
        }
    }
}

TEST_P(TruthMatchesVoxels, TeethHaveEnamelDentinAndPulpWhereStated) {
    const Phantom& p = phantom(GetParam());
    const Json& teeth = p.truth["teeth"];
    std::set<int> fdis;
    for (const Json& tooth : teeth) {
        const int fdi = tooth["fdi"];
        SCOPED_TRACE("tooth " + std::to_string(fdi));
        fdis.insert(fdi);
        const Point c = point_of(tooth["crown_centre"]);
        // With this sign one set of offsets serves both jaws. For a lower crown centred at z =
        // 34.0 the samples lie at 36.75 for enamel, 35.0 for dentin, 31.5 for pulp and 38.0 for
        // soft tissue; for an upper crown they are mirrored about its centre.
        const double up = tooth["jaw"] == "lower" ? 1.0 : -1.0;  // toward the occlusal surface
        // A metal crown is solid: it reads as metal at the dentin and pulp levels as well. The
        // root below is expected to be dentin either way.
        const bool metal = tooth["metal"];
        EXPECT_EQ(hu_at(p, {c.x, c.y, c.z + up * 2.75}), metal ? HU_METAL : HU_ENAMEL) << "enamel cap";
        EXPECT_EQ(hu_at(p, {c.x, c.y, c.z + up * 1.0}), metal ? HU_METAL : HU_DENTIN) << "crown dentin";
        EXPECT_EQ(hu_at(p, {c.x, c.y, c.z - up * 2.5}), metal ? HU_METAL : HU_PULP) << "pulp chamber";
        EXPECT_EQ(hu_at(p, {c.x, c.y, c.z + up * 4.0}), HU_SOFT_TISSUE) << "above the crown";
        const double apex = tooth["apex_z"];
        // The centre of the last slice, (150 - 1) * 0.4 = 59.6 mm for the default field. A root
        // sample above it would make hu_at report a position outside the volume.
        const double field_top = (p.voxels.nz() - 1) * p.spacing[2];
        if (apex + up * 1.0 <= field_top) {  // the longest upper roots leave the default field
            EXPECT_EQ(hu_at(p, {c.x, c.y, apex + up * 1.0}), HU_DENTIN) << "root near its apex";
        }
        // The box holds the crown: its centre and its height.
        const Point lo = point_of(tooth["crown_box"]["min"]), hi = point_of(tooth["crown_box"]["max"]);
        EXPECT_TRUE(lo.x < c.x && c.x < hi.x && lo.y < c.y && c.y < hi.y && lo.z < c.z && c.z < hi.z);
        EXPECT_NEAR(hi.z - lo.z, 7.0, 1e-9);
        // The horizontal diagonal of the box, which combines both extents because the box follows
        // the volume's axes and not the direction of the arch.
        const double width = std::hypot(hi.x - lo.x, hi.y - lo.y);
        EXPECT_GE(width, 7.0);
        EXPECT_LE(width, 16.0);
    }
    // The set counts different numbers, so a tooth listed twice cannot make up for one left out:
    // 28 teeth less the missing 36.
    EXPECT_EQ(fdis.size(), 27u);
    EXPECT_EQ(fdis.count(36), 0u) << "the missing tooth is not listed";
    EXPECT_EQ(p.truth["metal_crown"], 26);
    // Lower crowns end below the upper crowns with the occlusal gap between them.
    for (const Json& tooth : teeth) {
        // The biting level is the top of a lower box and the bottom of an upper one. With a gap of
        // 3.0 mm the lower crowns end at 37.5 and the upper ones begin at 40.5.
        const double top = tooth["jaw"] == "lower" ? tooth["crown_box"]["max"][2].get<double>()
                                                   : tooth["crown_box"]["min"][2].get<double>();
        const double gap = p.truth["occlusal_gap"];
        EXPECT_NEAR(top, tooth["jaw"] == "lower" ? 37.5 : 37.5 + gap, 1e-9);
        EXPECT_TRUE(gap >= 2.0 && gap <= 4.0) << "occlusal gap " << gap << " mm";
    }
}

TEST_P(TruthMatchesVoxels, MissingToothLeavesAGapOverBoneOfStatedWidth) {
    const Phantom& p = phantom(GetParam());
    const Json& site = p.truth["missing_tooth"];
    ASSERT_EQ(site["fdi"], 36);
    const Point s = point_of(site["site"]);
    const double crest = site["crest_z"];
    EXPECT_EQ(crest, 30.0);
    // At least cancellous, so that cortex, which is denser, passes as well; which of the two lies
    // here is left open.
    EXPECT_GE(hu_at(p, {s.x, s.y, crest - 0.6}), HU_CANCELLOUS) << "bone just under the crest";
    EXPECT_EQ(hu_at(p, {s.x, s.y, crest + 0.6}), HU_SOFT_TISSUE) << "soft tissue just over the crest";
    EXPECT_EQ(hu_at(p, {s.x, s.y, crest + 4.0}), HU_SOFT_TISSUE) << "no crown in the gap";
    // The canal passes under the site, below the stated height of bone.
    const double canal_top = site["canal_top_z"];
    EXPECT_NEAR(site["bone_above_canal"].get<double>(), crest - canal_top, 1e-9);
    EXPECT_EQ(hu_at(p, {s.x, s.y, canal_top - 1.2}), HU_CANAL);
    EXPECT_GE(hu_at(p, {s.x, s.y, canal_top + 1.0}), HU_CANCELLOUS) << "bone over the canal";
    // The horizontal direction across the ridge, along which the widths are measured in both
    // senses from the site.
    const double bx = site["buccal"][0], by = site["buccal"][1];
    for (const Json& level : site["widths"]) {
        const double depth = level["depth"], z = level["z"], w = level["width"];
        if (depth < 1.0) continue;  // the ridge's rounded top is steeper than a voxel there
        SCOPED_TRACE("width " + std::to_string(w) + " mm at " + std::to_string(depth) + " mm under the crest");
        for (double sign : {-1.0, 1.0}) {
            // Samples lie half a millimetre to either side of the stated edge. A width of 8 mm
            // must be bone at 3.5 mm from the site and soft tissue at 4.5 mm, on both sides.
            const double in = w / 2 - 0.5, out = w / 2 + 0.5;
            EXPECT_GE(hu_at(p, {s.x + sign * in * bx, s.y + sign * in * by, z}), HU_CANCELLOUS);
            EXPECT_EQ(hu_at(p, {s.x + sign * out * bx, s.y + sign * out * by, z}), HU_SOFT_TISSUE);
        }
    }
    // The neighbours stand at the stated gap: enamel at their crown centres, none in between.
    const double gap = site["gap"];
    EXPECT_GT(gap, 9.0);
    for (const Json& tooth : p.truth["teeth"]) {
        const int fdi = tooth["fdi"];
        if (fdi != 35 && fdi != 37) continue;
        const Point c = point_of(tooth["crown_centre"]);
        const double half = tooth["crown_width"].get<double>() / 2;
        // The site is the middle of the gap and the gap ends at the neighbours' crowns, so a
        // neighbour's centre is half a gap plus half its own width away. A gap of 10 mm and a
        // crown of 10.4 mm give 5 + 5.2 = 10.2 mm.
        EXPECT_NEAR(std::hypot(c.x - s.x, c.y - s.y), gap / 2 + half, 0.05) << "neighbour " << fdi;
    }
}

TEST_P(TruthMatchesVoxels, SinusFloorAndPalateAtTheirHeights) {
    const Phantom& p = phantom(GetParam());
    for (const char* side : {"right", "left"}) {
        SCOPED_TRACE(side);
        const Json& sinus = p.truth["sinuses"][side];
        const Point f = point_of(sinus["floor_point"]);
        // The truth states this height twice, and both entries must be the same number exactly.
        EXPECT_EQ(f.z, sinus["floor_z"].get<double>());
        EXPECT_EQ(hu_at(p, {f.x, f.y, f.z + 1.0}), HU_AIR) << "sinus air over the floor";
        EXPECT_GE(hu_at(p, {f.x, f.y, f.z - 1.0}), HU_MAXILLA_CANCELLOUS) << "bone under the floor";
        EXPECT_GT(f.z - p.truth["crest_z"]["upper"].get<double>(), 5.0) << "bone between crest and sinus";
    }
    const double cx = p.truth["head"]["centre"][0], cy = p.truth["head"]["centre"][1];
    const Json& palate = p.truth["maxilla"]["palate_midline_z"];
    const double bottom = palate[0], top = palate[1];
    EXPECT_EQ(hu_at(p, {cx, cy, (bottom + top) / 2}), HU_MAXILLA_CORTEX) << "palate at the midline";
    EXPECT_EQ(hu_at(p, {cx, cy, bottom - 1.0}), HU_SOFT_TISSUE) << "mouth under the palate";
    EXPECT_EQ(hu_at(p, {0.0, 0.0, 20.0}), HU_AIR) << "outside the head";
}

INSTANTIATE_TEST_SUITE_P(VoxelSizes, TruthMatchesVoxels, ::testing::Values(0.25, 0.4, 0.5),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // size is given in hundredths of a millimetre: 0.25 becomes voxel_25.
                             // Rounding before the cast keeps a product just under a whole number
                             // from losing one.
                             return "voxel_" + std::to_string(static_cast<int>(std::lround(info.param * 100)));
                         });

TEST(Phantom, DefaultIsSmallAndInTheStatedFrame) {
    const Phantom p = generate(clean(0.4));
    // The array's shape is in z, y, x order while the truth gives x, y, z, hence the reversed
    // numbers two lines on. The field measures 80 by 80 by 60 mm.
    EXPECT_EQ(p.voxels.shape(), (std::array<std::size_t, 3>{150, 200, 200}));
    EXPECT_EQ(p.spacing, (Spacing{0.4, 0.4, 0.4}));
    EXPECT_EQ(p.truth["size"], Json::array({200, 200, 150}));
    // Inferior border near 8 mm, crest near 30 mm: only the slices between hold mandible cortex.
    auto slice_max = [&](double z) {
        // The heights used below map to slices 19, 21 and 110. The first two lie just under and
        // just over the lower border at 8 mm.
        const auto* s = p.voxels.slice(static_cast<std::size_t>(std::lround(z / 0.4)));
        return *std::max_element(s, s + 200 * 200);
    };
    EXPECT_EQ(slice_max(7.6), HU_SOFT_TISSUE);
    EXPECT_EQ(slice_max(8.4), HU_CORTEX);
    // Upper crowns start 2 to 4 mm above 37.5 and are 7 mm high, so 44 mm cuts through them for
    // any permitted gap.
    EXPECT_EQ(slice_max(44.0), HU_METAL) << "the metal crown of 26 is not at crown height";
}

TEST(Phantom, NoiseIsSeededGaussianInsideTheHeadOnly) {
    Params params;
    const Phantom a = generate(params);
    const Phantom b = generate(params);
    ASSERT_EQ(a.voxels.size(), b.voxels.size());
    // The length is in bytes, two for each voxel.
    EXPECT_EQ(std::memcmp(a.voxels.data(), b.voxels.data(), a.voxels.size() * 2), 0) << "same seed, other voxels";
    EXPECT_EQ(a.truth, b.truth);

    params.seed += 1;
    const Phantom c = generate(params);
    EXPECT_NE(std::memcmp(a.voxels.data(), c.voxels.data(), a.voxels.size() * 2), 0) << "the seed changes nothing";

    // Soft tissue under the mandible (z = 4 mm): mean 40, sigma 25; the air outside stays exact.
    const std::size_t z = 10, n = a.voxels.nx() * a.voxels.ny();
    double sum = 0, sum2 = 0;
    std::size_t count = 0, exact_air = 0, air = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = a.voxels.slice(z)[i];
        // Splits air from noisy soft tissue. With mean 40 and sigma 25 the threshold is more than
        // 21 sigma away, so noise does not carry a tissue voxel across it.
        if (v < -500) {
            ++air;
            exact_air += v == HU_AIR;
            continue;
        }
        sum += v, sum2 += v * v, ++count;
    }
    // Rules out a division by zero and makes the tolerances below meaningful: with 20000 samples
    // the standard error of the mean is 25 / sqrt(20000), about 0.18, against an allowed 1.0.
    ASSERT_GT(count, 20000u);
    const double mean = sum / count, sd = std::sqrt(sum2 / count - mean * mean);
    EXPECT_NEAR(mean, HU_SOFT_TISSUE, 1.0);
    EXPECT_NEAR(sd, NOISE_SIGMA, 1.0);
    EXPECT_GT(air, 1000u);
    EXPECT_EQ(exact_air, air);
}

TEST(Phantom, OptionsChangeWhatTheyName) {
    Params no_jaw = clean(0.5);
    no_jaw.jaw = false;
    const Phantom empty = generate(no_jaw);
    // Nothing denser than soft tissue may remain, so the metal crown that clean() asks for has to
    // go with the jaw.
    EXPECT_EQ(*std::max_element(empty.voxels.data(), empty.voxels.data() + empty.voxels.size()), HU_SOFT_TISSUE);
    EXPECT_EQ(empty.truth["jaw"], false);
    EXPECT_FALSE(empty.truth.contains("arch"));

    Params no_teeth = clean(0.5);
    no_teeth.teeth = false;
    const Phantom bone_only = generate(no_teeth);
    // Cortex as the densest value shows that no enamel and no metal crown was drawn. The truth
    // still has its list of teeth, but an empty one.
    EXPECT_EQ(*std::max_element(bone_only.voxels.data(), bone_only.voxels.data() + bone_only.voxels.size()),
              HU_CORTEX);
    EXPECT_TRUE(bone_only.truth["teeth"].empty());

    // Thicker slices: twice the z spacing, half the slices, the canal where the truth says.
    Params thick = clean(0.4);
    thick.z_voxel_mm = 0.8;
    const Phantom t = generate(thick);
    // The field keeps its height of 60 mm, and 60 / 0.8 = 75 slices.
    EXPECT_EQ(t.voxels.nz(), 75u);
    EXPECT_EQ(t.spacing[2], 0.8);
    for (const Json& q : t.truth["canals"]["left"]["centreline"]) EXPECT_EQ(hu_at(t, point_of(q)), HU_CANAL);

    // An upper missing tooth over the sinus states its floor.
    Params upper = clean(0.5);
    upper.missing_tooth = 16;
    const Phantom u = generate(upper);
    const Json& site = u.truth["missing_tooth"];
    EXPECT_EQ(site["jaw"], "upper");
    const double floor = site["sinus_floor_z"];
    EXPECT_NEAR(site["bone_below_sinus"].get<double>(), floor - u.truth["crest_z"]["upper"].get<double>(), 1e-9);
    const Point s = point_of(site["site"]);
    EXPECT_EQ(hu_at(u, {s.x, s.y, floor + 0.8}), HU_AIR);
    EXPECT_GE(hu_at(u, {s.x, s.y, floor - 1.5}), HU_MAXILLA_CANCELLOUS);
    // An upper gap opens downward, so the place where the crown would be lies below the site.
    EXPECT_EQ(hu_at(u, {s.x, s.y, s.z - 3.5}), HU_SOFT_TISSUE) << "no crown under the upper gap";

    // An explicit size keeps the anatomy where it is relative to the field centre.
    Params sized = clean(0.5);
    sized.nx = 180, sized.ny = 170, sized.nz = 130;
    const Phantom big = generate(sized);
    EXPECT_EQ(big.voxels.shape(), (std::array<std::size_t, 3>{130, 170, 180}));
    // Voxel centres run from 0 to 179 * 0.5 = 89.5 mm, which puts the middle of the field at 44.75
    // mm, not at half of 180 voxels.
    EXPECT_NEAR(big.truth["head"]["centre"][0].get<double>(), 179 * 0.5 / 2, 1e-9);
}

TEST(Phantom, RefusesParametersItCannotHonour) {
    // Starts from the defaults and changes one thing, so a refusal can be put down to that
    // parameter alone.
    const auto with = [](auto change) {
        Params p;
        change(p);
        return p;
    };
    EXPECT_THROW(generate(with([](Params& p) { p.voxel_mm = 0; })), std::invalid_argument);
    // NaN needs its own case because every ordered comparison with it is false, so a plain test
    // for values at or below zero would let it through.
    EXPECT_THROW(generate(with([](Params& p) { p.voxel_mm = std::nan(""); })), std::invalid_argument);
    EXPECT_THROW(generate(with([](Params& p) { p.z_voxel_mm = 5; })), std::invalid_argument);
    // 38 is a wisdom tooth and, on the next line, 51 a milk tooth: both are proper FDI numbers,
    // but not teeth that can be chosen here.
    EXPECT_THROW(generate(with([](Params& p) { p.missing_tooth = 38; })), std::invalid_argument);
    EXPECT_THROW(generate(with([](Params& p) { p.metal_crown = 51; })), std::invalid_argument);
}

class PhantomFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is composed here. The folder does not exist until the series is written,
        // which lets a test check that a refused run leaves none behind.
        folder = scratch / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    qv::testing::TempFolder scratch{"qv-phantom"};
    fs::path folder;
};

TEST_F(PhantomFolder, WrittenSeriesReadsBackAsGenerated) {
    const Phantom p = generate();
    write(p, folder);
    const auto read = testing::read_series(folder);
    ASSERT_EQ(read.series_count, 1u);
    ASSERT_EQ(read.files.size(), 150u);
    const auto* image = read.image.GetPointer();
    const auto size = image->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], 200u);
    EXPECT_EQ(size[1], 200u);
    EXPECT_EQ(size[2], 150u);
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(image->GetSpacing()[axis], 0.4, 1e-9);
    const float* values = image->GetBufferPointer();
    std::size_t wrong = 0;
    // Both buffers must run through x fastest, then y, then z for one flat index to fit both.
    // Differences are counted so that a fault gives one message, not up to six million.
    for (std::size_t i = 0; i < p.voxels.size(); ++i) wrong += values[i] != p.voxels.data()[i];
    EXPECT_EQ(wrong, 0u) << "voxels that changed on the way through DICOM";

    std::ifstream in(folder / "truth.json");
    const Json truth = Json::parse(in);
    EXPECT_EQ(truth, p.truth);
}

TEST_F(PhantomFolder, SameTagsWriteTheSameFiles) {
    Params params;
    params.voxel_mm = 0.5;
    params.nx = 40, params.ny = 30, params.nz = 12;
    const Phantom p = generate(params);
    // One set of tags with fixed UIDs serves both writes, so a time stamp or random identifier
    // that found its way into a file would make the bytes differ.
    SeriesTags tags;
    tags.study_instance_uid = "1.2.826.0.1.3680043.2.1125.7";
    tags.series_instance_uid = "1.2.826.0.1.3680043.2.1125.7.1";
    write(p, folder / "a", tags);
    write(p, folder / "b", tags);
    auto bytes = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened gives an empty string, so a slice lacking in the second
        // folder shows up as a difference.
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder / "a")) {
        const auto name = entry.path().filename();
        EXPECT_EQ(bytes(entry.path()), bytes(folder / "b" / name)) << name;
        ++files;
    }
    EXPECT_EQ(files, 13u) << "12 slices and truth.json";
}

TEST_F(PhantomFolder, ToolWritesTheSeriesAndTruth) {
    // The tool is built next to this test's folder: <build>/tests/{phantom,fixtures/phantom}.
    const char* binary = std::getenv("QV_BINARY_DIR");
    // The environment variable takes precedence. Otherwise the running program's own path is
    // followed up three levels: from the executable to phantom, to tests, to the build folder.
    const fs::path build =
        binary ? fs::path(binary) : fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    const fs::path tool = build / "tests" / "fixtures" / "phantom" / "make_phantom";
    ASSERT_TRUE(fs::exists(tool)) << tool;
    const std::string command = tool.string() + " " + folder.string() +
                                " --voxel 0.5 --size 60 50 40 --no-noise --missing 46 --metal 11 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto read = testing::read_series(folder);
    ASSERT_EQ(read.series_count, 1u);
    const auto size = read.image->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], 60u);
    EXPECT_EQ(size[1], 50u);
    EXPECT_EQ(size[2], 40u);
    EXPECT_NEAR(read.image->GetSpacing()[2], 0.5, 1e-9);
    std::ifstream in(folder / "truth.json");
    const Json truth = Json::parse(in);
    EXPECT_EQ(truth["missing_tooth"]["fdi"], 46);
    EXPECT_EQ(truth["metal_crown"], 11);
    EXPECT_EQ(truth["noise_sigma"], 0.0);

    // The refusal has to come before anything is written, as the check for the folder below shows.
    // The expected error message is discarded.
    const std::string bad = tool.string() + " " + (folder / "other").string() + " --missing 99 2> /dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0) << "an unknown tooth is refused";
    EXPECT_FALSE(fs::exists(folder / "other"));
    const std::string again = tool.string() + " " + folder.string() + " --voxel 0.5 --size 30 30 20 2> /dev/null";
    EXPECT_NE(std::system(again.c_str()), 0) << "a second series written over the first";
    // The refused run would have made 20 slices, so finding 40 shows that the first series still
    // has its files.
    EXPECT_EQ(testing::read_series(folder).files.size(), 40u);
}

}  // namespace
}  // namespace qv::phantom
