// The insertion frame, the scan's points, the outline's region and the saving rules.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "core/files.h"
#include "guide_fixtures.h"
#include "http/http.h"

namespace qv::guide {
namespace {

using namespace testing;

// Tests the steps around the voxel build one by one, without building a guide: the frame made from
// the path, the points read from a scan, the region marked in the frame's plane, the bytes and
// headers of a finished guide, and the saving of its STL file. Refusals are checked by status and
// sentence, with ADD_FAILURE right after the call so that a missing exception is noticed. dot,
// cross and expect_near serve the checks on vectors, the last with a tolerance of 1e-12 per
// component. The outline tests pass the x and y axes as u and v, so their cell coordinates are
// plain x and y.
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

void expect_near(const Vec3& got, const Vec3& want, const std::string& what) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-12) << what << " component " << c;
}

TEST(Frame, TooShortPathsAreRefused) {
    // The length decides, not the single numbers: the third path is about 3.2e-7 long. The limit
    // itself, 1e-6, is accepted below.
    for (const auto& path : std::vector<std::vector<double>>{{0, 0, 0}, {0, 0, 1e-07}, {1e-7, -3e-7, 0}}) {
        try {
            frame(path);
            ADD_FAILURE() << "path " << path[2] << " accepted";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
            EXPECT_EQ(e.refusal.sentence, "The path of insertion is not set.");
        }
    }
    EXPECT_NO_THROW(frame({0, 0, 1e-06}));
}

