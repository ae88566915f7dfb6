// The three routes through the real server: the volume check, the refusal of unusable request
// numbers, and the answers' keys, order and number types.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bone_fixtures.h"
#include "dicom_engine/bone/bone.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::bone {
namespace {

using test::Serving;

// Both body constants stop before the closing brace, so each test adds its own fields, or just
// "}", and gets a complete JSON object.
const char* CROWN = R"({"center": [16, 3, 44], "e1": [0, 1, 0], "e2": [1, 0, 0], "e3": [0, 0, 1])";
const char* IMPLANT = R"({"platform": [16, 3, 34], "e2": [1, 0, 0], "e3": [0, 0, 1], "diameter": 3, "length": 10)";

// Collects the keys in iteration order. The lists it is compared with are not alphabetical, so the
// checks hold only while Json keeps keys in the order they arrive; a sorting JSON type would fail
// them.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

class BoneRoutes : public qv::testing::ModuleRoutes {
protected:
    BoneRoutes() : ModuleRoutes(router()) {}
    void load_ridge() {
        // The volume is put straight into the session, not sent through a route. That works
        // because the test server runs in this process and its handlers read the same session.
        sessions::session()->set_volume(std::make_shared<const sessions::Volume>(testing::ridge_volume()));
    }
    // The result is empty when no answer came back, so callers assert on it before they read
    // status or body through the arrow.
    httplib::Result post(Serving& s, const std::string& path, const std::string& body) {
        return s.client().Post(path, body, "application/json");
    }
};

TEST_F(BoneRoutes, AskForAVolumeFirst) {
    Serving s(app);
    // Clears the session explicitly, so that the check does not depend on which test ran before it
    // in the same process.
    sessions::session()->set_volume(nullptr);
    // The bodies are complete and their numbers usable, which leaves the absent volume as the
    // reason for the 400.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"/volume/bone", std::string(CROWN) + "}"},
        {"/volume/implant_check", std::string(IMPLANT) + "}"},
        {"/implant/sinus", std::string(IMPLANT) + "}"},
    };
    for (const auto& [path, body] : calls) {
        auto r = post(s, path, body);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path;
        EXPECT_EQ(Json::parse(r->body), Json({{"detail", "Load a volume first."}})) << path;
    }
}

TEST_F(BoneRoutes, BoneAnswersInTheDocumentedForm) {
    load_ridge();
    Serving s(app);
    auto r = post(s, "/volume/bone", std::string(CROWN) + R"(, "threshold": 1800})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json j = Json::parse(r->body);
    // Comparing the whole list pins the order as well as the names: an added, dropped or moved key
    // fails here.
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"found", "threshold", "height_mm", "crest_depth_mm", "crest", "end",
                                                    "widths", "min_width_mm", "density_mean", "density_sd",
                                                    "misch_class", "sinus_floor", "gaps", "warnings",
                                                    "threshold_auto"}));
    EXPECT_EQ(keys_of(j["widths"][0]), (std::vector<std::string>{"level_mm", "width_mm", "buccal", "lingual"}));
    // Whole numbers that are floats keep their decimal part on the wire.
    EXPECT_NE(r->body.find(R"("threshold":1800.0)"), std::string::npos) << r->body;
    // The raw text is searched because a parsed comparison could not tell 1837 from 1837.0;
    // numeric equality would hide a lost decimal part.
    EXPECT_NE(r->body.find(R"("density_mean":1837.0)"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find(R"("height_mm":24.0)"), std::string::npos) << r->body;
    // With no sinus floor found the key stays in the answer and holds null, and the gaps stay as
    // an empty array, so a client can read both without testing for the key.
    EXPECT_TRUE(j["sinus_floor"].is_null());
    EXPECT_EQ(j["gaps"], Json::array());
    EXPECT_EQ(j["warnings"][0], NERVE_WARNING);
    EXPECT_EQ(j["threshold_auto"], false);

    // The same crown without a threshold: the server picks the level itself and says so in
    // threshold_auto.
    auto automatic = post(s, "/volume/bone", std::string(CROWN) + "}");
    ASSERT_TRUE(automatic);
    EXPECT_EQ(Json::parse(automatic->body)["threshold_auto"], true);

    // At 5000 no outline is found in the ridge, and the answer shrinks to four keys. Its warnings
    // hold just the one sentence, so the nerve warning of the full answer must not appear beside
    // it.
    auto none = post(s, "/volume/bone", std::string(CROWN) + R"(, "threshold": 5000})");
    ASSERT_TRUE(none);
    const Json n = Json::parse(none->body);
    EXPECT_EQ(keys_of(n), (std::vector<std::string>{"found", "threshold", "warnings", "threshold_auto"}));
    EXPECT_EQ(n["warnings"], Json::array({"No bone outline found under this crown centre."}));
}

