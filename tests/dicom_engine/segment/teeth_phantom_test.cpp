// The tooth routes on the jaw phantom, through the real server: every tooth with its FDI number,
// the teeth of a plan, one tooth from a click, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "dicom_engine/matching/matching.h"
#include "fixtures/app/module_routes.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/serve.h"
#include "http/server.h"
#include "segment_fixtures.h"

namespace qv::segment {
namespace {

using test::Serving;

enum class Variant { both_jaws, lower_only, no_teeth };

struct Jaw {
    phantom::Phantom ct;
    std::shared_ptr<const sessions::Volume> volume;
};

// The phantom at 0.25 mm with enamel caps 1 mm thick and metal clipped as a detector clips it: both
// jaws with 46 missing and a metal crown on 26; the lower teeth alone, none missing; no teeth at all.
const Jaw& jaw(Variant v) {
    static std::map<Variant, Jaw> made;
    auto it = made.find(v);
    if (it != made.end()) return it->second;
    phantom::Params p;
    p.voxel_mm = 0.25;
    p.tooth_labels = true;
    p.metal_crown = v == Variant::both_jaws ? 26 : 0;
    p.metal_saturates = true;
    p.enamel_mm = 1.0;
    p.missing_tooth = v == Variant::both_jaws ? 46 : 0;
    p.upper_teeth = v == Variant::both_jaws;
    p.teeth = v != Variant::no_teeth;
    Jaw j;
    j.ct = phantom::generate(p);
    const Array3<std::int16_t>& a = j.ct.voxels;
    auto vol = std::make_shared<sessions::Volume>(
        qv::testing::loaded_volume(a, j.ct.spacing, qv::testing::rounded_block_means(a), -1000, 3000));
    vol->file = "teeth-phantom-" + std::to_string(int(v)) + ".npy";
    j.volume = vol;
    return made.emplace(v, std::move(j)).first->second;
}

std::set<int> truth_teeth(const Jaw& j) {
    std::set<int> out;
    for (const auto& t : j.ct.truth["teeth"]) out.insert(t["fdi"].get<int>());
    return out;
}

const Json* truth_tooth(const Jaw& j, int fdi) {
    for (const auto& t : j.ct.truth["teeth"])
        if (t["fdi"] == fdi) return &t;
    return nullptr;
}

// Dice of a stored segment against the phantom's tooth `fdi`, the truth counted within `box`
// (volume mm, lo and hi corners), the part of the CT the segmentation worked on.
double dice(const Jaw& j, std::int64_t id, int fdi, const std::array<Point3, 2>& box) {
    const Record r = with_store(j.volume.get(), [&](Store& s) { return _get(s, id); });
    const Array3<std::uint8_t>& truth = j.ct.tooth_fdi;
    const Spacing sp = j.ct.spacing;
    std::int64_t want = 0, both = 0;
    for (std::size_t z = 0; z < truth.nz(); ++z)
        for (std::size_t y = 0; y < truth.ny(); ++y)
            for (std::size_t x = 0; x < truth.nx(); ++x) {
                const double c[3] = {double(x) * sp[0], double(y) * sp[1], double(z) * sp[2]};
                bool in = true;
                for (int a = 0; a < 3; ++a) in = in && c[a] >= box[0][a] && c[a] <= box[1][a];
                want += in && truth(z, y, x) == fdi;
            }
    const std::int64_t got = testing::on_ct(r, truth, sp, [&](std::size_t z, std::size_t y, std::size_t x) {
        both += truth(z, y, x) == fdi;
    });
    // The grid is the CT's own at 0.25 mm (no shrinking), so voxels count alike.
    return 2.0 * double(both) / double(want + got);
}

// The box the automatic teeth segmentation cuts: the teeth points of the distance map and margins.
std::array<Point3, 2> teeth_box(const Jaw& j) {
    const auto dm = matching::distance_map(*j.volume, true);
    Point3 lo = dm->teeth_pts[0], hi = lo;
    for (const auto& q : dm->teeth_pts)
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], q[a]), hi[a] = std::max(hi[a], q[a]);
    return {Point3{lo[0] - 6, lo[1] - 6, lo[2] - 2}, Point3{hi[0] + 6, hi[1] + 6, hi[2] + 2}};
}

