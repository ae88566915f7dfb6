// The automatic lower-arch proposal: its mask operations against ITK's filters with the defaults the
// detection relies on, the choice of the arch component, the ray midpoints and their resampling, and
// the whole detection on the jaw phantom against its arch centreline.
#include <gtest/gtest.h>

#include <itkBinaryFillholeImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkImage.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::auto_arch {
namespace {

using ItkMask = itk::Image<unsigned char, 2>;
using ItkLabels = itk::Image<std::uint32_t, 2>;

ItkMask::Pointer to_itk_mask(const Mask& m) {
    auto image = ItkMask::New();
    ItkMask::RegionType region;
    region.SetSize({m.cols, m.rows});
    image->SetRegions(region);
    image->Allocate();
    std::copy(m.pixels.begin(), m.pixels.end(), image->GetBufferPointer());
    return image;
}

Mask random_mask(std::size_t rows, std::size_t cols, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution set(density);
    Mask m(rows, cols);
    for (auto& p : m.pixels) p = set(rng) ? 1 : 0;
    return m;
}

// Draws a filled axis-aligned box of ones.
void box(Mask& m, std::size_t y0, std::size_t x0, std::size_t h, std::size_t w) {
    for (std::size_t y = y0; y < y0 + h; ++y)
        for (std::size_t x = x0; x < x0 + w; ++x) m(y, x) = 1;
}

// A U of three bars, w x h pixels overall with bars `t` thick, opening toward +y (posterior).
void arch_u(Mask& m, std::size_t y0, std::size_t x0, std::size_t h, std::size_t w, std::size_t t) {
    box(m, y0, x0, t, w);
    box(m, y0, x0, h, t);
    box(m, y0, x0 + w - t, h, t);
}

TEST(MaskOperations, MatchItksFiltersWithFaceConnectivity) {
    for (double density : {0.3, 0.55, 0.75}) {
        const Mask m = random_mask(37, 53, density, static_cast<unsigned>(density * 100));
        auto cc = itk::ConnectedComponentImageFilter<ItkMask, ItkLabels>::New();
        cc->SetInput(to_itk_mask(m));
        cc->Update();
        const Labels ours = label_components(m);
        const std::uint32_t* theirs = cc->GetOutput()->GetBufferPointer();
        EXPECT_EQ(ours.count, static_cast<std::int32_t>(cc->GetObjectCount())) << "density " << density;
        for (std::size_t i = 0; i < m.pixels.size(); ++i)
            ASSERT_EQ(static_cast<std::uint32_t>(ours.image.pixels[i]), theirs[i])
                << "density " << density << " pixel (" << i / m.cols << ", " << i % m.cols << ")";

        auto fill = itk::BinaryFillholeImageFilter<ItkMask>::New();
        fill->SetInput(to_itk_mask(m));
        fill->SetForegroundValue(1);
        fill->Update();
        const Mask filled = fill_holes(m);
        const unsigned char* expected = fill->GetOutput()->GetBufferPointer();
        for (std::size_t i = 0; i < m.pixels.size(); ++i)
            ASSERT_EQ(filled.pixels[i], expected[i])
                << "density " << density << " pixel (" << i / m.cols << ", " << i % m.cols << ")";
    }
}

TEST(ArchPart, ChoosesTheLargestComponentShapedLikeAnArch) {
    const double vox = 1.0;  // mm per pixel
    struct Case {
        const char* what;
        Mask mask;
        std::size_t expected_pixel_y, expected_pixel_x;  // a pixel of the winner; (0, 0) when none wins
    };
    std::vector<Case> cases;
    {
        Mask m(60, 120);
        arch_u(m, 2, 2, 20, 45, 2);  // exactly 45 x 20 mm, fill 164 / 900
        cases.push_back({"45 x 20 mm qualifies", m, 2, 2});
    }
    {
        Mask m(60, 120);
        arch_u(m, 2, 2, 20, 44, 2);
        cases.push_back({"44 mm wide does not", m, 0, 0});
    }
    {
        Mask m(60, 120);
        arch_u(m, 2, 2, 19, 45, 2);
        cases.push_back({"19 mm deep does not", m, 0, 0});
    }
    {
        Mask m(60, 120);
        box(m, 2, 2, 20, 50);  // full box: fill 1.0
        box(m, 30, 2, 4, 50);  // 200 of a 50 x 20 box would be 0.2, but it is 4 deep
        cases.push_back({"solid blocks do not", m, 0, 0});
    }
    {
        // Fill exactly 0.4 of a 50 x 20 box: a 50-wide bar 4 deep (200) plus two 20-deep legs of 5
        // (2 x 5 x 16 = 160) plus 40 more along the bar: 400 of 1000.
        Mask m(60, 120);
        box(m, 2, 2, 4, 50);
        box(m, 6, 2, 16, 5);
        box(m, 6, 47, 16, 5);
        box(m, 6, 7, 1, 40);
        cases.push_back({"fill of exactly 0.4 does not", m, 0, 0});
    }
    {
        Mask m(60, 120);
        arch_u(m, 2, 2, 25, 50, 2);    // label 1
        arch_u(m, 30, 60, 25, 50, 2);  // label 2, equal size
        cases.push_back({"equal sizes keep the lower label", m, 2, 2});
    }
    {
        Mask m(60, 120);
        arch_u(m, 2, 2, 25, 50, 2);       // qualifies, smaller
        box(m, 30, 60, 25, 50);           // larger but solid
        cases.push_back({"a larger failing component does not displace a passing one", m, 2, 2});
    }
    for (const Case& c : cases) {
        const auto part = arch_part(c.mask, vox);
        if (c.expected_pixel_y == 0 && c.expected_pixel_x == 0) {
            EXPECT_FALSE(part.has_value()) << c.what;
            continue;
        }
        ASSERT_TRUE(part.has_value()) << c.what;
        EXPECT_EQ((*part)(c.expected_pixel_y, c.expected_pixel_x), 1) << c.what;
        EXPECT_EQ(label_components(*part).count, 1) << c.what << ": the winner alone";
    }
}

TEST(MidLine, RaysFindTheMiddleOfARingFromRightToLeft) {
    // A half ring of radii 20 to 26 pixels about (40, 40), the open side posterior, plus the centre row
    // closing it so that the centre (mean column, last row) is (40, 40).
    Mask m(41, 81);
    for (std::size_t y = 0; y <= 40; ++y)
        for (std::size_t x = 0; x < 81; ++x) {
            const double r = std::hypot(static_cast<double>(x) - 40, static_cast<double>(y) - 40);
            if (r >= 20 && r <= 26) m(y, x) = 1;
        }
    const auto points = mid_line(m);
    ASSERT_EQ(points.size(), 181u) << "every ray from 180 to 360 degrees hits";
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_NEAR(std::hypot(points[i][0] - 40, points[i][1] - 40), 23.0, 0.8) << "ray " << 180 + i;
        // Point i lies on the ray of 180 + i degrees: (cos, sin) in (x, y), so 270 degrees is anterior.
        const double theta = (180.0 + static_cast<double>(i)) * M_PI / 180.0;
        const double along = (points[i][0] - 40) * std::cos(theta) + (points[i][1] - 40) * std::sin(theta);
        const double across = -(points[i][0] - 40) * std::sin(theta) + (points[i][1] - 40) * std::cos(theta);
        EXPECT_GT(along, 0.0) << "ray " << 180 + i;
        EXPECT_NEAR(across, 0.0, 1e-9) << "ray " << 180 + i;
    }
    EXPECT_LT(points.front()[0], 20.0);
    EXPECT_GT(points.back()[0], 60.0);
}

