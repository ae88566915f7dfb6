// The arch curve and the reformat images, without the server. Expected arch values were computed
// with numpy from the sampling rules (Catmull-Rom with doubled ends, np.interp, np.gradient).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "arch_fixtures.h"
#include "dicom_engine/advanced/advanced.h"

namespace qv::advanced {
namespace {

Arch arch_of(const std::vector<Point2>& px, const Spacing& spacing, double* length = nullptr) {
    double l = 0.0;
    auto made = make_arch(px, spacing, l);
    if (length) *length = l;
    if (auto* sentence = std::get_if<std::string>(&made)) {
        ADD_FAILURE() << "the points were refused: " << *sentence;
        return {};
    }
    return std::get<Arch>(made);
}

TEST(ArchCurve, SamplesAsTheReferenceDoes) {
    const Spacing spacing{0.3, 0.4, 0.5};
    double length = 0.0;
    const Arch a = arch_of({{10, 50}, {50, 10}, {90, 50}, {120, 45}}, spacing, &length);
    ASSERT_EQ(a.x.size(), 168u) << "trunc(L / sx) samples";
    EXPECT_NEAR(length, 50.60248873914318, 1e-11);
    // The ends are the first and last control points in mm, exactly.
    EXPECT_EQ(a.x.front(), 3.0);
    EXPECT_EQ(a.y.front(), 20.0);
    EXPECT_EQ(a.x.back(), 36.0);
    EXPECT_EQ(a.y.back(), 18.0);
    EXPECT_NEAR(a.x[56], 12.097675185428363, 1e-9);
    EXPECT_NEAR(a.y[56], 5.718699809659514, 1e-9);
    EXPECT_NEAR(a.nx[56], 0.7179673862741683, 1e-9);
    EXPECT_NEAR(a.ny[56], 0.6960767430726579, 1e-9);
}

TEST(ArchCurve, DenseCurvePassesThroughEveryControlPoint) {
    const std::vector<Point2> pts = {{0, 0}, {10, 5}, {20, -3}, {31, 4}};
    const auto dense = spline(pts);
    ASSERT_EQ(dense.size(), 60u * 3 + 1);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_DOUBLE_EQ(dense[60 * i][0], pts[i][0]) << "control point " << i;
        EXPECT_DOUBLE_EQ(dense[60 * i][1], pts[i][1]) << "control point " << i;
    }
}

TEST(ArchCurve, NormalsOfACirclePointToItsCentre) {
    // Drawn from the patient's right (-x) through the front (small y) to the left: the normal points
    // inside the arch.
    const double cx = 60, cy = 60, r = 40;  // pixels
    const Spacing spacing{0.5, 0.5, 0.5};
    std::vector<Point2> px;
    for (int deg = 180; deg <= 360; deg += 15)
        px.push_back({cx + r * std::cos(deg * M_PI / 180), cy + r * std::sin(deg * M_PI / 180)});
    const Arch a = arch_of(px, spacing);
    ASSERT_GT(a.x.size(), 100u);
    for (std::size_t k = 0; k < a.x.size(); ++k) {
        const double dx = cx * 0.5 - a.x[k], dy = cy * 0.5 - a.y[k], d = std::hypot(dx, dy);
        // The doubled end points flatten the first and last spans (about 11 samples each) a little.
        const bool end_span = k < 11 || k + 11 > a.x.size();
        EXPECT_NEAR(d, r * 0.5, end_span ? 0.15 : 0.02) << "sample " << k << " off the circle";
        EXPECT_NEAR(std::hypot(a.nx[k], a.ny[k]), 1.0, 1e-12) << "sample " << k;
        EXPECT_GT((a.nx[k] * dx + a.ny[k] * dy) / d, std::cos((end_span ? 8.0 : 1.0) * M_PI / 180))
            << "sample " << k << " normal (" << a.nx[k] << ", " << a.ny[k] << ")";
    }
}

TEST(ArchCurve, StraightRowsTurnTheirNormalByPlusNinetyDegrees) {
    struct Case {
        std::vector<Point2> px;
        double nx, ny;
    };
    const std::vector<Case> cases = {
        {{{10, 20}, {20, 20}, {30, 20}}, 0.0, 1.0},
        {{{30, 20}, {20, 20}, {10, 20}}, 0.0, -1.0},
        {{{20, 10}, {20, 20}, {20, 30}}, -1.0, 0.0},
    };
    for (const Case& c : cases) {
        const Arch a = arch_of(c.px, {0.4, 0.4, 0.4});
        for (std::size_t k = 0; k < a.x.size(); ++k) {
            EXPECT_NEAR(a.nx[k], c.nx, 1e-12) << "sample " << k << " from (" << c.px[0][0] << ", " << c.px[0][1] << ")";
            EXPECT_NEAR(a.ny[k], c.ny, 1e-12) << "sample " << k << " from (" << c.px[0][0] << ", " << c.px[0][1] << ")";
        }
    }
}

TEST(ArchCurve, ACurveShorterThanTwoVoxelsKeepsItsTwoEnds) {
    const Arch a = arch_of({{10, 10}, {10.2, 10}, {10.4, 10.1}}, {0.3, 0.3, 0.3});
    ASSERT_EQ(a.x.size(), 2u);
    EXPECT_DOUBLE_EQ(a.x[0], 3.0);
    EXPECT_DOUBLE_EQ(a.x[1], 10.4 * 0.3);
    EXPECT_DOUBLE_EQ(a.y[1], 10.1 * 0.3);
}

TEST(ArchCurve, RepeatedAndDoubledBackPointsKeepFiniteNormals) {
    const std::vector<std::vector<Point2>> curves = {
        {{10, 10}, {10, 10}, {30, 10}, {30, 10}},  // each end clicked twice: zero-length spans
        {{10, 10}, {30, 10}, {10, 10}},            // there and back: the tangent vanishes at the turn
        {{10, 10}, {30, 10}, {10.0, 10}, {30, 10}},
    };
    for (const auto& px : curves) {
        const Arch a = arch_of(px, {0.5, 0.5, 0.5});
        ASSERT_GE(a.x.size(), 2u);
        for (std::size_t k = 0; k < a.x.size(); ++k) {
            ASSERT_TRUE(std::isfinite(a.x[k]) && std::isfinite(a.y[k])) << "sample " << k;
            const double norm = std::hypot(a.nx[k], a.ny[k]);
            ASSERT_TRUE(std::fabs(norm - 1.0) < 1e-9 || norm == 0.0) << "sample " << k << " normal length " << norm;
        }
    }
}

TEST(ArchCurve, OnlyCurvesOfMoreSamplesThanMemoryHoldsAreRefused) {
    const std::vector<std::vector<Point2>> refused = {
        {{0, 0}, {2'000'000, 0}, {0, 0}},   // 1200 m of curve at 0.3 mm
        {{0, 0}, {1e300, 0}, {-1e300, 0}},  // a length that overflows
    };
    for (const auto& px : refused) {
        double length = 0.0;
        auto made = make_arch(px, {0.3, 0.3, 0.3}, length);
        EXPECT_TRUE(std::holds_alternative<std::string>(made)) << "second point x " << px[1][0];
    }
    // 2000 mm at 0.001 mm voxels: two million samples.
    double length = 0.0;
    auto tiny = make_arch({{0, 0}, {1'000'000, 0}, {2'000'000, 0}}, {0.001, 0.001, 0.001}, length);
    ASSERT_TRUE(std::holds_alternative<std::string>(tiny));
    EXPECT_EQ(std::get<std::string>(tiny), "The curve would take more than 1000000 samples: draw it along the arch.");
}

// Three coincident points: a curve of no length, two samples at that point, normals (0, 0).
TEST(ArchCurve, CoincidentPointsGiveTwoSamplesAtThatPoint) {
    double length = -1.0;
    auto made = make_arch({{7, 9}, {7, 9}, {7, 9}}, {0.3, 0.4, 0.5}, length);
    ASSERT_TRUE(std::holds_alternative<Arch>(made));
    const Arch& arch = std::get<Arch>(made);
    EXPECT_EQ(length, 0.0);
    ASSERT_EQ(arch.x.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_DOUBLE_EQ(arch.x[k], 7 * 0.3);
        EXPECT_DOUBLE_EQ(arch.y[k], 9 * 0.4);
        EXPECT_EQ(arch.nx[k], 0.0);
        EXPECT_EQ(arch.ny[k], 0.0);
    }
}

// Control points outside the slice are taken unchanged: 1680 mm of curve at 0.4 mm is 4200 samples.
TEST(ArchCurve, ACurveBeyondTheSliceIsAccepted) {
    double length = 0.0;
    auto made = make_arch({{-2000, 0}, {0, 0}, {2200, 0}}, {0.4, 0.4, 0.4}, length);
    ASSERT_TRUE(std::holds_alternative<Arch>(made));
    EXPECT_NEAR(length, 1680.0, 1e-6);
    EXPECT_EQ(std::get<Arch>(made).x.size(), 4200u);
}

TEST(Reformats, LayerOffsetsFollowTheThickness) {
    struct Case {
        double thickness;
        std::vector<double> offsets;
    };
    const std::vector<Case> cases = {
        {1.0, {-0.5, 0.0, 0.5}},
        {0.0, {0.0}},
        {0.5, {-0.25}},   // trunc(1.67) = 1 layer
        {-1.0, {0.5}},
    };
    for (const Case& c : cases) {
        const auto got = layer_offsets(c.thickness);
        ASSERT_EQ(got.size(), c.offsets.size()) << "thickness " << c.thickness;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.offsets[i]) << "thickness " << c.thickness;
    }
    const auto standard = layer_offsets(PANORAMIC_THICKNESS);
    ASSERT_EQ(standard.size(), 33u);
    EXPECT_DOUBLE_EQ(standard.front(), -5.0);
    EXPECT_DOUBLE_EQ(standard[1] - standard[0], 0.3125);
    EXPECT_DOUBLE_EQ(standard.back(), 5.0);
}