class ToothRoutes : public qv::testing::ModuleRoutes {
protected:
    ToothRoutes() : ModuleRoutes(router()) {
        // A whole segmentation takes seconds, longer on a loaded machine.
        serving.client().set_read_timeout(300, 0);
    }
    void load(Variant v) {
        sessions::session()->set_volume(jaw(v).volume);
        with_store(jaw(v).volume.get(), [](Store& s) { s = Store{}; });
    }
    std::pair<int, Json> post(const std::string& path, const std::string& body) {
        auto r = serving.client().Post(path, body, "application/json");
        if (!r) return {0, Json()};
        return {r->status, Json::parse(r->body)};
    }
    Serving serving{app};
};

std::map<int, Json> teeth_of(const Json& list) {
    std::map<int, Json> out;
    for (const auto& s : list["segments"])
        if (s["kind"] == "tooth") out[s["fdi"].get<int>()] = s;
    return out;
}

TEST_F(ToothRoutes, AllTeethFindsThePhantomsTeethNumberedSplitAndShaped) {
    load(Variant::both_jaws);
    const Jaw& j = jaw(Variant::both_jaws);
    const auto [status, answer] = post("/segment/all-teeth", "{}");
    ASSERT_EQ(status, 200) << answer.dump();
    const std::set<int> want = truth_teeth(j);
    EXPECT_EQ(answer["found"].get<std::vector<int>>(), std::vector<int>(want.begin(), want.end()));
    EXPECT_FALSE(want.count(46));
    const auto teeth = teeth_of(answer);
    ASSERT_EQ(teeth.size(), want.size());
    const auto box = teeth_box(j);
    const double occlusal = (j.ct.truth["crest_z"]["lower"].get<double>() + j.ct.truth["crest_z"]["upper"].get<double>()) / 2;
    for (const auto& [fdi, item] : teeth) {
        EXPECT_EQ(item["name"], "Tooth " + std::to_string(fdi));
        EXPECT_GE(dice(j, item["id"], fdi, box), 0.85) << "tooth " << fdi;
        // Upper teeth lie above the bite, lower ones below it.
        const Record r = with_store(j.volume.get(), [&](Store& s) { return _get(s, item["id"]); });
        const double mid_z = r.first[2] + double(r.mask->nz() - 1) * r.spacing[2] / 2;
        EXPECT_EQ(mid_z > occlusal, fdi / 10 <= 2) << "tooth " << fdi << " centred at z " << mid_z << " mm";
    }
    // Colours as the array library's seeded generator gives them.
    EXPECT_EQ(teeth.at(11)["color"], "#5655d7");  // 86, 85, 215
    EXPECT_EQ(teeth.at(26)["color"], "#e49ba8");  // 228, 155, 168
    EXPECT_EQ(teeth.at(47)["color"], "#4ecca6");  // 78, 204, 166

    // A second run replaces each tooth under its id; only [11, 99] stores 11 alone.
    const auto [again_status, again] = post("/segment/all-teeth", R"({"only": [11, 99]})");
    ASSERT_EQ(again_status, 200);
    EXPECT_EQ(again["found"], Json::array({11}));
    const auto after = teeth_of(again);
    EXPECT_EQ(after.at(11)["id"], teeth.at(11)["id"]);
    EXPECT_NE(after.at(11)["version"], teeth.at(11)["version"]);
    EXPECT_EQ(after.at(12)["version"], teeth.at(12)["version"]);
}

TEST_F(ToothRoutes, OneJawOrNoTeethAnswerWhatTheCTHolds) {
    // One jaw: its 14 teeth, seven on each side of the midline, numbered within one jaw. (Which jaw
    // follows the bone split: on this phantom the mandible grown from the arch does not reach the
    // roots across their ligament, so the jaw split's fallback names the teeth's biting edges upper.)
    load(Variant::lower_only);
    const auto [status, answer] = post("/segment/all-teeth", "{}");
    ASSERT_EQ(status, 200) << answer.dump();
    const std::vector<int> found = answer["found"].get<std::vector<int>>();
    ASSERT_EQ(found.size(), 14u) << answer["found"].dump();
    const bool upper = found.front() / 10 <= 2;
    std::map<int, int> per_quadrant;
    for (int f : found) {
        EXPECT_EQ(f / 10 <= 2, upper) << f;
        ++per_quadrant[f / 10];
    }
    for (const auto& [q, n] : per_quadrant) EXPECT_EQ(n, 7) << "quadrant " << q;

    load(Variant::no_teeth);
    const auto [none_status, none] = post("/segment/all-teeth", "{}");
    ASSERT_EQ(none_status, 200) << none.dump();
    EXPECT_EQ(none["found"], Json::array());
    EXPECT_EQ(none["segments"], Json::array());
}

