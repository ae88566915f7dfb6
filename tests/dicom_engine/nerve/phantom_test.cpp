// Both canals of the jaw phantom through the real server, against the phantom's ground truth: a
// clicked trace, the automatic search from the mental foramina, a click away from any canal, and a
// ray pick onto the crest of the tooth gap.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "dicom_engine/nerve/nerve.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "fixtures/phantom/phantom.h"
#include "http/serve.h"
#include "http/server.h"
#include "nerve_fixtures.h"

namespace qv::nerve {
namespace {

using test::Serving;

constexpr double VOXEL_MM = 0.4;

// Shortest distance from p to the polyline through `line` (points [x, y, z]).
double distance_to(const Json& line, const Json& p) {
    double best = INFINITY;
    const Vec3 q{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()};
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        Vec3 a{}, b{};
        for (int c = 0; c < 3; ++c) {
            a[c] = line[i][c].get<double>();
            b[c] = line[i + 1][c].get<double>();
        }
        double ab2 = 0, t = 0;
        for (int c = 0; c < 3; ++c) {
            ab2 += (b[c] - a[c]) * (b[c] - a[c]);
            t += (q[c] - a[c]) * (b[c] - a[c]);
        }
        t = ab2 > 0 ? std::clamp(t / ab2, 0.0, 1.0) : 0.0;
        double d2 = 0;
        for (int c = 0; c < 3; ++c) d2 += std::pow(a[c] + t * (b[c] - a[c]) - q[c], 2);
        best = std::min(best, std::sqrt(d2));
    }
    return best;
}

double distance(const Json& a, const Json& b) {
    return std::hypot(a[0].get<double>() - b[0].get<double>(), a[1].get<double>() - b[1].get<double>(),
                      a[2].get<double>() - b[2].get<double>());
}

class PhantomCanals : public qv::testing::ModuleRoutes {
protected:
    static void SetUpTestSuite() {
        phantom::Params params;
        params.voxel_mm = VOXEL_MM;
        phantom::Phantom p = phantom::generate(params);
        truth_ = new Json(p.truth);
        volume_ = std::make_shared<const Volume>(testing::volume_of(p.voxels, p.spacing));
        arch_ = std::make_shared<const Arch>(testing::arch_of(p.truth["arch"]));
    }
    static void TearDownTestSuite() {
        delete truth_;
        volume_.reset();
        arch_.reset();
    }

    PhantomCanals() : ModuleRoutes(router()) {
        sessions::session()->set_volume(volume_);
        sessions::session()->set_arch(arch_);
    }

    static Json call(Serving& server, const std::string& path, const Json& body) {
        auto r = server.client().Post(path, body.dump(), "application/json");
        if (!r) return Json{{"error", "no answer"}};
        EXPECT_EQ(r->status, 200) << path << " answered " << r->body;
        return Json::parse(r->body);
    }

    // Every nerve point lies within `tolerance` mm of the side's true centreline; "i" is the arch
    // sample of "s" (the truth's arch samples lie 1 mm apart).
    static void expect_on_canal(const Json& points, const std::string& side, double tolerance) {
        const Json& line = (*truth_)["canals"][side]["centreline"];
        const double last = static_cast<double>(arch_->x.size() - 1);
        for (const Json& point : points) {
            ASSERT_EQ(point.size(), 3u) << point.dump();
            auto it = point.begin();
            EXPECT_EQ(it.key(), "p");
            EXPECT_EQ((++it).key(), "i");
            EXPECT_EQ((++it).key(), "s");
            EXPECT_TRUE(point["i"].is_number_integer());
            const double s = point["s"];
            EXPECT_NEAR(point["i"].get<double>(), std::clamp(std::round(s), 0.0, last), 0.5 + 1e-9);
            EXPECT_LT(distance_to(line, point["p"]), tolerance)
                << side << " canal point " << point["p"].dump() << " at " << s << " mm of arch";
        }
    }