// Voxel value 10 * y + z on a 0.5 mm grid, and a straight arch along x on row 20 (10 mm): its normal
// is +y, so a layer at offset t reads row rint((10 + t) / 0.5).
class StraightArch : public ::testing::Test {
protected:
    StraightArch()
        : volume(testing::make_volume(4, 40, 40, {0.5, 0.5, 0.5}, 0, 1000,
                                      [](std::size_t z, std::size_t y, std::size_t) { return 10 * y + z; })),
          arch(arch_of({{5, 20}, {20, 20}, {35, 20}}, volume->spacing)) {}
    std::shared_ptr<sessions::Volume> volume;
    Arch arch;
};

TEST_F(StraightArch, PanoramicIsTheMeanOfItsLayers) {
    struct Case {
        double thickness;
        float row0;  // the value of every column in slice 0
    };
    const std::vector<Case> cases = {
        {1.0, 200.0f},   // rows 19, 20, 21
        {0.5, 200.0f},   // one layer at 9.75 mm: row 19.5 goes to the even 20
        {-1.0, 210.0f},  // one layer at +0.5 mm: row 21
        {1.5, 200.0f},   // rows 18.5 -> 18, 19, 20, 21, 21.5 -> 22 (half up would give 202)
        {0.0, 200.0f},
    };
    for (const Case& c : cases) {
        const Image2<float> im = panoramic_image(*volume, arch, c.thickness);
        ASSERT_EQ(im.rows, 4u);
        ASSERT_EQ(im.cols, arch.x.size());
        for (std::size_t z = 0; z < im.rows; ++z)
            for (std::size_t k = 0; k < im.cols; ++k)
                ASSERT_FLOAT_EQ(im(z, k), c.row0 + z) << "thickness " << c.thickness << " slice " << z << " column " << k;
    }
}

