// The guide's routes through the real server: the byte volume of a build, the refusals that leave
// the last guide in place, clearing, the overlay of the case's last guide and saving the mesh.
#include <gtest/gtest.h>

#include <cmath>

#include "core/files.h"
#include "core/png.h"
#include "dicom_engine/sessions/sessions.h"
#include "guide_fixtures.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::guide {
namespace {

using namespace testing;
using test::Serving;

// The colour a guide pixel has in an overlay, with full alpha. Png::painted accepts this exact
// value or four zero bytes and nothing between, so a half-transparent edge or a shifted colour
// fails the test that counts.
constexpr std::array<std::uint8_t, 4> BLUE{196, 201, 255, 255};

// Reads a comma-separated header such as "0.1,-0.2,3" into doubles. The loop runs while at <=
// size, so an empty text or one ending in a comma still hands an empty piece to std::stod, which
// throws: a missing header ends the test with an error rather than giving a short list.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        out.push_back(std::stod(text.substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

// A decoded overlay: rows * cols pixels, row after row, four bytes each. A default one has no
// pixels, so painted() gives 0 for it.
struct Png {
    std::size_t rows = 0, cols = 0;
    std::string rgba;
    // Does no bounds check, so r and c must lie inside the image. In an image 7 columns wide,
    // pixel (1, 2) starts at byte (1 * 7 + 2) * 4 = 36. The cast to unsigned bytes keeps 201 from
    // being read as a negative char.
    std::array<std::uint8_t, 4> at(std::size_t r, std::size_t c) const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(rgba.data()) + (r * cols + c) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    // Counts the blue pixels and checks the others on the way: a pixel that is neither BLUE nor
    // fully zero is reported with its place. The count goes on after such a failure.
    std::size_t painted() const {
        std::size_t n = 0;
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
                const auto p = at(r, c);
                if (p == BLUE) ++n;
                else EXPECT_EQ(p, (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << "pixel " << r << ", " << c;
            }
        return n;
    }
};

// Puts the guide's router behind a middleware that picks the case, as the tests reach it with and
// without a "/c/<id>" prefix. The two scans are written once per test into the fixture's own
// folder.
class GuideRoutes : public ::testing::Test {
protected:
    GuideRoutes() : app("Quorvane", "0.1.10") {
        // "/c/A/guide/build" becomes case "A" and the path "/guide/build", the form the router
        // knows; a path without the prefix runs in the default case. The scope is a local of this
        // lambda, so it lives until next() has returned, and the handler runs inside it.
        app.add_middleware([](http::Request& request, const http::App::Next& next) {
            auto split = sessions::split_case_prefix(request.path);
            sessions::CaseScope scope(split ? split->first : sessions::DEFAULT_CASE);
            if (split) request.path = split->second;
            return next(request);
        });
        app.include(router());
        write_bytes(plate, stl_bytes(flat_plate()));
        write_bytes(arch, stl_bytes(arch_of_bumps()));
    }
    ~GuideRoutes() override {
        // Sessions are looked up by id and are not members of the fixture, so the guide of each
        // case used here is dropped by hand. Otherwise a test that expects an empty overlay could
        // meet the guide of an earlier one.
        for (const char* id : {"default", "A", "B"}) sessions::session(id)->set_guide(nullptr);
    }
    httplib::Result build_in(Serving& s, const Json& body, const std::string& prefix = "") {
        // "NaN" stands for the bare word Python's JSON reader takes, which a Json value cannot hold.
        std::string text = body.dump();
        // Replaces the five characters of the quoted text by the three of the bare word, so
        // ["NaN",0,-1] is sent as [NaN,0,-1]. Each search starts again at the front and still
        // ends, because the replacement holds no quotes.
        for (std::size_t at; (at = text.find("\"NaN\"")) != std::string::npos;) text.replace(at, 5, "NaN");
        return s.client().Post(prefix + "/guide/build", text, "application/json");
    }
    // An axial plane at height z through (0, 0): 1 mm pixels, 60 x 60.
    Png overlay(Serving& s, const std::string& query, const std::string& prefix = "") {
        // The checks here are EXPECT, since a fatal ASSERT cannot be used in a function that
        // returns a value. Without an answer the result is an empty image, after the failure has
        // been recorded.
        auto r = s.client().Get(prefix + "/guide/overlay?" + query);
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        Png png;
        // The decoder fills rows and cols through its reference parameters, so the size comes from
        // the PNG itself and not from the query.
        png.rgba = decode_png_rgba(r->body, png.rows, png.cols);
        return png;
    }
    // Columns run along +x and rows along +y, with o at (0, 0, z). With the default 60 x 60 pixels
    // of 1 mm, o falls on pixel (30, 30), so the point (x, y) is found at row 30 + y, column 30 +
    // x.
    static std::string axial(double z, int w = 60, int h = 60) {
        return "ox=0&oy=0&oz=" + std::to_string(z) + "&ux=1&uy=0&uz=0&vx=0&vy=1&vz=0&ph=1&pv=1&w=" +
               std::to_string(w) + "&h=" + std::to_string(h);
    }
    // Must stay before plate and arch: members are initialised in the order of declaration, and
    // both paths are made from the folder.
    Folder folder;
    std::string plate = folder.path("plate.stl"), arch = folder.path("arch.stl");
    http::App app;
};

TEST_F(GuideRoutes, BuildAnswersTheGuideByteVolume) {
    Serving s(app);
    // One flat scan with a single implant and a path straight down, and one arch with four
    // implants and a tilted path, so the axes are also checked where they are not those of the
    // scan.
    struct Case {
        std::string scan;
        std::vector<std::array<double, 2>> sites;
        std::vector<double> path;
    };
    const std::vector<Case> cases = {
        {plate, {{0, 0}}, {0, 0, -1}},
        {arch, {arch_point(205), arch_point(250), arch_point(290), arch_point(335)}, {0.1, -0.2, -1}},
    };
    for (const auto& c : cases) {
        Json body = request(c.scan, c.sites);
        body["path"] = c.path;
        auto r = build_in(s, body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        const auto dims = numbers(r->get_header_value("X-Dims"));
        ASSERT_EQ(dims.size(), 3u);
        // One byte per voxel: the product of the three dimensions is the length of the body.
        EXPECT_EQ(dims[0] * dims[1] * dims[2], static_cast<double>(r->body.size()));
        EXPECT_EQ(r->get_header_value("X-Spacing"), "0.200000");
        const double h = 0.2;
        // The body holds plain chars, so 255 is cast to char before the search. Where char is
        // signed, the byte is read as -1 and a comparison with the int 255 would match nothing.
        const auto full = static_cast<double>(std::count(r->body.begin(), r->body.end(), static_cast<char>(255)));
        // Full and empty voxels together make up the body, so no value other than 0 and 255
        // occurs.
        EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\0') + full, static_cast<double>(r->body.size()));
        // Keeps the sums above from passing on a volume that is all zeros.
        EXPECT_GT(full, 1000);
        char volume[64];
        // A voxel of 0.2 mm holds 0.008 cubic mm, so 125000 full voxels would read "1000.0". The
        // header is compared as text, hence the same single decimal here.
        std::snprintf(volume, sizeof volume, "%.1f", full * h * h * h);
        EXPECT_EQ(r->get_header_value("X-Volume"), volume);
        const auto axes = numbers(r->get_header_value("X-Axes"));
        ASSERT_EQ(axes.size(), 9u);
        // The nine numbers are three vectors in the order u, v, w.
        const Vec3 u{axes[0], axes[1], axes[2]}, v{axes[3], axes[4], axes[5]}, w{axes[6], axes[7], axes[8]};
        auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        for (const Vec3* e : {&u, &v, &w}) EXPECT_NEAR(dot(*e, *e), 1.0, 1e-5);
        EXPECT_NEAR(dot(u, v), 0.0, 1e-5);
        EXPECT_NEAR(dot(v, w), 0.0, 1e-5);
        // The x and z components of u x v are compared with those of w. A left-handed set would
        // give the opposite signs.
        EXPECT_NEAR(u[1] * v[2] - u[2] * v[1], w[0], 1e-5) << "right-handed";
        EXPECT_NEAR(u[0] * v[1] - u[1] * v[0], w[2], 1e-5) << "right-handed";
        // A negative product means an angle of more than 90 degrees: for the path (0, 0, -1), w
        // must have a positive z.
        EXPECT_LT(dot(w, {c.path[0], c.path[1], c.path[2]}), 0.0) << "w against the path";
        EXPECT_EQ(numbers(r->get_header_value("X-Origin")).size(), 3u);
    }
}

TEST_F(GuideRoutes, EveryRefusalLeavesTheLastGuide) {
    Serving s(app);
    ASSERT_EQ(build_in(s, request(plate, {{0, 0}}))->status, 200);
    // The number of blue pixels at z = 1.5 serves as the mark of the kept guide. After each
    // refusal it is taken again; a lost guide would give 0.
    const std::size_t before = overlay(s, axial(1.5)).painted();
    ASSERT_GT(before, 500u);

    const std::string sleeve = ": enter its sleeve size (Implant panel, Custom sleeve).";
    struct Case {
        const char* what;
        // Edits a request that is valid as it stands, so the answer belongs to the one thing that
        // was changed.
        std::function<void(Json&)> change;
        int status;
        std::string detail;
    };
    // Two rows pin limits rather than absent values: a path of length 1e-7 is not zero and still
    // counts as not set, and a thickness of 0.3 mm falls just under the lower bound of 0.5. The
    // capturing lambdas need the test's folder.
    const std::vector<Case> cases = {
        {"no implants", [](Json& b) { b["implants"] = Json::array(); }, 400, "No implant is included in the guide."},
        {"sleeve", [](Json& b) { b["implants"][0]["sleeve"]["height"] = 0; }, 400, "Implant 36" + sleeve},
        {"path", [](Json& b) { b["path"] = {0, 0, 1e-7}; }, 400, "The path of insertion is not set."},
        {"suffix", [&](Json& b) { b["scan"] = folder.path("scan.xyz"); }, 400, "Use an STL, PLY or OBJ file."},
        {"thickness", [](Json& b) { b["thickness"] = 0.3; }, 400, "Thickness 0.5-10 mm, guide offset 0-2 mm."},
        {"outline", [](Json& b) { b["outline"] = {{0, 0, 0}, {5, 0, 0}}; }, 400, "Draw at least three points around the guide."},
        {"beside", [](Json& b) { b["outline"] = {{100, 100, 0}, {110, 100, 0}, {110, 110, 0}}; }, 422,
         "The outline does not cover the scan."},
        {"few points", [&](Json& b) {
             // Three vertices without a face make a file that can be read, so the refusal is a 422
             // about the scan's reach and not the 400 of an unreadable file.
             write_bytes(folder.path("few.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
             b["scan"] = folder.path("few.obj");
         }, 422, "The scan does not reach the guide's outline."},
        {"no guide", [&](Json& b) {
             // Two flat sheets leave a strip from x = -2.5 to 2.5 without surface. The outline
             // below is at most 1.2 mm wide and lies wholly in that strip: inside the overall
             // extent of the scan, yet with nothing under it.
             auto tris = height_field(-20, -2.5, -20, 20, 0.25, [](double, double) { return 0.0; });
             auto right = height_field(2.5, 20, -20, 20, 0.25, [](double, double) { return 0.0; });
             tris.insert(tris.end(), right.begin(), right.end());
             write_bytes(folder.path("gap.stl"), stl_bytes(tris));
             // Replaces the whole body, so the outline has to be set after it. The implant stands
             // at (300, 300), far from both sheets.
             b = request(folder.path("gap.stl"), {{300, 300}});
             b["outline"] = {{-0.6, -0.5, 0}, {0.6, -0.5, 0}, {0, 0.6, 0}};
         }, 422, "No guide could be made: check the outline and the path."},
        {"unreadable scan", [&](Json& b) {
             // The header goes straight from the element line to the points and is never closed,
             // which is what the expected sentence names.
             write_bytes(folder.path("open.ply"), "ply\nformat ascii 1.0\nelement vertex 3\n0 0 0\n1 0 0\n0 1 0\n");
             b["scan"] = folder.path("open.ply");
         }, 400, "This scan file cannot be read: no end_header in the PLY file."},
        {"no scan file", [&](Json& b) { b["scan"] = folder.path("absent.stl"); }, 400,
         "This scan file cannot be read: there is no file at this path."},
        {"NaN thickness", [](Json& b) { b["thickness"] = "NaN"; }, 400, "Thickness 0.5-10 mm, guide offset 0-2 mm."},
        {"NaN path", [](Json& b) { b["path"] = {"NaN", 0, -1}; }, 400, "The path of insertion must hold finite numbers."},
    };
    for (const auto& c : cases) {
        // A fresh body for each case, so one change cannot carry over into the next.
        Json body = request(plate, {{0, 0}});
        c.change(body);
        auto r = build_in(s, body);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        // Compares the whole answer, so a further key beside "detail" would fail too.
        EXPECT_EQ(Json::parse(r->body), Json({{"detail", c.detail}})) << c.what;
        EXPECT_EQ(overlay(s, axial(1.5)).painted(), before) << c.what << " changed the last guide";
    }
}

TEST_F(GuideRoutes, BuildRecordNamesEveryBadFieldByItsPlace) {
    Serving s(app);
    ASSERT_EQ(build_in(s, request(plate, {{0, 0}}))->status, 200);
    const std::size_t before = overlay(s, axial(1.5)).painted();
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        // A loc mixes texts and numbers: {"body", "implants", 1, "e3"} names field e3 of the
        // second implant, counted from 0.
        std::vector<std::pair<std::string, Json>> errors;  // type and loc, in order
    };
    const std::vector<Case> cases = {
        {"no scan", [](Json& b) { b.erase("scan"); }, {{"missing", {"body", "scan"}}}},
        {"sleeve without inner", [](Json& b) { b["implants"][0]["sleeve"].erase("inner"); },
         {{"missing", {"body", "implants", 0, "sleeve", "inner"}}}},
        {"second implant", [](Json& b) {
             // The first implant stays valid, so the index 1 in both places shows that the
             // position is reported and not merely the first entry.
             b["implants"][1]["e3"] = "up";
             b["implants"][1]["sleeve"]["offset"] = "high";
         }, {{"list_type", {"body", "implants", 1, "e3"}}, {"float_parsing", {"body", "implants", 1, "sleeve", "offset"}}}},
        {"thickness and offset", [](Json& b) {
             // A text that is no number and a null are told apart: "thick" gives float_parsing,
             // null gives float_type. Both errors come back in one answer.
             b["thickness"] = "thick";
             b["offset"] = nullptr;
         }, {{"float_parsing", {"body", "thickness"}}, {"float_type", {"body", "offset"}}}},
        {"outline of texts", [](Json& b) { b["outline"] = {"a"}; }, {{"list_type", {"body", "outline", 0}}}},
    };
    for (const auto& c : cases) {
        // Two sites, because one case edits implants[1].
        Json body = request(plate, {{0, 0}, {5, 0}});
        c.change(body);
        auto r = build_in(s, body);
        ASSERT_TRUE(r) << c.what;
        ASSERT_EQ(r->status, 422) << c.what << ": " << r->body;
        const Json detail = Json::parse(r->body)["detail"];
        // Fatal on purpose: the loop below indexes detail by the expected count.
        ASSERT_EQ(detail.size(), c.errors.size()) << c.what << ": " << r->body;
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            EXPECT_EQ(detail[i]["type"], c.errors[i].first) << c.what << ": " << r->body;
            EXPECT_EQ(detail[i]["loc"], c.errors[i].second) << c.what;
        }
        EXPECT_EQ(overlay(s, axial(1.5)).painted(), before) << c.what << " changed the last guide";
    }
    // Absent optional fields take their defaults: no pose, the automatic outline, 3 mm thick, no gap.
    Json plain = request(plate, {{0, 0}});
    Json spelled = plain;
    spelled.update({{"matrix", nullptr}, {"outline", Json::array()}, {"thickness", 3.0}, {"offset", 0.0}});
    // The same request twice, once with the optional fields left out and once with their defaults
    // written out.
    auto a = build_in(s, plain), b = build_in(s, spelled);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->status, 200) << a->body;
    // Equal bytes alone would not show that both volumes lie at the same place, so the origin is
    // compared as well.
    EXPECT_EQ(a->body, b->body);
    EXPECT_EQ(a->get_header_value("X-Origin"), b->get_header_value("X-Origin"));
}

TEST_F(GuideRoutes, ClearForgetsAndEachCaseHasItsOwnGuide) {
    Serving s(app);
    auto cleared = s.client().Post("/guide/clear", "", "application/json");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(Json::parse(cleared->body), Json({{"ok", true}})) << "clear before any build";

    // Built under the prefix of case A; the next three overlays ask A, B and the default case for
    // the same plane.
    ASSERT_EQ(build_in(s, request(plate, {{0, 0}}), "/c/A")->status, 200);
    EXPECT_GT(overlay(s, axial(1.5), "/c/A").painted(), 500u);
    EXPECT_EQ(overlay(s, axial(1.5), "/c/B").painted(), 0u) << "case B never built";
    EXPECT_EQ(overlay(s, axial(1.5)).painted(), 0u) << "the default case never built";

    ASSERT_EQ(s.client().Post("/c/B/guide/clear", "", "application/json")->status, 200);
    EXPECT_GT(overlay(s, axial(1.5), "/c/A").painted(), 500u) << "clearing B leaves A";
    ASSERT_EQ(s.client().Post("/c/A/guide/clear", "", "application/json")->status, 200);
    // Without a guide the overlay is still an image of the requested size. Width 7 and height 5
    // differ so that swapped rows and columns would show.
    const Png after = overlay(s, axial(1.5, 7, 5), "/c/A");
    EXPECT_EQ(after.rows, 5u);
    EXPECT_EQ(after.cols, 7u);
    EXPECT_EQ(after.painted(), 0u);
}

TEST_F(GuideRoutes, OverlayOnAxialAndObliquePlanes) {
    Serving s(app);
    ASSERT_EQ(build_in(s, request(plate, {{0, 0}}))->status, 200);
    // Axial through the shell: the 22 mm disc round the implant, less the channel and seat; rows
    // along +v (y), columns along +u (x), o at pixel (30, 30).
    const Png mid = overlay(s, axial(1.5));
    // (5, 10) lies about 11.2 mm from the implant, clear of the channel and still in the disc.
    EXPECT_EQ(mid.at(30 + 10, 30 + 5), BLUE) << "shell at (5, 10)";
    EXPECT_EQ(mid.at(30, 30)[3], 0) << "channel at the implant";
    EXPECT_EQ(mid.at(30, 30 + 25)[3], 0) << "beyond the 22 mm disc";
    EXPECT_EQ(overlay(s, axial(30.0)).painted(), 0u) << "plane above the guide's box";
    // An oblique plane holding the implant axis: x across, z down the rows (v = -z, tilted 30
    // degrees about z toward y for the columns).
    const double c = std::cos(M_PI / 6), sn = std::sin(M_PI / 6);
    // u is (cos 30, sin 30, 0) and v points down. At 0.25 mm per pixel the 160 x 40 image covers
    // 40 x 10 mm, with o at row 20, column 80.
    const std::string oblique = "ox=0&oy=0&oz=2&ux=" + std::to_string(c) + "&uy=" + std::to_string(sn) +
                                "&uz=0&vx=0&vy=0&vz=-1&ph=0.25&pv=0.25&w=160&h=40";
    const Png side = overlay(s, oblique);
    // Row r lies at z = 2 - (r - 20) * 0.25, column q at (q - 80) * 0.25 mm along the plane's u.
    EXPECT_EQ(side.at(20, 80 + 40), BLUE) << "shell 10 mm beside the implant at z = 2";
    EXPECT_EQ(side.at(20, 80)[3], 0) << "channel on the axis";
    // Row 32 gives z = 2 - 12 * 0.25 = -1, at the same 10 mm beside the implant where row 20 was
    // blue.
    EXPECT_EQ(side.at(20 + 12, 80 + 40)[3], 0) << "plate level z = -1 is no guide";
    EXPECT_EQ(side.at(20 - 8, 80 + 13), BLUE) << "housing at z = 4, 3.25 mm from the axis";
    // Sizes are brought into range, never refused.
    const Png tall = overlay(s, axial(1.5, 0, 3000));
    EXPECT_EQ(tall.cols, 1u);
    EXPECT_EQ(tall.rows, 1600u);
}

TEST_F(GuideRoutes, SaveOverHttp) {
    Serving s(app);
    // The upper-case ending is deliberate: the check of the file type must accept it.
    const std::string path = folder.path("guide.STL");
    // A binary STL has 84 bytes before its triangles and 50 for each, so 134 bytes are one
    // triangle. The body is filled with 'x', also where the format keeps its count, so the answer
    // of 1 follows from the length.
    auto r = s.client().Post("/guide/save?path=" + httplib::detail::encode_query_param(path), std::string(134, 'x'),
                             "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(Json::parse(r->body), Json({{"path", path}, {"triangles", 1}}));
    EXPECT_EQ(read_file(path), std::string(134, 'x'));

    // The name now ends in ".STL.txt": only the last extension counts.
    auto refused = s.client().Post("/guide/save?path=" + httplib::detail::encode_query_param(path + ".txt"),
                                   std::string(134, 'x'), "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json::parse(refused->body), Json({{"detail", "Save the guide as an .stl file."}}));

    auto missing = s.client().Post("/guide/save", std::string(84, 'x'), "application/octet-stream");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 422) << "the path is required";

    // Another web page may not make this program write files.
    httplib::Headers foreign{{"Origin", "http://example.com"}};
    // Same kind of request as the accepted one, apart from the Origin header. The missing file
    // afterwards shows that the refusal came before the write.
    auto cross = s.client().Post("/guide/save?path=" + httplib::detail::encode_query_param(folder.path("evil.stl")),
                                 foreign, std::string(84, 'x'), "application/octet-stream");
    ASSERT_TRUE(cross);
    EXPECT_EQ(cross->status, 403);
    EXPECT_FALSE(fs::exists(folder.path("evil.stl")));
}

TEST(Overlay, PixelLayoutAndRoundingHalvesToEven) {
    // A guide of one row of voxels along u at 1 mm, origin 0: voxel i centred at u = i.
    Guide g;
    // The last index runs along u, so mask(0, 0, i) is voxel i of the row.
    g.mask = Array3<std::uint8_t>(1, 1, 8);
    g.h = 1.0;
    g.u = {1, 0, 0};
    g.v = {0, 1, 0};
    g.w = {0, 0, 1};
    g.mask(0, 0, 2) = 1;  // only voxel 2
    struct Case {
        double ox;
        std::int64_t w;
        double ph;
        std::vector<int> painted;  // columns
    };
    const std::vector<Case> cases = {
        // w = 4, ph = 0.5: columns at -1.0, -0.5, 0.0, +0.5 from o; at o = 2.5 they sample 1.5
        // (rounds to 2), 2.0, 2.5 (rounds to 2), 3.0.
        {2.5, 4, 0.5, {0, 1, 2}},
        // w = 5: -1.25, -0.75, -0.25, 0.25, 0.75 from o = 2: 0.75, 1.25, 1.75, 2.25, 2.75.
        {2.0, 5, 0.5, {2, 3}},
        // Halfway between voxels 2 and 3 (u = 2.5) goes to 2; between 1 and 2 (u = 1.5) to 2 as well.
        {2.5, 2, 1.0, {0, 1}},
    };
    for (const auto& c : cases) {
        // The values are o, u, v, the two pixel sizes, then width and height: one row of c.w
        // columns. Column i samples u = ox + (i - w / 2) * ph, where w / 2 keeps its half for odd
        // widths.
        OverlayPlane p{c.ox, 0, 0, 1, 0, 0, 0, 1, 0, c.ph, 1.0, c.w, 1};
        const auto image = overlay_image(&g, p);
        std::vector<int> got;
        for (std::size_t col = 0; col < image.cols; ++col)
            if (image(0, col)[3] == 255) got.push_back(static_cast<int>(col));
        EXPECT_EQ(got, c.painted) << "o " << c.ox << " w " << c.w;
    }
    // 1e300 fits no integer type, so turning it into a voxel index would be undefined behaviour.
    // The sample has to count as outside the mask.
    OverlayPlane far{1e300, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 3, 1};
    EXPECT_EQ(overlay_image(&g, far)(0, 0)[3], 0) << "a far sample point is outside";
}

}  // namespace
}  // namespace qv::guide
