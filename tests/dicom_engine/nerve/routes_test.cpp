// The three routes through the real server: the volume and arch checks, refused request numbers,
// and the ray pick's walk through the volume box.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dicom_engine/nerve/nerve.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "http/serve.h"
#include "http/server.h"
#include "nerve_fixtures.h"

namespace qv::nerve {
namespace {

using test::Serving;

// 10 x 10 x 10 voxels of 1 mm: the box runs 0 .. 10 mm, the voxel grid 0 .. 9 mm.
std::shared_ptr<const Volume> cube(int value) {
    // Every voxel holds the same value, so a sample inside the grid reads that value wherever it
    // falls, and the expected points depend on the geometry alone.
    auto v = std::make_shared<Volume>(testing::volume_of(
        testing::grid_of(10, 10, 10, 1.0, [&](double, double, double) { return value; }), {1.0, 1.0, 1.0}));
    // The window maps raw values to the scale that ray levels use: 1000 reads as 1.0, 0 as 0.0 and
    // -100 as -0.1. The expected hits in the ray tests rest on these two bounds.
    v->lo = 0.0;
    v->hi = 1000.0;
    return v;
}

class NerveRoutes : public qv::testing::ModuleRoutes {
protected:
    NerveRoutes() : ModuleRoutes(router()) {}
    // The body goes out as raw text, so a test can send NaN or Infinity, which are not valid JSON.
    // The result is empty when no response came back, so callers assert it before they read the
    // status.
    static httplib::Result post(Serving& s, const std::string& path, const std::string& body) {
        return s.client().Post(path, body, "application/json");
    }
};

// The bodies are well formed, so the 400 comes from the state of the session and not from the
// request.
TEST_F(NerveRoutes, VolumeThenArchFirst) {
    Serving s(app);
    const std::string detect = R"({"start": [1, 2, 3]})";
    const std::string ray = R"({"origin": [1, 2, 3], "direction": [0, 0, 1], "level": 0.5})";
    struct Case {
        bool volume;
        std::string path, body, detail;
    };
    const std::vector<Case> cases = {
        {false, "/volume/nerve_detect", detect, "Load a volume first."},
        {false, "/volume/nerve_auto", "", "Load a volume first."},
        {false, "/volume/ray_hit", ray, "Load a volume first."},
        {true, "/volume/nerve_detect", detect, "Draw the arch first."},
        {true, "/volume/nerve_auto", "", "Draw the arch first."},
    };
    for (const Case& c : cases) {
        // A null volume puts the session back to having none loaded. The arch is not set anywhere
        // in this test, so the cases with a volume get past the first check and stop at the
        // second.
        sessions::session()->set_volume(c.volume ? cube(1000) : nullptr);
        auto r = post(s, c.path, c.body);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, 400) << c.path;
        EXPECT_EQ(Json::parse(r->body), Json({{"detail", c.detail}})) << c.path;
    }
}

TEST_F(NerveRoutes, RefusedRequestNumbers) {
    // With a volume and an arch in place, neither of the "first" messages can be the answer, and
    // the numbers in the request decide the outcome.
    sessions::session()->set_volume(cube(1000));
    sessions::session()->set_arch(std::make_shared<Arch>(testing::straight_arch(0, 1, 10, 5)));
    Serving s(app);
    struct Case {
        std::string path, body;
        int status;
        std::string detail;  // empty: the framework's validation answer
    };
    // A field that is present with bad contents answers 400 with a sentence naming it; an absent
    // field answers 422. 1e300 is a finite double and is still refused in start, while
    // RayWalksTheVolumeBox accepts the same number in a direction.
    const std::vector<Case> cases = {
        {"/volume/nerve_detect", R"({"start": [1, 2]})", 400, "The field start must hold three numbers."},
        {"/volume/nerve_detect", R"({"start": [1, NaN, 3]})", 400, "The field start must hold finite numbers."},
        {"/volume/nerve_detect", R"({"start": [1, 2, 1e300]})", 400, "The field start must hold finite numbers."},
        {"/volume/nerve_detect", R"({})", 422, ""},
        {"/volume/ray_hit", R"({"origin": [1, 2, 3], "direction": [0, 0, 0], "level": 0.5})", 400,
         "The ray direction has zero length."},
        {"/volume/ray_hit", R"({"origin": [1, 2, 3], "direction": [0, Infinity, 0], "level": 0.5})", 400,
         "The field direction must hold finite numbers."},
        {"/volume/ray_hit", R"({"origin": [1, 2, 3, 4], "direction": [0, 0, 1], "level": 0.5})", 400,
         "The field origin must hold three numbers."},
        {"/volume/ray_hit", R"({"origin": [1, 2, 3], "direction": [0, 0, 1]})", 422, ""},
    };
    for (const Case& c : cases) {
        auto r = post(s, c.path, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.status) << c.body << " answered " << r->body;
        // For a 422 the status alone is checked, as the wording of that answer belongs to the
        // framework.
        if (!c.detail.empty()) {
            EXPECT_EQ(Json::parse(r->body), Json({{"detail", c.detail}})) << c.body;
        }
    }
    // More than three numbers in a start point are ignored; a click beside this small cube finds
    // no canal.
    auto r = post(s, "/volume/nerve_detect", R"({"start": [4, 5, 5, 99]})");
    ASSERT_TRUE(r);
    // Finding no canal is a normal outcome: status 200 with found false and a message, not an
    // error status.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body), Json({{"found", false}, {"message", NOT_FOUND_MESSAGE}}));
}

TEST_F(NerveRoutes, RayWalksTheVolumeBox) {
    Serving s(app);
    struct Case {
        const char* what;
        int value;  // every voxel; the window is 0 .. 1000
        Json origin, direction;
        double level;
        Json point;  // null: not found
    };
    // A direction counts by its heading alone. From z = -20 along +z the first sample lies on the
    // face z = 0, whether the given length is 1, 5 or 1e300. Squaring 1e300 overflows a double to
    // infinity, so a plain root of squares would lose the heading. A sample hits when it equals or
    // exceeds the level: 1000 reads as 1.0, which meets 1.0 but not 1.01.
    const std::vector<Case> cases = {
        {"origin inside: the first sample is the origin", 1000, {5.0, 5.0, 5.0}, {1.0, 0.0, 0.0}, 0.5, {5.0, 5.0, 5.0}},
        {"origin outside: enters on the box face", 1000, {5.0, 5.0, -20.0}, {0.0, 0.0, 1.0}, 0.5, {5.0, 5.0, 0.0}},
        {"a direction of length 5 walks the same", 1000, {5.0, 5.0, -20.0}, {0.0, 0.0, 5.0}, 0.5, {5.0, 5.0, 0.0}},
        {"a direction of any finite length walks the same", 1000, {5.0, 5.0, -20.0}, {0.0, 0.0, 5.0e7}, 0.5, {5.0, 5.0, 0.0}},
        {"a direction too long to square walks the same", 1000, {5.0, 5.0, -20.0}, {0.0, 0.0, 1.0e300}, 0.5,
         {5.0, 5.0, 0.0}},
        {"pointing away from the box", 1000, {5.0, 5.0, -20.0}, {0.0, 0.0, -1.0}, 0.5, nullptr},
        {"leaving the box at the origin", 1000, {5.0, 5.0, 10.0}, {0.0, 0.0, 1.0}, 0.5, nullptr},
        {"a sample exactly at the level", 1000, {5.0, 5.0, 5.0}, {0.0, 1.0, 0.0}, 1.0, {5.0, 5.0, 5.0}},
        {"a level above every sample", 1000, {5.0, 5.0, 5.0}, {0.0, 1.0, 0.0}, 1.01, nullptr},
        // x does not move and lies outside: the samples read the window's low end, 0.
        {"outside on a still axis, level 0.5", 1000, {-3.0, 5.0, 5.0}, {0.0, 0.0, 1.0}, 0.5, nullptr},
        {"outside on a still axis, level 0", 1000, {-3.0, 5.0, 5.0}, {0.0, 0.0, 1.0}, 0.0, {-3.0, 5.0, 5.0}},
    };
    for (const Case& c : cases) {
        // The session is shared with the running server, so the volume set here is the one the
        // next request walks.
        sessions::session()->set_volume(cube(c.value));
        const Json body = {{"origin", c.origin}, {"direction", c.direction}, {"level", c.level}};
        auto r = post(s, "/volume/ray_hit", body.dump());
        ASSERT_TRUE(r) << c.what;
        ASSERT_EQ(r->status, 200) << c.what << ": " << r->body;
        const Json answer = Json::parse(r->body);
        if (c.point.is_null()) {
            // The whole answer is compared, so a miss must not carry a point.
            EXPECT_EQ(answer, Json({{"found", false}})) << c.what;
            continue;
        }
        ASSERT_EQ(answer["found"], true) << c.what << ": " << r->body;
        EXPECT_EQ(answer.begin().key(), "found");
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(answer["point"][k].get<double>(), c.point[k].get<double>(), 1e-9) << c.what;
    }
}

TEST_F(NerveRoutes, BelowTheWindowOnlyTheOuterMarginHits) {
    // Voxels below the window's low end read negative; past the last voxel centre (9 mm) the samples
    // read the fill, exactly 0, and meet a level of 0.
    sessions::session()->set_volume(cube(-100));
    Serving s(app);
    // The ray enters at z = 0 and reads -0.1 within the voxel grid, below the level of 0.0. The
    // stretch from 9 to 10 mm is still inside the box, so the walk goes on there.
    auto r = post(s, "/volume/ray_hit", R"({"origin": [5, 5, -20], "direction": [0, 0, 1], "level": 0.0})");
    ASSERT_TRUE(r);
    const Json answer = Json::parse(r->body);
    ASSERT_EQ(answer["found"], true) << r->body;
    // The expected 9.2 depends on where the samples fall, so a change to the step of the walk can
    // move it.
    EXPECT_NEAR(answer["point"][2].get<double>(), 9.2, 1e-9) << "the first sample beyond 9 mm";
}

}  // namespace
}  // namespace qv::nerve

namespace qv::nerve {
namespace {

TEST_F(NerveRoutes, ArchTooShortToSearchAnswersNoSides) {
    // 9 mm of arch holds no search place 12 mm or more from its middle on either half.
    sessions::session()->set_volume(cube(1000));
    // The middle of a 9 mm arch is 4.5 mm from either end, well short of 12 mm. Nothing to search
    // is not an error: the status stays 200 and sides is an empty object.
    sessions::session()->set_arch(std::make_shared<Arch>(testing::straight_arch(0, 1, 10, 5)));
    Serving s(app);
    auto r = post(s, "/volume/nerve_auto", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Json::parse(r->body), Json::parse(R"({"sides": {}})"));
}

}  // namespace
}  // namespace qv::nerve
