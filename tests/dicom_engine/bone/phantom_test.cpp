// The three routes on the jaw phantom through the real server, against the phantom's ground truth.
//
// Tolerances come from the phantom's 0.4 mm voxels: a boundary found by nearest-voxel sampling on the
// 0.2 mm section grid and the 3 x 3 smoothing may sit up to one voxel plus one grid step from the
// analytic surface, and a width has two such boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "dicom_engine/bone/bone.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "fixtures/phantom/phantom.h"
#include "core/files.h"
#include "fixtures/app/served_app.h"
#include "fixtures/files/temp_folder.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::bone {
namespace {

using test::Serving;

constexpr double VOXEL_MM = 0.4;
constexpr double POSITION_TOL = VOXEL_MM + STEP;        // one boundary
constexpr double WIDTH_TOL = 2 * (VOXEL_MM + STEP);     // two boundaries

struct Site {
    Json truth;                       // the missing tooth's record
    double x = 0, y = 0, crest = 0;   // site on the crest, volume mm
    double bx = 0, by = 0;            // buccal direction on the axial plane
};

class PhantomRoutes : public qv::testing::ModuleRoutes {
protected:
    PhantomRoutes() : ModuleRoutes(router()) {}

    Site load(int missing_tooth) {
        phantom::Params params;
        params.voxel_mm = VOXEL_MM;
        params.missing_tooth = missing_tooth;
        phantom::Phantom p = phantom::generate(params);
        auto volume = std::make_shared<sessions::Volume>();
        volume->array = p.voxels;
        volume->spacing = p.spacing;
        sessions::session()->set_volume(volume);
        Site site;
        site.truth = p.truth["missing_tooth"];
        site.x = site.truth["site"][0];
        site.y = site.truth["site"][1];
        site.crest = site.truth["crest_z"];
        site.bx = site.truth["buccal"][0];
        site.by = site.truth["buccal"][1];
        return site;
    }

    // The site's axes: e3 toward the crown (up for the lower jaw), e2 buccal, e1 along the arch.
    static Json axes(const Site& s, bool upper) {
        const double up = upper ? -1.0 : 1.0;
        return Json{{"e1", Json::array({-s.by * up, s.bx * up, 0.0})},
                    {"e2", Json::array({s.bx, s.by, 0.0})},
                    {"e3", Json::array({0.0, 0.0, up})}};
    }

    static Json call(Serving& server, const std::string& path, const Json& body) {
        auto r = server.client().Post(path, body.dump(), "application/json");
        if (!r) return Json{{"error", "no answer"}};
        EXPECT_EQ(r->status, 200) << path << " answered " << r->body;
        return Json::parse(r->body);
    }