TEST_F(StraightArch, CrossSectionRunsAgainstTheNormalFirstAndRepeatsTheEdges) {
    const Image2<float> im = cross_image(*volume, arch, 5, CROSS_HALF_WIDTH);
    ASSERT_EQ(im.cols, 100u) << "offsets -25.0 ... +24.5 mm at 0.5 mm";
    EXPECT_FLOAT_EQ(im(0, 0), 0.0f) << "15 mm before the volume's first row: its edge";
    EXPECT_FLOAT_EQ(im(0, 50), 200.0f) << "offset 0 is the arch sample";
    EXPECT_FLOAT_EQ(im(0, 51), 210.0f);
    EXPECT_FLOAT_EQ(im(2, 99), 392.0f) << "past the last row: its edge";
}

TEST_F(StraightArch, TangentialPlaneTurnsFromTheTangentTowardTheNormal) {
    // Voxel value 100 * x + y: a column tells where it sampled.
    auto xy = testing::make_volume(2, 40, 40, {0.5, 0.5, 0.5}, 0, 1,
                                   [](std::size_t, std::size_t y, std::size_t x) { return 100 * x + y; });
    const std::int64_t i = 20;
    const double sample_x = arch.x[i];
    const Image2<float> along = tangential_image(*xy, arch, i, 0.0, 10.0);
    const Image2<float> back = tangential_image(*xy, arch, i, 180.0, 10.0);
    const Image2<float> across = tangential_image(*xy, arch, i, 90.0, 10.0);
    const Image2<float> cross = cross_image(*xy, arch, i, 10.0);
    ASSERT_EQ(along.cols, 40u);
    ASSERT_EQ(back.cols, 40u);
    for (std::size_t k = 0; k < along.cols; ++k) {
        const double offset = -10.0 + 0.5 * static_cast<double>(k);
        const double column = std::clamp(std::nearbyint((sample_x + offset) / 0.5), 0.0, 39.0);
        EXPECT_FLOAT_EQ(along(1, k), static_cast<float>(100 * column + 20)) << "column " << k << " along the tangent";
        // Offsets -10 ... 9.5 mirror onto 10 ... -9.5: column k of 180 degrees is column 40 - k of 0.
        if (k > 0) {
            EXPECT_FLOAT_EQ(back(0, k), along(0, 40 - k)) << "column " << k << " mirrored";
        }
    }
    EXPECT_EQ(across.pixels, cross.pixels) << "90 degrees is the cross-section";
}