TEST(MidLine, ARunThatReachesTheLastRadiusEndsThere) {
    // A mask full from the centre outward: each ray's first run starts at radius 0 and runs to the
    // edge of the mask or the last radius.
    Mask m(5, 5, 1);
    const auto points = mid_line(m);  // centre (2, 4), radii 0 ... 4.5
    ASSERT_EQ(points.size(), 181u);
    // 270 degrees runs up the middle column; its last radius 4.5 reaches row -0.5, which rounds to
    // row 0, so the run ends at the last radius: mid radius 2.25.
    EXPECT_NEAR(points[90][1], 4 - 4.5 / 2, 1e-9);
}

TEST(EvenPoints, SpacesTheSmoothedLineEvenlyWithItsEndsPinned) {
    std::vector<Point2> line;
    for (int i = 0; i <= 40; ++i) line.push_back({static_cast<double>(i), 0.5 * (i % 2)});  // a jagged row
    const auto out = even_points(line, N_POINTS);
    ASSERT_EQ(out.size(), 9u);
    EXPECT_EQ(out.front(), line.front());
    EXPECT_EQ(out.back(), line.back());
    for (std::size_t i = 1; i + 1 < out.size(); ++i) {
        EXPECT_NEAR(out[i][1], 0.25, 0.05) << "point " << i << " keeps the jag after smoothing";
        EXPECT_NEAR(out[i][0], 5.0 * static_cast<double>(i), 0.6) << "point " << i;
    }
    // A single point repeated: every result is that point.
    const auto one = even_points({{3, 4}}, 3);
    for (const auto& p : one) EXPECT_EQ(p, (Point2{3, 4}));
}