TEST(Frame, KnownFrames) {
    struct Case {
        std::vector<double> path;
        Vec3 u, v, w;
    };
    // w is the path reversed and brought to length 1, so -1 and -5 along z give the same frame. In
    // the third case w lies along x, so y is the reference: u = (0, 1, 0) and v = w x u = (0, 0,
    // 1).
    const std::vector<Case> cases = {
        {{0, 0, -1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{0, 0, -5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        const Frame f = frame(c.path);
        expect_near(f.u, c.u, "u");
        expect_near(f.v, c.v, "v");
        expect_near(f.w, c.w, "w");
    }
}

TEST(Frame, ReferenceAxisSwitchesAtNinetyPercentAlongX) {
    // |w_x| exactly 0.9 (w = (0.9, 0, sqrt(0.19))) takes the y axis as reference, so u has no x... of
    // the reference's own; just below 0.9 the x axis is the reference and u lies in the x-z plane.
    const double z = std::sqrt(1 - 0.81);
    // z is chosen so that the vector already has length 1 and scaling it leaves x at the limit.
    const Frame at = frame({-0.9, 0, -z});
    EXPECT_NEAR(at.u[1], 1.0, 1e-12) << "reference (0, 1, 0) gives u = (0, 1, 0)";
    // The largest double below 0.9, the closest value that must fall on the other side of the
    // switch.
    const double x = std::nextafter(0.9, 0.0);
    const Frame below = frame({-x, 0, -std::sqrt(1 - x * x)});
    EXPECT_NEAR(below.u[1], 0.0, 1e-12) << "reference (1, 0, 0) keeps u in the x-z plane";
}

TEST(Frame, EveryFrameIsOrthonormalRightHandedAndAgainstThePath) {
    // A fixed seed, so a failing path comes back on the next run.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> d(-3, 3);
    for (int n = 0; n < 200; ++n) {
        const std::vector<double> path{d(gen), d(gen), d(gen)};
        const Frame f = frame(path);
        for (const Vec3* e : {&f.u, &f.v, &f.w}) EXPECT_NEAR(dot(*e, *e), 1.0, 1e-12);
        EXPECT_NEAR(dot(f.u, f.v), 0.0, 1e-12);
        EXPECT_NEAR(dot(f.u, f.w), 0.0, 1e-12);
        // This fixes the handedness, and it also makes v perpendicular to w, which therefore has
        // no check of its own.
        expect_near(cross(f.u, f.v), f.w, "u x v");
        // A negative product means that w points against the insertion, out of the mouth side of
        // the scan rather than into it.
        EXPECT_LT(dot(f.w, {path[0], path[1], path[2]}), 0.0);
    }
}

TEST(Frame, UnusableNumbersAreRefusedWithASentence) {
    // Two and four numbers are the wrong count; the last two paths have three, but one is not
    // finite. Their sentence differs from the one for a path that is too short.
    for (const auto& path : std::vector<std::vector<double>>{{0, 1}, {0, 0, 1, 0}, {NAN, 0, 1}, {0, INFINITY, 1}}) {
        try {
            frame(path);
            ADD_FAILURE() << "accepted";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
            EXPECT_TRUE(e.refusal.sentence.starts_with("The path of insertion must hold")) << e.refusal.sentence;
        }
    }
}

TEST(ScanPoints, VerticesThenCentroidsPosedByTheMatrix) {
    Folder folder;
    const std::string stl = folder.path("two.stl");
    // Two triangles over four distinct corners.
    write_bytes(stl, stl_bytes({{{{0, 0, 0}, {3, 0, 0}, {0, 3, 0}}}, {{{3, 0, 0}, {3, 3, 0}, {0, 3, 0}}}}));
    GuideRequest req;
    req.scan = stl;
    auto pts = scan_points(req);
    // STL stores three corners for each triangle, six here. The two shared ones are merged,
    // leaving four vertices, and each triangle adds its centroid.
    ASSERT_EQ(pts.size(), 4u + 2u);
    // The vertices take places 0 to 3, so the centroids start at 4: (0 + 3 + 0) / 3 = 1 in x and
    // the same in y.
    expect_near(pts[4], {1, 1, 0}, "first centroid");
    expect_near(pts[5], {2, 2, 0}, "second centroid");

    // No matrix, an empty one and the identity all mean that the scan stays where it is.
    for (auto matrix : std::vector<std::optional<std::vector<std::vector<double>>>>{
             std::nullopt, std::vector<std::vector<double>>{}, {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}}) {
        req.matrix = matrix;
        auto same = scan_points(req);
        for (std::size_t i = 0; i < pts.size(); ++i) expect_near(same[i], pts[i], "unposed point");
    }
    // The matrix is given row by row with the shift in the last column: (5, -2, 7).
    req.matrix = {{{1, 0, 0, 5}, {0, 1, 0, -2}, {0, 0, 1, 7}, {0, 0, 0, 1}}};
    auto moved = scan_points(req);
    for (std::size_t i = 0; i < pts.size(); ++i)
        expect_near(moved[i], {pts[i][0] + 5, pts[i][1] - 2, pts[i][2] + 7}, "translated point");

    // Three columns leave no place for the shift. The next matrix has a usable shape of three rows
    // by four, so there the NaN is the reason for the refusal.
    req.matrix = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    EXPECT_THROW(scan_points(req), Refused);
    req.matrix = {{{1, 0, 0, NAN}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    EXPECT_THROW(scan_points(req), Refused);
}

TEST(ScanPoints, APointCloudGivesItsPointsAlone) {
    Folder folder;
    const std::string obj = folder.path("cloud.obj");
    // Vertices without a face, so there is no triangle to add a centroid.
    write_bytes(obj, "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
    GuideRequest req;
    req.scan = obj;
    EXPECT_EQ(scan_points(req).size(), 3u);
}

// Cells of the frame plane, as the builder hands them over.
struct Cells {
    // Parallel arrays: cell i is (u[i], v[i]), and entry i of the mask answers for it.
    std::vector<double> u, v;
    void add(double a, double b) {
        u.push_back(a);
        v.push_back(b);
    }
};

std::vector<std::vector<double>> square(bool reversed) {
    std::vector<std::vector<double>> pts{{0, 0, 1}, {10, 0, 2}, {10, 10, 3}, {0, 10, 4}};
    if (reversed) std::reverse(pts.begin(), pts.end());
    return pts;
}

TEST(Outline, DrawnSquareMarksItsLowerAndLeftSides) {
    struct Case {
        double u, v;
        bool inside;
    };
    // Of the four corners only (0, 0) is inside. With such a half-open rule, two outlines that
    // share a side do not both claim the cells on it.
    const std::vector<Case> cases = {{5, 5, true},   {15, 5, false}, {0, 5, true},  {10, 5, false}, {5, 0, true},
                                     {5, 10, false}, {0, 0, true},   {10, 0, false}, {10, 10, false}, {0, 10, false}};
    Cells cells;
    for (const auto& c : cases) cells.add(c.u, c.v);
    // The direction in which the user draws must not matter, not even for cells exactly on a side.
    for (bool reversed : {false, true}) {
        GuideRequest req;
        req.outline = square(reversed);  // the z of each point differs: the outline is seen along w
        const auto in = outline_mask(cells.u, cells.v, req, {1, 0, 0}, {0, 1, 0});
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(in[i] != 0, cases[i].inside) << "cell (" << cases[i].u << ", " << cases[i].v << ")"
                                                   << (reversed ? " reversed" : "");
    }
}

TEST(Outline, OneOrTwoPointsAreRefusedAnEmptyOutlineNever) {
    Cells cells;
    cells.add(0, 0);
    GuideRequest req;
    for (std::size_t n : {1, 2}) {
        req.outline.assign(n, {0, 0, 0});
        try {
            outline_mask(cells.u, cells.v, req, {1, 0, 0}, {0, 1, 0});
            ADD_FAILURE() << n << " points accepted";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
            EXPECT_EQ(e.refusal.sentence, "Draw at least three points around the guide.");
        }
    }
    req.outline.clear();
    // An empty outline asks for the automatic region. There are no implants here, so it covers
    // nothing, but the mask still has its one entry.
    EXPECT_EQ(outline_mask(cells.u, cells.v, req, {1, 0, 0}, {0, 1, 0}), std::vector<std::uint8_t>{0});
}

TEST(Outline, SelfCrossingOutlineIsEvenOdd) {
    // A pentagram: its centre is wound round twice and lies outside, its points inside.
    std::vector<std::array<double, 2>> star;
    for (int k = 0; k < 5; ++k) {
        // Steps of 144 degrees from the top visit every second corner of a pentagon, which makes
        // the sides cross.
        const double a = M_PI / 2 + k * 4 * M_PI / 5;
        star.push_back({10 * std::cos(a), 10 * std::sin(a)});
    }
    // The inner pentagon reaches about 3.8 from the centre, so (0, 8) lies in the top point alone.
    // A rule that counts nonzero winding as inside would mark the centre too.
    const std::vector<double> px{0.0, 0.0}, py{0.0, 8.0};
    const auto in = inside_polygon(px, py, star);
    EXPECT_EQ(in[0], 0) << "centre";
    EXPECT_EQ(in[1], 1) << "top point";
}

// Seen along w, the height of 3.0 drops out and the platform falls on the cell coordinates (u, v).
GuideImplant implant_at(double u, double v) { return {"11", {u, v, 3.0}, {0, 0, 1}, {2, 4, 5, 0}}; }

TEST(Outline, AutomaticDiscsAndBands) {
    struct Case {
        std::vector<double> xs;  // implant platforms along u
        double u, v;             // a cell
        bool inside;
        const char* what;
    };
    // The band cells lie outside the discs: (22.5, 21.9) is 31.4 mm from both platforms and (15,
    // 21.9) is 26.5 mm from the nearest, so just a band can mark them. The first two cases show
    // that the disc includes its edge at 22 mm.
    const std::vector<Case> cases = {
        {{0}, 22.0, 0, true, "22.0 mm from a platform"},
        {{0}, 22.01, 0, false, "just beyond the disc"},
        {{0, 45.0}, 22.5, 21.9, true, "band of a pair 45.0 mm apart"},
        {{0, 45.1}, 22.55, 21.9, false, "no band at 45.1 mm"},
        {{0, 30, 60}, 15, 21.9, true, "band 1-2"},
        {{0, 30, 60}, 45, 21.9, true, "band 2-3"},
        {{0, 0}, 0, 22.5, false, "two implants at one place make no band"},
        {{}, 0, 0, false, "no implants"},
    };
    for (const auto& c : cases) {
        GuideRequest req;
        for (double x : c.xs) req.implants.push_back(implant_at(x, 0));
        const std::vector<double> gu{c.u}, gv{c.v};
        EXPECT_EQ(outline_mask(gu, gv, req, {1, 0, 0}, {0, 1, 0})[0] != 0, c.inside) << c.what;
    }
    // Three in a row 30 mm apart: no band 1-3 (60 mm); seen only where bands 1-2 and 2-3 do not
    // reach, which a straight row never leaves, so check the pair alone through its length.
    GuideRequest row;
    row.implants = {implant_at(0, 0), implant_at(60, 0)};
    // 30 mm from either platform, so 8 mm beyond both discs, and right on the line between them,
    // where a band would cover it.
    const std::vector<double> gu{30}, gv{0};
    EXPECT_EQ(outline_mask(gu, gv, row, {1, 0, 0}, {0, 1, 0})[0], 0) << "no band at 60 mm";
}

TEST(GuideBytes, HeadersInTheirOrderAndForm) {
    Guide g;
    g.mask = Array3<std::uint8_t>(2, 3, 4);  // N_w 2, N_v 3, N_u 4
    // The last and the first voxel, so that a mix-up of the axes or a shortened body shows in the
    // bytes.
    g.mask(1, 2, 3) = 1;
    g.mask(0, 0, 0) = 1;
    g.h = 0.2;
    const Frame f = frame({0, 0, -1});
    g.u = f.u;
    g.v = f.v;
    g.w = f.w;
    g.origin = {1.25, -2.5, 0.125};
    const auto headers = guide_headers(g);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"X-Dims", "4,3,2"},
        {"X-Spacing", "0.200000"},
        {"X-Origin", "1.250000,-2.500000,0.125000"},
        // w = -path keeps the path's zeros negated, and "%.6f" writes them as such.
        {"X-Axes", "1.000000,0.000000,0.000000,-0.000000,1.000000,0.000000,-0.000000,-0.000000,1.000000"},
        {"X-Volume", "0.0"},  // 2 voxels of 0.008 mm3
        {"Cache-Control", "no-store"},
    };
    EXPECT_EQ(headers, want);
    const std::string bytes = guide_bytes(g);
    ASSERT_EQ(bytes.size(), 24u);
    // A set voxel is 1 in the mask but 255 in the body.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 255);
    // Voxel (k, j, i) is at (k * N_v + j) * N_u + i, here 23, the last of the 24 bytes.
    EXPECT_EQ(static_cast<unsigned char>(bytes[(1 * 3 + 2) * 4 + 3]), 255) << "u fastest, then v, then w";
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\0'), 22);
    g.h = 1.0;
    // Voxel (0, 0, 0) is among these 20 already, and (1, 2, 3) at place 23 is still set: 21 voxels
    // of 1 mm3.
    for (std::size_t i = 0; i < 20; ++i) g.mask.data()[i] = 1;
    EXPECT_EQ(guide_headers(g)[4].second, "21.0");
}

TEST(SaveGuide, TheBinaryStlRule) {
    struct Case {
        std::size_t length;
        std::optional<std::uint64_t> triangles;
    };
    // A header of 80 bytes and a count of 4 make 84, and each triangle adds 50: 84 + 20 * 50 =
    // 1084. A length that does not fit gives no number at all.
    for (const auto& c : std::vector<Case>{{84, 0}, {83, std::nullopt}, {85, std::nullopt}, {134, 1}, {1084, 20}, {0, std::nullopt}})
        EXPECT_EQ(stl_triangles(c.length), c.triangles) << c.length << " bytes";
}

TEST(SaveGuide, NamesBodiesAndFolders) {
    Folder folder;
    struct Case {
        std::string name;
        std::size_t length;
        int status;  // 0: saved
        std::string detail;
    };
    // "guide.stl.txt" with 83 bytes breaks both rules and gets the sentence about the name, so the
    // name is checked first. The ending may be in capitals. A missing folder is reported, not
    // created.
    const std::vector<Case> cases = {
        {"guide.STL", 134, 0, ""},
        {"guide.stl", 84, 0, ""},
        {"guide.stl.txt", 134, 400, "Save the guide as an .stl file."},
        {"guide.stl.txt", 83, 400, "Save the guide as an .stl file."},
        {"short.stl", 83, 400, "The guide's file is incomplete."},
        {"long.stl", 85, 400, "The guide's file is incomplete."},
        {"missing/guide.stl", 84, 500, "Could not write the file: [Errno 2] No such file or directory: '" +
                                            folder.path("missing/guide.stl") + "'"},
    };
    for (const auto& c : cases) {
        const std::string path = folder.path(c.name);
        try {
            // The body is nothing but "x": saving goes by the length and does not read the
            // content.
            const auto n = save_guide(path, std::string(c.length, 'x'));
            // Reached after a successful save, so a case that expected a refusal fails here.
            EXPECT_EQ(c.status, 0) << c.name;
            EXPECT_EQ(n, (c.length - 84) / 50);
            EXPECT_EQ(read_file(path), std::string(c.length, 'x'));
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), c.status) << c.name;
            EXPECT_EQ(e.refusal.sentence, c.detail) << c.name;
            EXPECT_FALSE(fs::exists(path)) << c.name << ": nothing may be written";
        }
    }
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << "temporary left behind: " << entry.path();
}

// Each save writes through a fresh temporary name; one killed part way leaves it beside the target,
// and the next save of that target removes it, leaving names of another shape alone.
TEST(SaveGuide, TheNextSaveRemovesWhatKilledSavesLeft) {
    Folder folder;
    const std::string path = folder.path("guide.stl");
    // The shape that gets removed is the target's name, a dot, 12 lower-case hex digits and
    // ".part".
    const std::vector<std::string> left = {"guide.stl.0123456789ab.part", "guide.stl.fedcba987654.part"};
    // Each name misses that shape in one way: no hex digits, capital letters, another target.
    const std::vector<std::string> kept = {"guide.stl.notes.part", "guide.stl.0123456789AB.part", "other.stl.0123456789ab.part"};
    for (const auto& name : left) write_bytes(folder.path(name), "half a guide");
    for (const auto& name : kept) write_bytes(folder.path(name), "not ours");
    save_guide(path, std::string(84, 'g'));
    for (const auto& name : left) EXPECT_FALSE(fs::exists(folder.path(name))) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder.path(name))) << name;
    EXPECT_EQ(read_file(path), std::string(84, 'g'));
}