TEST(TangentialPlane, DegreesBecomeRadiansTimesPiOver180) {
    // A sample on a half voxel in x and a plane turned four turns and a quarter (1530 degrees): the
    // cosine left over is -7.4e-16 from 1530 * (pi / 180) but +2.8e-15 from 1530 * pi / 180, and its
    // sign decides on which side of the half every column but the middle one falls.
    auto xy = testing::make_volume(1, 40, 40, {0.5, 0.5, 0.5}, 0, 1,
                                   [](std::size_t, std::size_t y, std::size_t x) { return 100 * x + y; });
    Arch arch;
    arch.x = {10.25, 10.75};  // voxel columns 20.5 and 21.5
    arch.y = {10.0, 10.0};
    arch.nx = {0.0, 0.0};
    arch.ny = {1.0, 1.0};
    const Image2<float> im = tangential_image(*xy, arch, 0, 1530.0, 10.0);
    ASSERT_EQ(im.cols, 40u);
    struct Case {
        std::size_t column;
        float value;  // 100 * voxel column + voxel row
    };
    const std::vector<Case> cases = {
        {0, 2100.0f},   // offset -10 mm: just past the half, column 21; row 0
        {20, 2020.0f},  // offset 0: exactly on the half, to the even column 20
        {39, 2039.0f},  // offset +9.5 mm: just short of the half, column 20
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(im(0, c.column), c.value) << "column " << c.column;
}

TEST_F(StraightArch, PlaneWidthFollowsTheXSpacing) {
    auto fine = testing::make_volume(2, 20, 20, {0.3, 0.3, 0.3}, 0, 1, [](auto, auto, auto) { return 0; });
    EXPECT_EQ(cross_image(*fine, arch, 0, 25.0).cols, 167u) << "ceil(50 / 0.3)";
    EXPECT_EQ(cross_image(*volume, arch, 0, 25.0).cols, 100u);
}

TEST(ReformatView, WindowsFlipsTruncatesAndStretches) {
    Image2<float> im(3, 2);
    im.pixels = {-5.0f, 128.0f,     // slice 0, the most inferior: the bottom row of the view
                 255.0f, 300.0f,
                 0.0f, 254.9f};
    auto v = testing::make_volume(1, 1, 1, {0.5, 0.5, 0.5}, 0.0, 255.0, [](auto, auto, auto) { return 0; });
    const Image2<std::uint8_t> same = reformat_view(im, *v);
    ASSERT_EQ(same.rows, 3u);
    EXPECT_EQ(same.pixels, (std::vector<std::uint8_t>{0, 254, 255, 255, 0, 128}));

    struct Case {
        double sz;
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {0.5 - 5e-7, 3},  // within a millionth of a mm of sx: not resized (trunc would give 2)
        {1.0, 6},         // slices twice as far apart as columns: twice the rows
        {0.05, 1},        // a very thin result keeps one row
    };
    for (const Case& c : cases) {
        v->spacing = {0.5, 0.5, c.sz};
        const Image2<std::uint8_t> view = reformat_view(im, *v);
        EXPECT_EQ(view.rows, c.rows) << "sz " << c.sz;
        EXPECT_EQ(view.cols, 2u) << "sz " << c.sz;
    }
}

}  // namespace
}  // namespace qv::advanced