TEST_F(ToothRoutes, PlanSegmentsThePlannedTeethAndTheirNeighbours) {
    load(Variant::both_jaws);
    const auto [status, answer] = post("/segment/plan", R"({"teeth": [36]})");
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["found"], Json::array({35, 36, 37}));
    EXPECT_EQ(teeth_of(answer).size(), 3u);
    // The missing tooth is planned for: its neighbours are segmented, it is not.
    const auto [gap_status, gap] = post("/segment/plan", R"({"teeth": [46, 19]})");
    ASSERT_EQ(gap_status, 200) << gap.dump();
    EXPECT_EQ(gap["found"], Json::array({45, 47}));
    EXPECT_EQ(teeth_of(gap).size(), 5u);
    for (const char* body : {R"({"teeth": []})", R"({"teeth": [19, 100]})"}) {
        const auto [s, plain] = post("/segment/plan", body);
        ASSERT_EQ(s, 200) << body;
        EXPECT_FALSE(plain.contains("found")) << body;
        EXPECT_EQ(plain["segments"].size(), 5u) << body;
    }
}

TEST_F(ToothRoutes, AClickOnACrownGivesThatTooth) {
    load(Variant::both_jaws);
    const Jaw& j = jaw(Variant::both_jaws);
    for (int fdi : {36, 21}) {
        const Json& t = *truth_tooth(j, fdi);
        // A point 1 mm into the crown from its tip.
        const double into = fdi / 10 <= 2 ? 1.0 : -1.0;
        const Json top = t["crown_top"];
        const std::string body = R"({"fdi": )" + std::to_string(fdi) + R"(, "p": [)" + top[0].dump() + ", " +
                                 top[1].dump() + ", " + std::to_string(top[2].get<double>() + into) + "]}";
        const auto [status, answer] = post("/segment/tooth", body);
        ASSERT_EQ(status, 200) << answer.dump();
        const auto teeth = teeth_of(answer);
        ASSERT_TRUE(teeth.count(fdi));
        EXPECT_EQ(teeth.at(fdi)["id"], answer["id"]);
        const double pz = top[2].get<double>();
        const std::array<Point3, 2> box{Point3{-1e9, -1e9, fdi / 10 <= 2 ? pz - 9 : pz - 28},
                                        Point3{1e9, 1e9, fdi / 10 <= 2 ? pz + 28 : pz + 9}};
        EXPECT_GE(dice(j, answer["id"], fdi, box), 0.85) << "tooth " << fdi;
    }
}

TEST_F(ToothRoutes, RefusalsInTheRoutesWords) {
    load(Variant::both_jaws);
    struct Case {
        std::string path, body;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {"/segment/tooth", R"({"fdi": 19, "p": [40, 20, 40]})", 400, "Choose a tooth in the chart first."},
        {"/segment/tooth", R"({"fdi": 10, "p": [40, 20, 40]})", 400, "Choose a tooth in the chart first."},
        {"/segment/tooth", R"({"fdi": 90, "p": [40, 20, 40]})", 400, "Choose a tooth in the chart first."},
        {"/segment/tooth", R"({"fdi": 0, "p": [40, 20, 40]})", 400, "Choose a tooth in the chart first."},
        {"/segment/tooth", R"({"fdi": -11, "p": [40, 20, 40]})", 400, "Choose a tooth in the chart first."},
        {"/segment/tooth", R"({"fdi": 46, "p": [40, 20]})", 400, "The click must be given as three finite numbers: x, y and z."},
        {"/segment/tooth", R"({"fdi": 46, "p": [40, 20, 40, 1]})", 400, "The click must be given as three finite numbers: x, y and z."},
        {"/segment/tooth", R"({"fdi": 46, "p": []})", 400, "The click must be given as three finite numbers: x, y and z."},
        {"/segment/tooth", R"({"fdi": 46, "p": [1.0, 1.0, 1.0]})", 422, "No tooth found there: click on the crown of the tooth."},
    };
    for (const Case& c : cases) {
        const auto [status, answer] = post(c.path, c.body);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(answer["detail"], c.detail) << c.body;
    }
    const auto [listed, list] = post("/segment/plan", R"({"teeth": []})");
    EXPECT_EQ(list["segments"], Json::array()) << "no refusal changed the store";

    sessions::session()->set_volume(nullptr);
    for (const auto& [path, body] : {std::pair{"/segment/tooth", R"({"fdi": 46, "p": [1, 2, 3]})"},
                                     std::pair{"/segment/all-teeth", "{}"}, std::pair{"/segment/plan", R"({"teeth": [46]})"}}) {
        const auto [status, answer] = post(path, body);
        EXPECT_EQ(status, 400) << path;
        EXPECT_EQ(answer["detail"], "Load a volume first.") << path;
    }
}