TEST(SaveGuide, ReplacesWholeAndAFailedWriteKeepsTheOldFile) {
    Folder folder;
    const std::string path = folder.path("guide.stl");
    save_guide(path, std::string(1084, 'a'));
    // Writing over the old file without cutting it would leave 950 bytes of "a" behind the new
    // ones.
    save_guide(path, std::string(134, 'b'));
    EXPECT_EQ(read_file(path), std::string(134, 'b')) << "the shorter guide replaces the longer one whole";

    // A target that cannot be replaced (a folder holding a file) fails the write and keeps it.
    const std::string blocked = folder.path("blocked.stl");
    // A file cannot be renamed over a folder, so the save fails at its last step, when the
    // temporary file may already exist.
    fs::create_directories(blocked);
    write_bytes(blocked + "/inside", "kept");
    try {
        save_guide(blocked, std::string(84, 'c'));
        ADD_FAILURE() << "a folder was replaced";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 500);
        // What follows the colon comes from the system and may vary, so only the opening is
        // compared.
        EXPECT_TRUE(e.refusal.sentence.starts_with("Could not write the file: ")) << e.refusal.sentence;
    }
    EXPECT_EQ(read_file(blocked + "/inside"), "kept");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        (void)entry;
        ++entries;
    }
    // The two are guide.stl and the blocked folder.
    EXPECT_EQ(entries, 2u) << "no temporary file is left beside the target";
}

}  // namespace
}  // namespace qv::guide