TEST_F(BoneRoutes, ImplantChecksAnswerInTheDocumentedForm) {
    load_ridge();
    Serving s(app);
    auto walls = post(s, "/volume/implant_check", std::string(IMPLANT) + R"(, "threshold": 1800})");
    ASSERT_TRUE(walls);
    ASSERT_EQ(walls->status, 200) << walls->body;
    // Matching the complete body fixes key order, number form and rounding together; 0.3 must not
    // arrive as 0.30000000000000004.
    EXPECT_EQ(walls->body,
              R"({"found":true,"threshold":1800.0,"buccal_min_mm":0.3,"lingual_min_mm":0.3,"length_outside_bone_mm":0.0})");
    auto none = post(s, "/volume/implant_check", std::string(IMPLANT) + R"(, "threshold": 5000})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, R"({"found":false,"threshold":5000.0})");

    // The ridge volume holds no air: the sinus distance finds nothing.
    auto sinus = post(s, "/implant/sinus", std::string(IMPLANT) + "}");
    ASSERT_TRUE(sinus);
    EXPECT_EQ(sinus->body, R"({"found":false})");
}

// Sizes no clinic uses are still answered: the numbers are bounded only by the work they make.
TEST_F(BoneRoutes, LargeImplantsAndZonesAreAnswered) {
    load_ridge();
    Serving s(app);
    // Diameter and length are left out here so that each case can supply its own sizes.
    const std::string base = R"({"platform": [16, 3, 34], "e2": [1, 0, 0], "e3": [0, 0, 1])";
    struct Case {
        const char* path;
        const char* sizes;
    };
    const Case cases[] = {
        {"/volume/implant_check", R"(, "diameter": 25, "length": 10, "threshold": 1800})"},
        {"/implant/sinus", R"(, "diameter": 3, "length": 10, "lateral": 25})"},
        {"/implant/sinus", R"(, "diameter": 3, "length": 70})"},
        {"/implant/sinus", R"(, "diameter": 24, "length": 10})"},
    };
    for (const auto& c : cases) {
        auto r = post(s, c.path, base + c.sizes);
        ASSERT_TRUE(r) << c.sizes;
        EXPECT_EQ(r->status, 200) << c.path << c.sizes << " answered " << r->body;
    }
    auto wide = post(s, "/volume/implant_check", base + R"(, "diameter": 25, "length": 10, "threshold": 1800})");
    ASSERT_TRUE(wide);
    // The radius grows from 1.5 to 12.5 mm, so each wall goes from 0.3 to 0.3 - 11 = -10.7 mm. A
    // negative wall means the implant reaches past the bone, and it is reported as such, not
    // clamped to zero.
    const Json walls = Json::parse(wide->body);
    ASSERT_TRUE(walls["found"].get<bool>());
    // A wider implant leaves thinner walls: 11 mm more radius than the 3 mm one's 0.3 mm.
    EXPECT_DOUBLE_EQ(walls["buccal_min_mm"].get<double>(), -10.7);
    EXPECT_DOUBLE_EQ(walls["lingual_min_mm"].get<double>(), -10.7);
}

TEST_F(BoneRoutes, RefuseUnusableNumbersBeforeSampling) {
    load_ridge();
    Serving s(app);
    struct Case {
        const char* path;
        // Held as a string, not a pointer, because some bodies are joined at run time and a
        // pointer into that temporary would dangle.
        std::string body;
        const char* detail;
    };
    // NaN and Infinity are not standard JSON, so these cases also need the server's parser to let
    // them through to the check that names the field. The size refusals sit far above the sizes
    // answered in the previous test: length 500000 against 70, lateral 1e6 against 25.
    const std::vector<Case> cases = {
        {"/volume/bone", R"({"center": [NaN, 3, 44], "e1": [0, 1, 0], "e2": [1, 0, 0], "e3": [0, 0, 1]})",
         "The field center must hold finite numbers."},
        {"/volume/bone", R"({"center": [16, 3], "e1": [0, 1, 0], "e2": [1, 0, 0], "e3": [0, 0, 1]})",
         "The field center must hold three numbers."},
        {"/volume/bone", R"({"center": [16, 3, 44], "e1": [0, 1, 0], "e2": [1, 0, 0], "e3": [0, 0, 0]})",
         "The axis e3 has zero length and cannot span the section."},
        {"/volume/bone", std::string(CROWN) + R"(, "threshold": "nan"})", "The threshold must be a finite number."},
        {"/volume/implant_check",
         R"({"platform": [16, 3, 34], "e2": [0, 0, 0], "e3": [0, 0, 1], "diameter": 3, "length": 10})",
         "The axis e2 has zero length and cannot span the section."},
        {"/volume/implant_check",
         R"({"platform": [16, 3, 34], "e2": [1, 0, 0], "e3": [0, 0, 1], "diameter": 3, "length": Infinity})",
         "The implant length must be a finite number."},
        {"/implant/sinus",
         R"({"platform": [16, 3, 34], "e2": [1, 0, 0], "e3": [0, 0, 1], "diameter": 3, "length": 500000})",
         "The implant and its zone are too large to search for the sinus: check their sizes."},
        {"/implant/sinus", std::string(IMPLANT) + R"(, "lateral": 1e6})",
         "The implant and its zone are too large to search for the sinus: check their sizes."},
        {"/implant/sinus", std::string(IMPLANT) + R"(, "apical": -Infinity})", "The apical margin must be a finite number."},
        {"/implant/sinus",
         R"({"platform": [16, 3, 34], "e2": [0, 0, 1], "e3": [0, 0, 1], "diameter": 3, "length": 10})",
         "The buccal axis e2 must not be parallel to the implant axis e3."},
    };
    for (const Case& c : cases) {
        auto r = post(s, c.path, c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, 400) << c.body << " answered " << r->body;
        // The whole object is compared, so the sentence must match exactly and nothing may stand
        // beside it.
        EXPECT_EQ(Json::parse(r->body), Json({{"detail", c.detail}})) << c.body;
    }
    // Diameter and length are absent here, not unusable, which is why the status differs from the
    // 400 of the cases above.
    auto missing = post(s, "/volume/implant_check", R"({"platform": [16, 3, 34], "e2": [1, 0, 0], "e3": [0, 0, 1]})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 422) << "a body without its required fields is the framework's to refuse";
}

}  // namespace
}  // namespace qv::bone
