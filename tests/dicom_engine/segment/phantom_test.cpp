// The automatic bone segments on the jaw phantom, through the real server, against the phantom's
// own mandible and maxilla.
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures/app/module_routes.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/serve.h"
#include "http/server.h"
#include "segment_fixtures.h"

namespace qv::segment {
namespace {

using test::Serving;

// One phantom for the whole file: the CT with noise, and its tissues from the same anatomy without.
struct Jaw {
    phantom::Phantom ct, clean;
    std::shared_ptr<const sessions::Volume> volume;
};
const Jaw& jaw() {
    static const Jaw j = [] {
        Jaw out;
        phantom::Params p;
        out.ct = phantom::generate(p);
        p.noise = false;
        out.clean = phantom::generate(p);
        auto v = std::make_shared<sessions::Volume>(qv::testing::windowed_volume(out.ct.voxels, out.ct.spacing));
        v->file = "segment-phantom.npy";
        out.volume = v;
        return out;
    }();
    return j;
}

// The level (percent of the display window) of a grey value.
double level_of(double grey) {
    const auto& v = *jaw().volume;
    return (grey - v.lo) / (v.hi - v.lo) * 100.0;
}

// Dice of a stored segment against the phantom voxels whose clean value is one of `tissues`.
double dice(std::int64_t id, std::initializer_list<int> tissues, std::int64_t* overlap_with = nullptr,
            std::initializer_list<int> other = {}) {
    const Record r = with_store(jaw().volume.get(), [&](Store& s) { return _get(s, id); });
    const Array3<std::int16_t>& clean = jaw().clean.voxels;
    const Spacing sp = jaw().clean.spacing;
    const auto is = [](int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); };
    std::int64_t truth = 0, both = 0, other_hits = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) truth += is(clean.data()[i], tissues);
    // Every bone grid voxel is a whole block of CT voxels; compare at the block's centre voxel.
    const std::int64_t got = testing::on_ct(r, clean, sp, [&](std::size_t z, std::size_t y, std::size_t x) {
        const int v = clean(z, y, x);
        both += is(v, tissues);
        other_hits += is(v, other);
    });
    if (overlap_with) *overlap_with = other_hits;
    // The bone grid's voxels may be larger than the CT's: count the truth in grid voxels.
    const double scale = (sp[0] * sp[1] * sp[2]) / (r.spacing[0] * r.spacing[1] * r.spacing[2]);
    return 2.0 * double(both) / (double(truth) * scale + double(got));
}

const std::initializer_list<int> TOOTH = {phantom::HU_DENTIN, phantom::HU_ENAMEL, phantom::HU_PULP};

// The phantom's teeth of one jaw as one tooth segment, as a clinician segments the teeth before the
// bone so that the bone leaves them out.
void add_teeth(bool upper, int fdi) {
    const Array3<std::int16_t>& clean = jaw().clean.voxels;
    const Spacing sp = jaw().clean.spacing;
    const double occlusal = (jaw().clean.truth["crest_z"]["lower"].get<double>() +
                             jaw().clean.truth["crest_z"]["upper"].get<double>()) / 2;
    PlacedMask m{Mask3(clean.nz(), clean.ny(), clean.nx()), sp, {0, 0, 0}};
    for (std::size_t z = 0; z < clean.nz(); ++z)
        for (std::size_t y = 0; y < clean.ny(); ++y)
            for (std::size_t x = 0; x < clean.nx(); ++x) {
                const int v = clean(z, y, x);
                const bool tooth = v == phantom::HU_DENTIN || v == phantom::HU_ENAMEL || v == phantom::HU_PULP;
                m.array(z, y, x) = tooth && ((double(z) * sp[2] > occlusal) == upper);
            }
    with_store(jaw().volume.get(), [&](Store& s) { add(s, "tooth", m, fdi); });
}

class BoneSegments : public qv::testing::ModuleRoutes {
protected:
    BoneSegments() : ModuleRoutes(router()) {
        sessions::session()->set_volume(jaw().volume);
        add_teeth(true, 11);
        add_teeth(false, 41);
    }
    httplib::Result post(const std::string& body) {
        return serving.client().Post("/segment/bone", body, "application/json");
    }
    Serving serving{app};
};

const std::initializer_list<int> MANDIBLE = {phantom::HU_CORTEX, phantom::HU_CANCELLOUS};
const std::initializer_list<int> MAXILLA = {phantom::HU_MAXILLA_CORTEX, phantom::HU_MAXILLA_CANCELLOUS};

TEST_F(BoneSegments, MandibleMatchesThePhantomsAndARepeatKeepsItsId) {
    const std::string body = R"({"kind": "mandible", "level": )" + std::to_string(level_of(250)) + "}";
    auto r = post(body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json j = Json::parse(r->body);
    ASSERT_EQ(j["segments"].size(), 3u);
    EXPECT_EQ(j["segments"][0]["name"], "Mandible");
    EXPECT_EQ(j["segments"][0]["color"], "#D8BE8E");
    const std::int64_t id = j["id"];
    std::int64_t teeth_voxels = -1;
    EXPECT_GE(dice(id, MANDIBLE, &teeth_voxels, TOOTH), 0.9);
    EXPECT_EQ(teeth_voxels, 0) << "the tooth segments stay out of the bone";

    auto again = post(body);
    ASSERT_TRUE(again);
    const Json k = Json::parse(again->body);
    EXPECT_EQ(k["id"], id);
    EXPECT_EQ(k["segments"].size(), 3u);
    EXPECT_NE(k["segments"][0]["version"], j["segments"][0]["version"]);
}

TEST_F(BoneSegments, MaxillaMatchesThePhantomsWithoutTheMandible) {
    auto r = post(R"({"kind": "maxilla", "level": )" + std::to_string(level_of(250)) + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json j = Json::parse(r->body);
    EXPECT_EQ(j["segments"][0]["name"], "Maxilla");
    EXPECT_EQ(j["segments"][0]["color"], "#E9D8B4");
    std::int64_t mandible_voxels = -1, teeth_voxels = -1;
    EXPECT_GE(dice(j["id"], MAXILLA, &mandible_voxels, MANDIBLE), 0.9);
    EXPECT_EQ(mandible_voxels, 0);
    dice(j["id"], MAXILLA, &teeth_voxels, TOOTH);
    EXPECT_EQ(teeth_voxels, 0);
}

TEST_F(BoneSegments, RefusalsInTheRoutesWords) {
    struct Case {
        std::string body;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {R"({"kind": "custom", "level": 1000})", 422, "Nothing is above this threshold."},
        {R"({"kind": "Maxilla"})", 400, "Unknown bone."},
        {R"({"kind": "ramus"})", 400, "Unknown bone."},
    };
    for (const Case& c : cases) {
        auto r = post(c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(Json::parse(r->body)["detail"], c.detail) << c.body;
    }
    sessions::session()->set_volume(nullptr);
    auto r = post(R"({"kind": "custom"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Json::parse(r->body)["detail"], "Load a volume first.");
}

}  // namespace
}  // namespace qv::segment