TEST(JawBody, IsTheLowestRunOfArchSlices) {
    struct Case {
        std::vector<int> arch_slices;
        std::optional<std::pair<std::size_t, std::size_t>> run;
        double thr = 500.0;
    };
    const std::vector<Case> cases = {
        {{3, 4, 5, 6, 9, 10}, std::pair<std::size_t, std::size_t>{3, 6}},
        {{8, 9, 10, 11}, std::pair<std::size_t, std::size_t>{8, 11}},  // reaches the top slice
        {{}, std::nullopt},
        // Bone is compared in single precision: 999.99999 rounds to 1000.0f, which 1000 does not exceed.
        {{3, 4, 5}, std::nullopt, 999.99999},
        {{3, 4, 5}, std::pair<std::size_t, std::size_t>{3, 5}, 999.9999},
    };
    for (const Case& c : cases) {
        Array3<float> a(12, 30, 60);
        for (int z : c.arch_slices) {
            Mask m(30, 60);
            arch_u(m, 2, 2, 25, 50, 2);
            for (std::size_t i = 0; i < m.pixels.size(); ++i) a.data()[z * 1800 + i] = m.pixels[i] ? 1000.0f : 0.0f;
        }
        EXPECT_EQ(jaw_body(a, c.thr, 1.0), c.run) << c.arch_slices.size() << " arch slices, threshold " << c.thr;
    }
}

TEST(Detect, SlabHalfThicknessRoundsHalvesToEven) {
    // Shrunk CT: soft tissue 500, two rows of air, a block at 1100 to 1300 and a U of bone at 1700 to 1900 on slices 10 to
    // 15, whose legs reach further back on slice 10 only. The run is 10..15 and the level 13; the slab
    // takes slice 10 only when its half thickness is 3 slices.
    Array3<float> a(20, 40, 70);
    for (std::size_t z = 0; z < a.nz(); ++z) {
        Mask u(40, 70);
        if (z >= 10 && z <= 15) arch_u(u, 2, 5, 25, 50, 3);
        if (z == 10) {
            box(u, 27, 5, 7, 3);
            box(u, 27, 52, 7, 3);
        }
        for (std::size_t y = 0; y < 40; ++y)
            for (std::size_t x = 0; x < 70; ++x)
                a(z, y, x) = u(y, x) ? 1700.0f + 50.0f * static_cast<float>((x + y + z) % 5)
                                     : (y >= 38 ? 0.0f : (y >= 34 && x >= 60 ? 1100.0f + 50.0f * (x % 5) : 500.0f));
    }
    struct Case {
        double z_spacing;         // mm between shrunk slices
        std::size_t full_slices;
        double last_row;          // most posterior row of the slab's component
        std::int64_t axial;
    };
    const std::vector<Case> cases = {
        {1.2, 80, 26, 54},  // 3.0 / 1.2 = 2.5 -> 2 slices each way: 11 ... 15
        {1.0, 80, 33, 54},  // 3 slices each way: 10 ... 16
        {1.2, 50, 26, 49},  // the slice index stays inside the full CT
    };
    for (const Case& c : cases) {
        const Proposal p = detect(a, {1.0, 1.0, c.z_spacing}, c.full_slices);
        ASSERT_TRUE(p.found) << "z spacing " << c.z_spacing;
        EXPECT_EQ(p.axial, c.axial) << "4 x level 13 + 2, at most the last slice";
        ASSERT_EQ(p.points.size(), 9u);
        // The first point is the 180-degree ray's midpoint, level with the component's last row.
        EXPECT_NEAR(p.points.front()[1], c.last_row * 4 + 1.5, 1e-6) << "z spacing " << c.z_spacing;
        EXPECT_NEAR(p.points.front()[0], 6 * 4 + 1.5, 1e-6) << "middle of the right leg, columns 5 to 7";
        EXPECT_LT(p.points.front()[0], p.points.back()[0]) << "from the patient's right";
    }
}

