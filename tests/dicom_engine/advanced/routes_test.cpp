// The arch routes through the real server: the order of the volume and arch checks, the stored arch's
// life (kept, replaced, left in place by a refused request, emptied with the volume), the refusal of
// unusable request numbers, and index clamping.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arch_fixtures.h"
#include "core/png.h"
#include "dicom_engine/advanced/advanced.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::advanced {
namespace {

using test::Serving;

// Three points, the fewest the route accepts, as x and y in voxels. At the 0.5 mm spacing of
// load(), the first x of 5 becomes 2.5 mm and the last y of 30 becomes 15 mm.
const char* ARCH = R"({"points": [[5, 30], [20, 8], [35, 30]]})";

// Keys come out in the order the JSON object holds them. The lists expected below are not
// alphabetical, so comparing them also pins the order of the keys in the answer.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Stays 0 by 0 with no pixels when the server gave no answer, so later size checks fail instead of
// reading a missing response.
struct Png {
    std::size_t rows = 0, cols = 0;
    std::string rgba;
};

// The volume and the arch live in sessions::session(), not in this fixture. That is why load()
// works before or after a server is started, and why a test can read the stored arch directly.
class ArchRoutes : public qv::testing::ModuleRoutes {
protected:
    ArchRoutes() : ModuleRoutes(router()) {}
    // Values run from 0 to 5 * 39 + 39 + 5 = 239, inside the 0 to 400 window, so no voxel is
    // clipped. The weight on x makes the two ends of ARCH differ: 55 + z at (5, 30) against 205 +
    // z at (35, 30).
    void load() {
        sessions::session()->set_volume(testing::make_volume(
            6, 40, 40, {0.5, 0.5, 0.5}, 0, 400, [](std::size_t z, std::size_t y, std::size_t x) { return 5 * x + y + z; }));
    }
    // Uses EXPECT and an early return because ASSERT cannot be used in a function that returns a
    // value. Without a response the result is a null Json, which equals none of the expected
    // bodies.
    static Json error(const httplib::Result& r, int status) {
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, status) << r->body;
        return Json::parse(r->body);
    }
    static Png image(const httplib::Result& r) {
        Png p;
        EXPECT_TRUE(r);
        if (!r) return p;
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
        p.rgba = decode_png_rgba(r->body, p.rows, p.cols);
        return p;
    }
    // Stores an arch and returns its sample count. The -1 for no response turns into a huge number
    // when cast to std::size_t, so no image width can match it by accident.
    static int samples(Serving& s, const std::string& body) {
        auto r = s.client().Post("/volume/arch", body, "application/json");
        EXPECT_TRUE(r);
        if (!r) return -1;
        EXPECT_EQ(r->status, 200) << r->body;
        return Json::parse(r->body)["samples"].get<int>();
    }
};

TEST_F(ArchRoutes, AskForTheVolumeThenForTheArch) {
    Serving s(app);
    const Json no_volume = {{"detail", "Load a volume first."}};
    const std::vector<std::string> reformats = {"/volume/panoramic", "/volume/tangential", "/volume/cross/3"};
    // The volume is checked before the points are counted.
    EXPECT_EQ(error(s.client().Post("/volume/arch", R"({"points": [[1, 2], [3, 4]]})", "application/json"), 400),
              no_volume);
    for (const auto& path : reformats) EXPECT_EQ(error(s.client().Get(path), 400), no_volume) << path;

    load();
    for (const auto& path : reformats)
        EXPECT_EQ(error(s.client().Get(path), 400), Json({{"detail", "Draw the arch first."}})) << path;
    // The same two points as before load() now get as far as the count, so the earlier refusal
    // came from the missing volume alone.
    EXPECT_EQ(error(s.client().Post("/volume/arch", R"({"points": [[1, 2], [3, 4]]})", "application/json"), 400),
              Json({{"detail", "Add at least 3 points."}}));
}

TEST_F(ArchRoutes, AnswersTheStoredArch) {
    load();
    Serving s(app);
    auto r = s.client().Post("/volume/arch", ARCH, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json j = Json::parse(r->body);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"samples", "length_mm", "path"}));
    EXPECT_EQ(keys_of(j["path"]), (std::vector<std::string>{"x", "y", "nx", "ny"}));
    const auto n = j["samples"].get<std::size_t>();
    const auto stored = sessions::session()->arch();
    ASSERT_EQ(stored->x.size(), n);
    // Exact equality of doubles: the JSON text has to carry enough digits to read back the very
    // values that are stored.
    EXPECT_EQ(j["path"]["x"].get<std::vector<double>>(), stored->x);
    EXPECT_EQ(j["path"]["ny"].get<std::vector<double>>(), stored->ny);
    // One sample for each whole 0.5 mm of length, rounded down: 30.3 mm would give 60.
    EXPECT_EQ(n, static_cast<std::size_t>(j["length_mm"].get<double>() / 0.5));
    EXPECT_DOUBLE_EQ(stored->x.front(), 2.5);
    EXPECT_DOUBLE_EQ(stored->y.back(), 15.0);
}