    double truth_width(const Site& s, double depth) const {
        for (const Json& w : s.truth["widths"])
            if (w["depth"].get<double>() == depth) return w["width"].get<double>();
        ADD_FAILURE() << "no truth width at depth " << depth;
        return 0;
    }

};

TEST_F(PhantomRoutes, LowerMolarSite) {
    const Site s = load(36);
    Serving server(app);
    Json body = axes(s, false);
    body["center"] = Json::array({s.x, s.y, s.crest + 5.0});

    const Json m = call(server, "/volume/bone", body);
    ASSERT_EQ(m["found"], true) << m.dump();
    EXPECT_EQ(m["threshold_auto"], true);
    EXPECT_NEAR(m["crest_depth_mm"].get<double>(), 5.0, POSITION_TOL) << "crest 5 mm below the crown centre";
    // The canal lies inside the outlined bone: the height runs to the inferior border.
    const double inferior = 8.0;
    EXPECT_NEAR(m["height_mm"].get<double>(), s.crest - inferior, 2 * POSITION_TOL) << "crest to inferior border";
    EXPECT_EQ(m["warnings"][0], NERVE_WARNING) << "the canal is never detected here";
    EXPECT_NEAR(m["crest"][2].get<double>(), s.crest, POSITION_TOL);
    ASSERT_EQ(m["widths"].size(), WIDTH_LEVELS.size()) << m["widths"].dump();
    for (const Json& w : m["widths"]) {
        const double level = w["level_mm"];
        if (level == 1.5) {
            EXPECT_GT(w["width_mm"].get<double>(), truth_width(s, 1.0) - WIDTH_TOL);
            EXPECT_LT(w["width_mm"].get<double>(), truth_width(s, 2.0) + WIDTH_TOL);
        } else {
            EXPECT_NEAR(w["width_mm"].get<double>(), truth_width(s, level), WIDTH_TOL)
                << "ridge width " << level << " mm below the crest";
        }
    }
    // Cortex (1500) over cancellous bone (500) in the cylinder: between the two, class D3.
    EXPECT_GT(m["density_mean"].get<double>(), 500.0);
    EXPECT_LT(m["density_mean"].get<double>(), 1000.0);
    EXPECT_EQ(m["misch_class"], "D3");
    EXPECT_TRUE(m["sinus_floor"].is_null());

    body["threshold"] = 5000.0;
    const Json none = call(server, "/volume/bone", body);
    EXPECT_EQ(none, Json::parse(R"({"found": false, "threshold": 5000.0,
        "warnings": ["No bone outline found under this crown centre."], "threshold_auto": false})"));

    // An implant 2 mm below the crest, 4 mm wide: walls of about half the body width minus the radius.
    Json implant = axes(s, false);
    implant.erase("e1");
    implant["platform"] = Json::array({s.x, s.y, s.crest - 2.0});
    implant["diameter"] = 4.0;
    implant["length"] = 10.0;
    const Json w = call(server, "/volume/implant_check", implant);
    ASSERT_EQ(w["found"], true) << w.dump();
    const double wall = truth_width(s, 2.0) / 2 - 2.0;
    EXPECT_NEAR(w["buccal_min_mm"].get<double>(), wall, WIDTH_TOL) << "buccal wall";
    EXPECT_NEAR(w["lingual_min_mm"].get<double>(), wall, WIDTH_TOL) << "lingual wall";
    EXPECT_EQ(w["length_outside_bone_mm"], 0.0);

    // No air anywhere near a lower implant.
    implant["platform"] = Json::array({s.x, s.y, s.crest});
    EXPECT_EQ(call(server, "/implant/sinus", implant), Json::parse(R"({"found": false})"));
}

TEST_F(PhantomRoutes, UpperMolarSiteUnderTheSinus) {
    const Site s = load(26);
    ASSERT_TRUE(s.truth["sinus_floor_z"].is_number()) << "the phantom's sinus lies over 26";
    const double floor = s.truth["sinus_floor_z"];
    Serving server(app);
    Json body = axes(s, true);
    body["center"] = Json::array({s.x, s.y, s.crest - 5.0});

    const Json m = call(server, "/volume/bone", body);
    ASSERT_EQ(m["found"], true) << m.dump();
    EXPECT_NEAR(m["crest_depth_mm"].get<double>(), 5.0, POSITION_TOL);
    ASSERT_TRUE(m["sinus_floor"].is_array()) << m.dump();
    EXPECT_NEAR(m["sinus_floor"][2].get<double>(), floor, POSITION_TOL) << "sinus floor height";
    EXPECT_NEAR(m["height_mm"].get<double>(), s.truth["bone_below_sinus"].get<double>(), 2 * POSITION_TOL)
        << "bone from the crest up to the sinus";
    for (const Json& w : m["widths"]) {
        const double level = w["level_mm"];
        // The truth has no width at 1.5 mm; from 4 mm up the ridge widens into the maxilla's body by
        // 2.4 mm of width per mm of height, too steep for a width at a crest found to one voxel.
        if (level == 1.5 || level > 4.0) continue;
        EXPECT_NEAR(w["width_mm"].get<double>(), truth_width(s, level), WIDTH_TOL)
            << "ridge width " << level << " mm above the crest";
    }

    // Near the sinus: an implant reaching into it has air inside its body; a short one keeps a gap.
    Json implant = axes(s, true);
    implant.erase("e1");
    implant["platform"] = Json::array({s.x, s.y, s.crest});
    implant["diameter"] = 4.0;
    implant["length"] = 12.0;
    const Json into = call(server, "/implant/sinus", implant);
    ASSERT_EQ(into["found"], true) << into.dump();
    EXPECT_LT(into["gap"].get<double>(), 0.0) << "air inside the implant body";
    implant["length"] = 4.0;
    const Json below = call(server, "/implant/sinus", implant);
    ASSERT_EQ(below["found"], true) << below.dump();
    EXPECT_NEAR(below["gap"].get<double>(), floor - s.crest - 4.0, 2 * POSITION_TOL) << "apex to sinus floor";
    implant["apical"] = 1.0;
    const Json zone = call(server, "/implant/sinus", implant);
    EXPECT_NEAR(zone["zone_gap"].get<double>(), floor - s.crest - 5.0, 2 * POSITION_TOL) << "zone tip to sinus floor";
}

TEST(PhantomThroughTheApplication, LoadedSeriesIsMeasuredInTheSameFrame) {
    // The whole program's application: the phantom written as a DICOM series, loaded by the load
    // route, then measured at the missing lower molar. The loader's frame must be the truth's.
    namespace fs = std::filesystem;
    qv::testing::FakePlatformScope fake;
    const qv::testing::TempFolder scratch("qv-bone-app");
    phantom::Params params;
    params.voxel_mm = 0.5;
    const phantom::Phantom p = phantom::generate(params);
    phantom::write(p, scratch / "series");
    {
        qv::testing::ServedApp server(*fake, scratch / "tmp");
        auto load = server.new_client()->Post("/volume/load", Json{{"folder_path", (scratch / "series").string()}}.dump(),
                                              "application/json");
        ASSERT_TRUE(load);
        ASSERT_EQ(load->status, 200) << load->body;
        const Json& site = p.truth["missing_tooth"];
        const double crest = site["crest_z"];
        const Json body = {{"center", Json::array({site["site"][0], site["site"][1], crest + 5.0})},
                           {"e1", Json::array({-site["buccal"][1].get<double>(), site["buccal"][0], 0.0})},
                           {"e2", Json::array({site["buccal"][0], site["buccal"][1], 0.0})},
                           {"e3", Json::array({0.0, 0.0, 1.0})}};
        auto r = server.new_client()->Post("/volume/bone", body.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const Json m = Json::parse(r->body);
        ASSERT_EQ(m["found"], true) << r->body;
        EXPECT_NEAR(m["crest"][2].get<double>(), crest, 0.5 + STEP) << "crest height in the loaded frame";
        EXPECT_NEAR(m["widths"][2]["width_mm"].get<double>(), site["widths"][4]["width"].get<double>(), 2 * (0.5 + STEP))
            << "width 4 mm below the crest";
        sessions::close_current();
    }
}

}  // namespace
}  // namespace qv::bone