// The phantom as a load publishes it, with the shrunk copy made of 4 x 4 x 4 block means.
std::shared_ptr<sessions::Volume> phantom_volume(const phantom::Params& params, Json* truth = nullptr) {
    phantom::Phantom p = phantom::generate(params);
    auto v = std::make_shared<sessions::Volume>(
        qv::testing::loaded_volume(p.voxels, p.spacing, qv::testing::block_means(p.voxels), -1000, 2600));
    if (truth) *truth = p.truth;
    return v;
}

class AutoArchPhantom : public qv::testing::ModuleRoutes {
protected:
    AutoArchPhantom() : ModuleRoutes(router()) {}
    Json get(test::Serving& s) {
        auto r = s.client().Get("/volume/auto_arch");
        if (!r) return Json{{"error", "no answer"}};
        last_status = r->status;
        return Json::parse(r->body);
    }
    int last_status = 0;
};

TEST_F(AutoArchPhantom, FindsTheLowerArchAlongItsCentreline) {
    Json truth;
    sessions::session()->set_volume(phantom_volume({}, &truth));
    test::Serving s(app);
    const Json j = get(s);
    ASSERT_EQ(last_status, 200) << j.dump();
    ASSERT_EQ(j["found"], true) << j.dump();
    EXPECT_EQ(j.size(), 3u);
    const double sx = truth["spacing"][0], sy = truth["spacing"][1], sz = truth["spacing"][2];
    const double axial_mm = j["axial"].get<std::int64_t>() * sz;
    EXPECT_GT(axial_mm, truth["mandible"]["inferior_z"].get<double>()) << "slice above the mandible's border";
    EXPECT_LT(axial_mm, truth["mandible"]["crest_z"].get<double>() + 8.0) << "slice within the lower jaw";

    const auto& ax = truth["arch"]["x"];
    const auto& ay = truth["arch"]["y"];
    ASSERT_EQ(j["points"].size(), 9u);
    double previous_arc = -1e9;
    for (std::size_t i = 0; i < 9; ++i) {
        const double px = j["points"][i][0].get<double>() * sx, py = j["points"][i][1].get<double>() * sy;
        // Nearest point of the centreline (sampled every 1 mm) and its arc position.
        double best = 1e9, arc = 0;
        for (std::size_t k = 0; k < ax.size(); ++k) {
            const double d = std::hypot(px - ax[k].get<double>(), py - ay[k].get<double>());
            if (d < best) {
                best = d;
                arc = truth["arch"]["s"][k].get<double>();
            }
        }
        EXPECT_LT(best, 2.0) << "point " << i << " at (" << px << ", " << py << ") mm is " << best
                             << " mm from the arch centreline";
        EXPECT_GT(arc, previous_arc) << "point " << i << " out of order from the patient's right";
        previous_arc = arc;
    }
}

TEST_F(AutoArchPhantom, AnswersNotFoundWithoutAJawAndAsksForAVolume) {
    test::Serving s(app);
    sessions::session()->set_volume(nullptr);
    EXPECT_EQ(get(s), Json({{"detail", "Load a volume first."}}));
    EXPECT_EQ(last_status, 400);

    phantom::Params params;
    params.jaw = false;
    params.voxel_mm = 0.5;
    sessions::session()->set_volume(phantom_volume(params));
    const Json j = get(s);
    EXPECT_EQ(last_status, 200);
    EXPECT_EQ(j, Json({{"found", false}, {"message", "Lower jaw not found: draw the curve by hand."}}));
}

}  // namespace
}  // namespace qv::auto_arch