    static Json* truth_;
    static std::shared_ptr<const Volume> volume_;
    static std::shared_ptr<const Arch> arch_;
};

Json* PhantomCanals::truth_ = nullptr;
std::shared_ptr<const Volume> PhantomCanals::volume_;
std::shared_ptr<const Arch> PhantomCanals::arch_;

// The truth's centreline point `behind` mm of canal behind its foramen end.
Json canal_point(const Json& canal, double behind) {
    const Json& line = canal["centreline"];
    // The centreline runs from the posterior end to the foramen, 0.5 mm apart along the canal proper.
    const Json& foramen = canal["foramen"];
    for (const Json& p : line)
        if (std::hypot(p[0].get<double>() - foramen[0].get<double>(), p[1].get<double>() - foramen[1].get<double>()) <=
            behind)
            return p;
    return line.back();
}

TEST_F(PhantomCanals, ClickOnTheCanalTracesItBackward) {
    Serving server(app);
    for (const std::string side : {"right", "left"}) {
        const Json start = canal_point((*truth_)["canals"][side], 10.0);
        const Json answer = call(server, "/volume/nerve_detect", Json{{"start", start}});
        ASSERT_EQ(answer["found"], true) << side << ": " << answer.dump();
        auto it = answer.begin();
        EXPECT_EQ(it.key(), "found");
        EXPECT_EQ((++it).key(), "side");
        EXPECT_EQ(answer["side"], side);
        ASSERT_GE(answer["points"].size(), 3u);
        expect_on_canal(answer["points"], side, 1.0);
        // Reported every 9 mm from the click, toward the posterior end.
        const Json& points = answer["points"];
        EXPECT_LT(distance(points[0]["p"], start), 1.5) << "the first point is the click's section";
        const double s0 = points[0]["s"], s1 = points[1]["s"];
        EXPECT_DOUBLE_EQ(std::fabs(s1 - s0), POINT_EVERY);
        EXPECT_EQ(s1 < s0, side == "right") << "the right canal runs toward the first arch sample";
    }
}

TEST_F(PhantomCanals, AutomaticSearchFindsBothForamina) {
    Serving server(app);
    const Json answer = call(server, "/volume/nerve_auto", Json::object());
    ASSERT_TRUE(answer.contains("sides")) << answer.dump();
    const Json& sides = answer["sides"];
    ASSERT_EQ(sides.size(), 2u) << sides.dump();
    EXPECT_EQ(sides.begin().key(), "right") << "the side toward the first arch sample comes first";
    for (const std::string side : {"right", "left"}) {
        ASSERT_TRUE(sides.contains(side)) << sides.dump();
        const Json& found = sides[side];
        EXPECT_EQ(found.begin().key(), "foramen");
        const Json& truth = (*truth_)["canals"][side]["foramen"];
        EXPECT_LT(distance(found["foramen"], truth), 3.0)
            << side << " foramen " << found["foramen"].dump() << ", truth " << truth.dump();
        // It is one of the search's candidates, the one whose canal rated best.
        const std::vector<Vec3> candidates = find_foramen(*volume_, *arch_, side == "right" ? -1 : 1, bone_level(*volume_));
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), found["foramen"].get<Vec3>()), candidates.end());
        ASSERT_GE(found["points"].size(), 3u) << side;
        // From the foramen, outside the bone, the first section may sit beside the canal's mouth.
        const Json& points = found["points"];
        expect_on_canal(Json(std::vector<Json>(points.begin() + 1, points.end())), side, 1.5);
    }
}

// `p` moved `by` mm in the axial plane straight away from `centre`.
Json outward(const Json& p, const Json& centre, double by) {
    const double dx = p[0].get<double>() - centre[0].get<double>(), dy = p[1].get<double>() - centre[1].get<double>();
    const double len = std::hypot(dx, dy);
    return Json::array({p[0].get<double>() + by * dx / len, p[1].get<double>() + by * dy / len, p[2]});
}

TEST_F(PhantomCanals, ClickAwayFromAnyCanalFindsNone) {
    Serving server(app);
    const Json& canal = (*truth_)["canals"]["right"];
    const Json on = canal_point(canal, 10.0);
    const Json not_found = {{"found", false}, {"message", NOT_FOUND_MESSAGE}};
    struct Case {
        const char* what;
        Json start;
    };
    const Json& head = (*truth_)["head"]["centre"];
    const std::vector<Case> cases = {
        {"in the tongue's place, an arch radius from the arch", Json::array({head[0], head[1], 20.0})},
        // 25 mm out from the canal, away from the arch's centre: beyond every cell of the first section.
        {"far outside the arch", outward(on, head, 25.0)},
    };
    for (const Case& c : cases) EXPECT_EQ(call(server, "/volume/nerve_detect", Json{{"start", c.start}}), not_found) << c.what;
}

TEST_F(PhantomCanals, RayFromAboveTheGapStopsAtTheCrest) {
    // The default phantom lacks tooth 36: its site is a bare crest.
    Serving server(app);
    const Json& site = (*truth_)["missing_tooth"];
    const double crest = site["crest_z"];
    // Half way from soft tissue to cortex, on the window scale.
    const double level = ((phantom::HU_SOFT_TISSUE + phantom::HU_CORTEX) / 2.0 - volume_->lo) / (volume_->hi - volume_->lo);
    const Json hit = call(server, "/volume/ray_hit",
                          // From the open bite between the crest and the upper tooth over it.
                          Json{{"origin", {site["site"][0], site["site"][1], crest + 8.0}},
                               {"direction", {0.0, 0.0, -1.0}},
                               {"level", level}});
    ASSERT_EQ(hit["found"], true) << hit.dump();
    EXPECT_NEAR(hit["point"][2].get<double>(), crest, VOXEL_MM + RAY_STEP) << "crest height";
    EXPECT_DOUBLE_EQ(hit["point"][0].get<double>(), site["site"][0].get<double>());
    // Up a corner of the field, outside the head, the ray meets only air.
    const Json miss = call(server, "/volume/ray_hit",
                           Json{{"origin", {1.0, 1.0, -5.0}}, {"direction", {0.0, 0.0, 1.0}}, {"level", level}});
    EXPECT_EQ(miss, Json({{"found", false}})) << miss.dump();
}

}  // namespace
}  // namespace qv::nerve
