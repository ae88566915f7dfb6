// The segment routes through the real server: the list's form, editing and undo, the brush's
// request rules, the hit test, the mask download and the overlay image.
#include <gtest/gtest.h>

#include "core/png.h"
#include "fixtures/app/module_routes.h"
#include "http/serve.h"
#include "http/server.h"
#include "segment_fixtures.h"

namespace qv::segment {
namespace {

using namespace testing;
using test::Serving;

// Checks the HTTP behaviour of the segment routes against a store that lives in the test's own
// process. The constructor puts a volume with a new file key in the session, so each test starts
// with an empty store whose ids begin at 1, and the literal ids in the requests depend on that.
// Tests seed the store by calling add() directly, then send requests through post() and get(),
// which check the status and return the parsed answer. Where the raw bytes or headers matter, the
// client is called directly.
class SegmentRoutes : public qv::testing::ModuleRoutes {
protected:
    SegmentRoutes() : ModuleRoutes(router()) {
        sessions::session()->set_volume(volume(next_file()));
    }
    // The counter is static because gtest builds a new fixture for each test. Keys run
    // "routes-1.npy", "routes-2.npy" and so on; a repeated key would let the segments of an
    // earlier test survive into the next one.
    static std::string next_file() {
        static int n = 0;
        return "routes-" + std::to_string(++n) + ".npy";
    }
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed
    // connection gives a null Json, while a wrong status is only recorded and the body is still
    // parsed, so the body must be JSON on refusals too.
    Json post(const std::string& path, const std::string& body, int status = 200) {
        auto r = serving.client().Post(path, body, "application/json");
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, status) << path << " " << body << ": " << r->body;
        return Json::parse(r->body);
    }
    Json get(const std::string& path, int status = 200) {
        auto r = serving.client().Get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, status) << path << ": " << r->body;
        return Json::parse(r->body);
    }
    Serving serving{app};
};