// A result belongs to the CT it was computed from. When another CT is loaded into the case while an
// automatic route computes, and painted on, the route is refused and the new CT keeps its segments
// and its undo history.
TEST_F(ToothRoutes, AResultOfACtReplacedMeanwhileIsRefusedAndTheNewCtKeepsItsSegments) {
    phantom::Params p;  // 0.4 mm, the default field of view, one tooth missing
    p.seed = 7;
    const phantom::Phantom ct = phantom::generate(p);
    auto first = std::make_shared<sessions::Volume>(
        qv::testing::loaded_volume(ct.voxels, ct.spacing, qv::testing::rounded_block_means(ct.voxels), -1000, 3000));
    first->file = "reload-first.npy";
    const Json* tooth = nullptr;
    for (const auto& t : ct.truth["teeth"])
        if (t["fdi"] == 44) tooth = &t;
    ASSERT_TRUE(tooth);
    const Json top = (*tooth)["crown_top"];
    const std::string click = R"({"fdi": 44, "p": [)" + top[0].dump() + ", " + top[1].dump() + ", " +
                              std::to_string(top[2].get<double>() - 1.0) + "]}";
    const std::pair<const char*, std::string> routes[] = {
        {"/segment/all-teeth", "{}"},
        {"/segment/plan", R"({"teeth": [45]})"},
        {"/segment/tooth", click},
        {"/segment/bone", R"({"kind": "mandible"})"},
        {"/segment/bone", R"({"kind": "custom", "level": 40})"},
    };
    int n = 0;
    for (const auto& [path, body] : routes) {
        sessions::session()->set_volume(first);
        with_store(first.get(), [](Store& s) { s = Store{}; });
        // The CT loaded meanwhile: another grid and voxel size, a stroke painted on it.
        auto second = std::make_shared<sessions::Volume>(qv::testing::filled_volume(48, 60, 56, {0.3, 0.35, 0.3}, 40));
        second->file = "reload-second-" + std::to_string(++n) + ".npy";
        std::string painted;
        int taken = 0;
        set_ct_taken_hook([&, second] {
            if (taken++) return;
            sessions::session()->set_volume(second);
            painted = with_store(second.get(), [&](Store& s) {
                brush(s, second.get(), BrushStroke{std::nullopt, {{8, 10, 7}}, 2.0, false});
                return s.segs.at(0).version;
            });
        });
        const auto [status, answer] = post(path, body);
        set_ct_taken_hook(nullptr);
        EXPECT_EQ(taken, 1) << path;
        EXPECT_EQ(status, 409) << path << " " << body << ": " << answer.dump();
        EXPECT_EQ(answer, Json({{"detail", "The CT was changed while this was computed: run it again."}})) << path;
        auto r = serving.client().Get("/segment/list");
        ASSERT_TRUE(r);
        const Json list = Json::parse(r->body);
        ASSERT_EQ(list["segments"].size(), 1u) << path << " " << body << ": " << list.dump();
        EXPECT_EQ(list["segments"][0]["kind"], "drawn") << path;
        EXPECT_EQ(list["segments"][0]["version"], painted) << path;
        EXPECT_EQ(list["can_undo"], true) << path << ": the stroke can still be undone";
    }
}

TEST(ToothNumbers, ValidNumbersAndNeighbours) {
    for (int fdi : {11, 18, 48, 55, 85}) EXPECT_TRUE(valid_fdi(fdi)) << fdi;
    for (int fdi : {19, 10, 90, 0, 9, -11, 100}) EXPECT_FALSE(valid_fdi(fdi)) << fdi;
    struct Case {
        int fdi;
        std::vector<int> neighbours;
    };
    const Case cases[] = {{11, {11, 12, 21}}, {18, {18, 17}}, {36, {36, 37, 35}}, {41, {41, 42, 31}}, {51, {51, 52, 61}}};
    for (const Case& c : cases) EXPECT_EQ(neighbours(c.fdi), c.neighbours) << c.fdi;
}

}  // namespace
}  // namespace qv::segment