TEST_F(ArchRoutes, RefusedRequestsLeaveTheArchInPlace) {
    load();
    Serving s(app);
    const int n = samples(s, ARCH);
    struct Case {
        std::string body;
        const char* detail;
    };
    // NaN and Infinity are not standard JSON, so the bodies are raw text, and the parser has to
    // let them through for the route to answer its own 400. In the last case the curve runs 1e9
    // voxels out and back, about 1e9 mm, or some 2e9 samples at 0.5 mm.
    const std::vector<Case> cases = {
        {R"({"points": [[5, 30], [NaN, 8], [35, 30]]})", "The points must be finite numbers."},
        {R"({"points": [[5, 30], [20, Infinity], [35, 30]]})", "The points must be finite numbers."},
        {R"({"points": [[5, 30], [20, 8, 1], [35, 30]]})", "Each point needs two numbers: x and y."},
        {R"({"points": [[5, 30], [20], [35, 30]]})", "Each point needs two numbers: x and y."},
        {R"({"points": [[0, 0], [1e9, 0], [0, 0]]})", "The curve would take more than 1000000 samples: draw it along the arch."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error(s.client().Post("/volume/arch", c.body, "application/json"), 400),
                  Json({{"detail", c.detail}}))
            << c.body;
        EXPECT_EQ(sessions::session()->arch()->x.size(), static_cast<std::size_t>(n)) << "after " << c.body;
    }
    std::string many = R"({"points": [)";
    // The <= makes one point more than MAX_POINTS. x cycles through 0 to 29, inside the 40 voxel
    // wide volume, so the count is the only thing to refuse.
    for (std::size_t i = 0; i <= MAX_POINTS; ++i) many += (i ? ", [" : "[") + std::to_string(i % 30) + ", 5]";
    many += "]}";
    EXPECT_EQ(error(s.client().Post("/volume/arch", many, "application/json"), 400)["detail"],
              "An arch takes at most 1000 points.");
    // The old arch must still draw at its full width after all the refusals, not just keep its
    // length in the session.
    EXPECT_EQ(image(s.client().Get("/volume/panoramic")).cols, static_cast<std::size_t>(n));
    // A body of the wrong shape is the framework's 422.
    EXPECT_EQ(s.client().Post("/volume/arch", R"({"points": "none"})", "application/json")->status, 422);
}

TEST_F(ArchRoutes, RefuseUnusableReformatNumbers) {
    load();
    Serving s(app);
    // Without a stored arch the requests below would be refused for that reason and never show
    // their number checks.
    samples(s, ARCH);
    struct Case {
        std::string path;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"/volume/panoramic?thickness=nan", "The thickness must be a finite number."},
        {"/volume/panoramic?thickness=-inf", "The thickness must be a finite number."},
        {"/volume/panoramic?thickness=1e9", "The thickness can be at most 100 mm."},
        {"/volume/tangential?angle=inf", "The angle must be a finite number."},
        {"/volume/tangential?half_width=nan", "The half width must be a finite number."},
        {"/volume/tangential?half_width=0", "The half width must be greater than 0 mm."},
        {"/volume/cross/2?half_width=-3", "The half width must be greater than 0 mm."},
        {"/volume/cross/2?half_width=1e12", "The half width can be at most 300 mm."},
    };
    for (const Case& c : cases) EXPECT_EQ(error(s.client().Get(c.path), 400), Json({{"detail", c.detail}})) << c.path;
    // Text that is no integer fails while the request is parsed and gives 422. The nan and inf
    // above do parse as numbers, so they reach the route and get its 400.
    EXPECT_EQ(s.client().Get("/volume/cross/abc")->status, 422);
    EXPECT_EQ(s.client().Get("/volume/tangential?index=1.5")->status, 422);
}

TEST_F(ArchRoutes, ANewArchReplacesTheOldAndReleasingTheVolumeEmptiesIt) {
    load();
    Serving s(app);
    const int first = samples(s, ARCH);
    // The straight lines between these points add up to about 28 voxels, against at least 53 for
    // ARCH, so the sample counts are far apart. Equal counts would leave the width check unable to
    // tell which arch was drawn.
    const int second = samples(s, R"({"points": [[2, 20], [10, 20], [20, 21], [30, 20]]})");
    ASSERT_NE(first, second);
    EXPECT_EQ(image(s.client().Get("/volume/panoramic")).cols, static_cast<std::size_t>(second));

    sessions::release_current();
    EXPECT_EQ(error(s.client().Get("/volume/panoramic"), 400)["detail"], "Load a volume first.");
    // The same volume again: had the arch outlived the release, the panoramic would now be drawn
    // instead of refused.
    load();
    EXPECT_EQ(error(s.client().Get("/volume/panoramic"), 400)["detail"], "Draw the arch first.");
}

TEST_F(ArchRoutes, SampleIndexIsClampedToTheArch) {
    load();
    Serving s(app);
    const int n = samples(s, ARCH);
    // Both routes end where the sample number goes, so one loop covers the path form and the query
    // form. -3 must give the image of sample 0, and n + 10 that of sample n - 1.
    for (const std::string route : {"/volume/cross/", "/volume/tangential?index="}) {
        const Png first = image(s.client().Get(route + "0"));
        const Png last = image(s.client().Get(route + std::to_string(n - 1)));
        ASSERT_NE(first.rgba, last.rgba) << route << ": the ends must differ for this test to tell";
        EXPECT_EQ(image(s.client().Get(route + "-3")).rgba, first.rgba) << route;
        EXPECT_EQ(image(s.client().Get(route + std::to_string(n + 10))).rgba, last.rgba) << route;
    }
}

}  // namespace
}  // namespace qv::advanced