TEST_F(SegmentRoutes, TheListOfAFreshVolumeIsEmptyAndItsItemsHaveTheirKeysInOrder) {
    EXPECT_EQ(get("/segment/list"), Json::parse(R"({"segments": [], "can_undo": false})"));
    // Indices 2..11 are inclusive, ten voxels per axis: 1000 voxels of 0.027 mm3 make the 27.0 mm3
    // expected below.
    add("tooth", box(14, 14, 14, {2, 11, 2, 11, 2, 11}, {0.3, 0.3, 0.3}), 36);
    // The raw text is kept because parsing would hide whether the volume was written as 27.0 or
    // 27.
    auto r = serving.client().Get("/segment/list");
    ASSERT_TRUE(r);
    const Json j = Json::parse(r->body);
    const Json& item = j["segments"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    // This order is not alphabetical, so it holds only while the Json type keeps keys in the order
    // they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "fdi", "name", "color", "mm3", "version"}));
    EXPECT_EQ(item["fdi"], 36);
    EXPECT_NE(r->body.find(R"("mm3":27.0)"), std::string::npos) << r->body;
}

TEST_F(SegmentRoutes, UpdateTrimsAndCutsNamesAndStoresColoursInLowerCase) {
    add("mandible", box(6, 6, 6, {2, 3, 2, 3, 2, 3}));
    add("tooth", box(6, 6, 6, {2, 3, 2, 3, 2, 3}), 46);
    // Taken before any edit: the version must stay the same through every rename and recolouring,
    // accepted or refused.
    const std::string version = get("/segment/list")["segments"][0]["version"];
    struct Case {
        std::string body;
        int status;
        std::string name, color;  // of segment 1 afterwards
    };
    const std::string sixty_one(61, 'n');
    const std::string accented = "\xc3\xa9" + std::string(60, 'e');  // 61 characters, 62 bytes
    // The rows run in order on one segment, so each expects what the earlier ones left behind. A
    // blank name falls back to the kind's own name. Names are cut to 60 characters, not bytes: the
    // accented one keeps 61 bytes. In the row with "Jaw" and a bad colour the answer is 400 but
    // the new name stays.
    const Case cases[] = {
        {R"({"id": 1, "name": "  Lower jaw  "})", 200, "Lower jaw", "#D8BE8E"},
        {R"({"id": 1, "name": "   "})", 200, "Mandible", "#D8BE8E"},
        {R"({"id": 1, "name": ")" + sixty_one + R"("})", 200, std::string(60, 'n'), "#D8BE8E"},
        {R"({"id": 1, "name": ")" + accented + R"("})", 200, "\xc3\xa9" + std::string(59, 'e'), "#D8BE8E"},
        {R"({"id": 1, "color": " #A0B1C2 "})", 200, "\xc3\xa9" + std::string(59, 'e'), "#a0b1c2"},
        {R"({"id": 1, "name": "Jaw", "color": "#12345"})", 400, "Jaw", "#a0b1c2"},
        {R"({"id": 1, "color": "#1234567"})", 400, "Jaw", "#a0b1c2"},
        {R"({"id": 1, "color": "123456"})", 400, "Jaw", "#a0b1c2"},
        {R"({"id": 1, "color": "#12345g"})", 400, "Jaw", "#a0b1c2"},
        {R"({"id": 1})", 200, "Jaw", "#a0b1c2"},
        {R"({"id": 99, "name": "x"})", 404, "Jaw", "#a0b1c2"},
    };
    for (const Case& c : cases) {
        const Json j = post("/segment/update", c.body, c.status);
        if (c.status == 400) {
            EXPECT_EQ(j["detail"], "A colour is written #RRGGBB.");
        } else if (c.status == 404) {
            EXPECT_EQ(j["detail"], "That segment no longer exists.");
        }
        const Json list = get("/segment/list");
        EXPECT_EQ(list["segments"][0]["name"], c.name) << c.body;
        EXPECT_EQ(list["segments"][0]["color"], c.color) << c.body;
        EXPECT_EQ(list["segments"][0]["version"], version) << c.body;
    }
    // For a tooth the fallback name includes its number.
    post("/segment/update", R"({"id": 2, "name": ""})");
    EXPECT_EQ(get("/segment/list")["segments"][1]["name"], "Tooth 46");
}

TEST_F(SegmentRoutes, DeleteAndUndoBringTheSegmentBackWhole) {
    add("maxilla", box(6, 6, 6, {2, 3, 2, 3, 2, 3}));
    add("mandible", box(6, 6, 6, {2, 3, 2, 3, 2, 3}));
    const Json before = get("/segment/list");
    Json j = post("/segment/delete", R"({"id": 1})");
    EXPECT_EQ(j["segments"].size(), 1u);
    EXPECT_EQ(j["can_undo"], true);
    // Comparing the whole list also proves that id, version, name and colour come back unchanged.
    EXPECT_EQ(post("/segment/undo", "")["segments"], before["segments"]);
    EXPECT_EQ(post("/segment/delete", R"({"id": 7})", 404)["detail"], "That segment no longer exists.");

    // Twenty-one deletions: twenty come back, the first is gone for good.
    for (int i = 0; i < 21; ++i) {
        add("custom", box(6, 6, 6, {2, 3, 2, 3, 2, 3}));
        // A new record is appended, so the last one is the segment just added. The previous
        // "custom" is already deleted, so each round takes a new id, 3 to 23, instead of
        // replacing.
        const std::int64_t id = with_store([](Store& s) { return s.segs.back().id; });
        post("/segment/delete", R"({"id": )" + std::to_string(id) + "}");
    }
    // add() called directly records no undo step, so the history holds deletions only. The
    // twenty-first pushed out the oldest, that of id 3, which leaves the two jaws and twenty
    // restored segments: 22.
    for (int i = 0; i < 20; ++i) post("/segment/undo", "");
    EXPECT_EQ(post("/segment/undo", "", 400)["detail"], "Nothing to undo.");
    EXPECT_EQ(get("/segment/list")["segments"].size(), 22u);

    j = post("/segment/clear", "");
    EXPECT_EQ(j, Json::parse(R"({"segments": [], "can_undo": false})"));
    post("/segment/undo", "", 400);
    // Clearing empties the list and the history but not the id counter: the last id given was 23,
    // so the next is 24.
    EXPECT_EQ(add("custom", box(6, 6, 6, {2, 3, 2, 3, 2, 3})), 24);
}

TEST_F(SegmentRoutes, BrushReadsTheStrokeAsTriplesAndRefusesWhatItCannotRead) {
    struct Case {
        const char* body;
        int status;
        const char* detail;
    };
    // What counts is the total of numbers over all points: none is no stroke, and two or four do
    // not divide into triples. The volume is 40 voxels of 0.5 mm per axis, about 20 mm, so z = 500
    // lies far outside.
    const Case cases[] = {
        {R"({"points": []})", 400, "No stroke."},
        {R"({"points": [[], []]})", 400, "No stroke."},
        {R"({"points": [[1, 2]]})", 400, "Each stroke point needs three numbers: x, y and z."},
        {R"({"points": [[1, 2, 3, 4]]})", 400, "Each stroke point needs three numbers: x, y and z."},
        {R"({"points": [[1, NaN, 3]]})", 400, "The stroke points must be finite numbers."},
        {R"({"points": [[1, Infinity, 3]]})", 400, "The stroke points must be finite numbers."},
        {R"({"points": [[5, 5, 5]], "radius": NaN})", 400, "The brush radius must be a number."},
        {R"({"points": [[5, 5, 5]], "id": 3})", 404, "That segment no longer exists."},
        {R"({"points": [[5, 5, 500]]})", 400, "The stroke reaches outside the volume."},
    };
    for (const Case& c : cases) EXPECT_EQ(post("/segment/brush", c.body, c.status)["detail"], c.detail) << c.body;
    EXPECT_EQ(get("/segment/list")["segments"].size(), 0u);

    // Numbers of unequal points read as consecutive triples: (5, 5, 5) and (6, 5, 5).
    Json j = post("/segment/brush", R"({"points": [[5, 5], [5, 6, 5], [5]], "radius": 0.5})");
    // Id 1 shows that none of the refused strokes used up an id.
    EXPECT_EQ(j["id"], 1);
    // A radius of one voxel takes the centre and its six face neighbours. The centres are two
    // voxels apart, so only the voxel at x = 5.5 is in both: 7 + 7 - 1 = 13.
    EXPECT_EQ(j["changed"], 13);  // at 0.5 mm voxels each ball holds 7 voxels; the two share one
    EXPECT_EQ(j["segments"][0]["name"], "Drawn 1");
    EXPECT_EQ(j["segments"][0]["color"], "#7FD8A6");
    EXPECT_EQ(j["can_undo"], true);
    // Erasing without an id where nothing is drawn is no error: the answer is 200 with a null id
    // and no changes.
    j = post("/segment/brush", R"({"points": [[20, 20, 20]], "erase": true})");
    EXPECT_TRUE(j["id"].is_null());
    EXPECT_EQ(j["changed"], 0);
}

TEST_F(SegmentRoutes, HitTestPicksTeethFirstThenTheStoreOrder) {
    // Stored first and filling the whole grid, the mandible would win every hit if store order
    // alone decided. The ids are 1 for it, then 2 and 3 for the teeth, which overlap at 15..20.
    add("mandible", box(30, 30, 30, {0, 29, 0, 29, 0, 29}));
    add("tooth", box(30, 30, 30, {10, 20, 10, 20, 10, 20}), 36);
    add("tooth", box(30, 30, 30, {15, 25, 15, 25, 15, 25}), 37);
    struct Case {
        const char* query;
        Json id;
    };
    const Case cases[] = {
        {"x=17&y=17&z=17", 2},  // inside both teeth and the mandible: the tooth stored first
        {"x=23&y=23&z=23", 3},
        {"x=2&y=2&z=2", 1},
        {"x=29&y=29&z=29", 1},
        {"x=29.5&y=0&z=0", nullptr},  // 29.5 rounds to the even 30: outside the box
        {"x=-0.5&y=0&z=0", 1},        // -0.5 rounds to 0
        {"x=-0.6&y=0&z=0", nullptr},
        {"x=100&y=0&z=0", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(get(std::string("/segment/at?") + c.query)["id"], c.id) << c.query;
    EXPECT_EQ(get("/segment/at?x=17&y=17&z=17")["name"], "Tooth 36");
    // A point outside everything answers 200 with a null id, but one that is not finite is
    // refused.
    EXPECT_EQ(get("/segment/at?x=nan&y=0&z=0", 400)["detail"], "The point must be given as finite numbers.");
}

TEST_F(SegmentRoutes, MaskDownloadSendsZeroOr255WithItsGridInTheHeaders) {
    PlacedMask m = box(24, 34, 44, {2, 21, 2, 31, 2, 41}, {0.3, 0.3, 0.3}, {-1.25, 2, 3});
    // A hole well inside the box, to show that clear voxels within the segment are sent as 0.
    m.array(10, 10, 10) = 0;
    add("custom", m);  // the box with its margin of 2 is the whole array
    auto r = serving.client().Get("/segment/mask/1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
    // The headers give x, y, z, while the array's shape is z, y, x.
    EXPECT_EQ(r->get_header_value("X-Dims"), "44,34,24");
    EXPECT_EQ(r->get_header_value("X-Spacing"), "0.300000,0.300000,0.300000");
    EXPECT_EQ(r->get_header_value("X-Origin"), "-1.250000,2.000000,3.000000");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    ASSERT_EQ(r->body.size(), 44u * 34u * 24u);
    EXPECT_EQ(std::uint8_t(r->body[0]), 0);
    // Bytes run with x fastest, so voxel (z, y, x) is at (z * 34 + y) * 44 + x; the first set
    // voxel (2, 2, 2) is byte 3082. The cast is needed because a signed char would read 255 as -1.
    EXPECT_EQ(std::uint8_t(r->body[(2 * 34 + 2) * 44 + 2]), 255);
    EXPECT_EQ(std::uint8_t(r->body[(10 * 34 + 10) * 44 + 10]), 0);
    std::size_t set = 0;
    for (char c : r->body) set += std::uint8_t(c) == 255;
    EXPECT_EQ(set, 40u * 30u * 20u - 1);

    post("/segment/delete", R"({"id": 1})");
    EXPECT_EQ(get("/segment/mask/1", 404)["detail"], "That segment no longer exists.");
}

TEST_F(SegmentRoutes, OverlayIsAnRgbaPngAndHidesTheIdsItNames) {
    // Six small cubes side by side along x; cube i starts at x = 6 (i - 1) + 1 mm.
    for (int i = 1; i <= 6; ++i) {
        const std::size_t x0 = std::size_t(6 * (i - 1) + 1);
        // The numbers 11 to 16 differ, so each add makes a new record with id i; a repeated number
        // would replace the earlier tooth.
        add("tooth", box(20, 20, 40, {5, 14, 5, 14, x0, x0 + 3}), 10 + i);
    }
    // With the centre at (20, 10, 10), 1 mm pixels and 40 x 20 of them, column c lies at x = c mm
    // and row r at y = r mm.
    const std::string plane = "/segment/overlay?ox=20&oy=10&oz=10&ux=1&uy=0&uz=0&vx=0&vy=1&vz=0&ph=1&pv=1&w=40&h=20";
    // The ids whose cube shows its left edge at row 10.
    auto shown = [&](const std::string& hide) {
        auto r = serving.client().Get(plane + "&hide=" + hide);
        EXPECT_TRUE(r && r->status == 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        std::size_t rows = 0, cols = 0;
        const std::string rgba = decode_png_rgba(r->body, rows, cols);
        EXPECT_EQ(rows, 20u);
        EXPECT_EQ(cols, 40u);
        std::vector<int> ids;
        // Reads the alpha byte, the fourth of each pixel. For cube 1 that is (10 * 40 + 1) * 4 + 3
        // = 1607.
        for (int i = 1; i <= 6; ++i)
            if (std::uint8_t(rgba[(10 * cols + std::size_t(6 * (i - 1) + 1)) * 4 + 3]) == 255) ids.push_back(i);
        return ids;
    };
    EXPECT_EQ(shown(""), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Pieces 3 and " 5" hide those two; "x", "-2" and the empty piece hide nothing.
    EXPECT_EQ(shown("3,%205,x,-2,"), (std::vector<int>{1, 2, 4, 6}));
    // With everything hidden the route still sends a full-size image, as shown() checks the
    // dimensions each time.
    EXPECT_EQ(shown("1,2,3,4,5,6"), (std::vector<int>{}));
    EXPECT_EQ(shown("99"), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(get("/segment/overlay?ox=inf&oy=0&oz=0&ux=1&uy=0&uz=0&vx=0&vy=1&vz=0&ph=1&pv=1&w=8&h=8", 400)["detail"],
              "The plane must be given as finite numbers.");
}

}  // namespace
}  // namespace qv::segment
