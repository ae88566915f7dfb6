// Scan files read byte for byte: STL welding and its text form, OBJ fans and references, PLY in
// every body form, the number words, and the point fallback of read_mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "dicom_engine/matching/matching.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/files/write_text.h"
#include "http/http.h"

namespace qv::matching {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and turns a name and raw bytes into a path that read_mesh
// can open. Loops reuse one name for many cases, so they count on every write replacing the bytes
// of the last.
class ScanFiles {
public:
    // The name is kept exactly as given, because the reader is chosen by its suffix. The bytes may
    // hold zeros or lone CRs, which must reach the disk unchanged for the byte-level cases to mean
    // anything.
    std::string put(const std::string& name, const std::string& bytes) const {
        qv::testing::write_text(dir_ / name, bytes);
        return (dir_ / name).string();
    }

private:
    // Held as a member, so the folder lasts as long as the ScanFiles object; a returned path is to
    // be used while that object is alive.
    qv::testing::TempFolder dir_{"qv-mesh"};
};

// Copies the value's memory as it lies, so the bytes come out in the host's order. The binary STL
// and little-endian PLY bodies built from this are right on a little-endian host.
template <class T>
void append(std::string& out, T v) {
    char b[sizeof(T)];
    // memcpy reads the bytes of a float or double without breaking the aliasing rules.
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
}
// The mirror of append: the last byte in memory goes out first. On a little-endian host the int32
// 3 becomes 00 00 00 03, the order a big-endian PLY body needs.
template <class T>
void append_big(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    // The index is unsigned, so it is tested before it is lowered; a loop on i >= 0 would never
    // end.
    for (std::size_t i = sizeof(T); i-- > 0;) out += b[i];
}

// A binary STL of the triangles (nine corner numbers each) with the given 80-byte header start.
std::string binary_stl(const std::vector<std::array<float, 9>>& triangles, const std::string& header = "solid x") {
    std::string out = header;
    // Pads a short header with blanks and cuts a long one, so the triangle count sits at offset 80
    // whatever header is passed.
    out.resize(80, ' ');
    // The count must agree with the records that follow: the whole file is 84 + 50 * n bytes, and
    // that sum is what marks it as binary.
    append<std::uint32_t>(out, static_cast<std::uint32_t>(triangles.size()));
    for (const auto& t : triangles) {
        // The normal is written as three zeros, so a reader that took it for a corner would show
        // an extra point at the origin. With 12 bytes here, 36 of corners and 2 at the end, a
        // record is 50 bytes.
        for (int i = 0; i < 3; ++i) append<float>(out, 0.0f);
        for (float v : t) append<float>(out, v);
        append<std::uint16_t>(out, 0);
    }
    return out;
}

// The sentence read_mesh refuses the file with; empty when the file reads.
std::string refusal_of(const std::string& path) {
    // Only Refused is caught. Any other exception leaves the helper and fails the calling test, so
    // a parse error that slips through read_mesh unconverted is noticed.
    try {
        read_mesh(path);
    } catch (const Refused& e) {
        // Checked here so that each test comparing a sentence also checks that the refusal maps to
        // a client error.
        EXPECT_EQ(http::status_of(e.refusal.kind), 400) << path;
        return e.refusal.sentence;
    }
    return "";
}

// Used in failure messages only. std::to_string prints six decimals, so rows that differ by less
// than that, or only in the sign of a zero when they round alike, need a closer look than this
// text gives.
std::string rows_text(const Points& p) {
    std::string s;
    for (const Vec3& v : p) s += "(" + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " + std::to_string(v[2]) + ")";
    return s;
}

// Both parsers take the whole word or nothing: a trailing letter, as in 1.5f, refuses the word
// instead of yielding 1.5. An underscore counts only between two digits, so 1_000.5 is read while
// _1, 1_ and 1__0 are not.
TEST(NumberWords, FollowPythonFloatAndInt) {
    const double inf = std::numeric_limits<double>::infinity();
    // No value means that the word must be refused.
    struct Case {
        const char* word;
        std::optional<double> value;
    };
    // Overflow is not a refusal: 1e400 is beyond a double and reads as infinity, which the mesh
    // readers then have to treat as a non-finite coordinate.
    const Case floats[] = {{"1.5", 1.5},        {"-2", -2.0},        {"+0.25", 0.25},   {".5", 0.5},
                           {"5.", 5.0},         {"1e3", 1000.0},     {"1E-2", 0.01},    {"1_000.5", 1000.5},
                           {"1e1_0", 1e10},     {"inf", inf},        {"-Infinity", -inf}, {"1e400", inf},
                           {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {".", std::nullopt},
                           {"e5", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt}, {"1.5f", std::nullopt},
                           {"", std::nullopt},  {"--1", std::nullopt}, {"1,5", std::nullopt}};
    for (const Case& c : floats) {
        const auto got = parse_float(c.word);
        // Stops the test before the dereference below when a word that should read was refused.
        ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.word << "'";
        if (c.value) {
            EXPECT_EQ(*got, *c.value) << "'" << c.word << "'";
        }
    }
    // NaN compares unequal to itself, so these two words cannot sit in the table with its equality
    // check.
    EXPECT_TRUE(std::isnan(*parse_float("NaN")));
    EXPECT_TRUE(std::isnan(*parse_float("-nan")));

    struct IntCase {
        const char* word;
        std::optional<std::int64_t> value;
    };
    // Unlike the floats, an integer that does not fit 64 bits is refused, not clamped: twenty
    // nines exceed the int64 limit of about 9.2e18. A whole number written as 3.0 is no integer
    // either.
    const IntCase ints[] = {{"3", 3},           {"-3", -3},          {"+7", 7},          {"007", 7},
                            {"1_000", 1000},    {"3.0", std::nullopt}, {"", std::nullopt}, {"a", std::nullopt},
                            {"-", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const IntCase& c : ints) {
        const auto got = parse_int(c.word);
        ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.word << "'";
        if (c.value) {
            EXPECT_EQ(*got, *c.value) << "'" << c.word << "'";
        }
    }
}

// Six corners become four rows, and the faces must follow the rows to their sorted places. The
// header starts with "solid", so this also shows that the file's size outweighs the keyword.
TEST(Stl, BinaryCornersAreWeldedInCornerOrder) {
    ScanFiles files;
    // Two triangles sharing the edge (1,0,0)-(0,1,0); the header begins with the text keyword.
    const std::string path = files.put("two.stl", binary_stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 0, 0, 1, 0}}));
    const Mesh m = read_mesh(path);
    ASSERT_EQ(m.verts.size(), 4u);
    EXPECT_EQ(m.verts, (Points{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}}));  // lexicographic
    // The face list is optional, and it has to be present before the next line looks inside it.
    ASSERT_TRUE(m.faces);
    // The sorted rows put (0,1,0) at 1 and (1,0,0) at 2, so the first triangle, written as origin,
    // (1,0,0), (0,1,0), reads 0, 2, 1. Corner order within a face is kept, since it carries the
    // winding.
    EXPECT_EQ(*m.faces, (Faces{{0, 2, 1}, {2, 3, 1}}));
    // The point reader does not weld: two triangles give six rows, with the shared corners present
    // twice.
    EXPECT_EQ(read_mesh_points(path).size(), 6u);
}

// A file is binary when its length is exactly what its own triangle count calls for; otherwise it
// is read as text. The cases sit on either side of that rule.
TEST(Stl, SizesDecideBinaryOrText) {
    ScanFiles files;
    std::string empty_binary(80, 's');
    // 84 bytes with a count of 0 satisfy 84 + 50 * 0, so this is a valid binary file of no
    // triangles.
    append<std::uint32_t>(empty_binary, 0);
    const Mesh none = read_mesh(files.put("empty.stl", empty_binary));
    EXPECT_TRUE(none.verts.empty());
    // An empty face list is not the same as no face list: the file was read as triangles and held
    // none, whereas an absent list marks a bare point cloud.
    ASSERT_TRUE(none.faces);
    EXPECT_TRUE(none.faces->empty());

    // One trailing byte: no longer binary, and as text it holds no vertex line.
    std::string trailing = binary_stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}}) + "x";
    // 135 bytes against the 134 that one triangle needs. Zero vertex lines still divide evenly
    // into threes, so the result is an empty face list and no refusal.
    const Mesh text = read_mesh(files.put("trailing.stl", trailing));
    EXPECT_TRUE(text.verts.empty());
    ASSERT_TRUE(text.faces);
    EXPECT_TRUE(text.faces->empty());

    // 39 bytes, too few to hold even the 80-byte header and the count, so the size test must not
    // read a count past the end.
    const Mesh short_text = read_mesh(files.put("short.stl", "vertex 1 2 3\nvertex 4 5 6\nvertex 7 8 9\n"));
    EXPECT_EQ(short_text.verts.size(), 3u);
    ASSERT_TRUE(short_text.faces);
    EXPECT_EQ(*short_text.faces, (Faces{{0, 1, 2}}));
}

// The text form is driven by its vertex lines alone: facet, loop and solid lines are passed over,
// and each three vertex lines in turn make a triangle.
TEST(Stl, TextLinesAndTheirBreaks) {
    ScanFiles files;
    // Holds blanks and a tab before the keyword, CR LF ends, and a surplus word after the third
    // number, none of which may change the points.
    const std::string crlf =
        "solid s\r\n facet normal 0 0 1\r\n  outer loop\r\n   vertex 0 0 0\r\n   vertex 1 0 0 extra\r\n"
        "\tvertex 0 1 0\r\n  endloop\r\n endfacet\r\nendsolid s\r\n";
    const Mesh m = read_mesh(files.put("crlf.stl", crlf));
    EXPECT_EQ(m.verts, (Points{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}));
    // The second and third corners swap places in the sorted rows, hence 0, 2, 1.
    EXPECT_EQ(*m.faces, (Faces{{0, 2, 1}}));
    // A lone CR ends a line too.
    EXPECT_EQ(read_mesh_points(files.put("cr.stl", "vertex 1 2 3\rvertex 4 5 6\rvertex 7 8 9")).size(), 3u);

    // Four vertex lines form no whole triangle: the distinct rounded points, no faces.
    const Mesh cloud = read_mesh(files.put("four.stl", "vertex 2 0 0\nvertex 1 0 0\nvertex 1 0 0.00004\nvertex 3 0 0\n"));
    EXPECT_FALSE(cloud.faces);
    // 0.00004 * 10000 is 0.4 and rounds to 0, so the third line falls on the second and four lines
    // leave three rows.
    EXPECT_EQ(cloud.verts, (Points{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));

    // Three lines make a whole triangle here, so only the bad field can cause the refusal. A
    // broken vertex line refuses the file outright; there is no point fallback that could leave it
    // out.
    EXPECT_EQ(refusal_of(files.put("bad.stl", "vertex 1 2 x\nvertex 1 2 3\nvertex 1 2 3\n")),
              "This scan file cannot be read: an STL vertex line holds a field that is not a number.");
    EXPECT_EQ(refusal_of(files.put("few.stl", "vertex 1 2\nvertex 1 2 3\nvertex 1 2 3\n")),
              "This scan file cannot be read: an STL vertex line with fewer than three numbers.");
}

// Two corners are one vertex when they round to the same step of 0.0001, not when they lie within
// some distance of each other.
TEST(Stl, WeldingIsByTheRoundingGrid) {
    struct Case {
        float a, b;
        std::size_t vertices;
    };
    // Corner x values against (0, 0, 0) and (0, 1, 0); the rows differ only in x.
    const Case cases[] = {{1.00004f, 0.99996f, 4}, {1.00004f, 1.00006f, 5}};
    ScanFiles files;
    for (const Case& c : cases) {
        const std::string path =
            files.put("weld.stl", binary_stl({{0, 0, 0, c.a, 0, 0, 0, 1, 0}, {c.b, 0, 0, 2, 2, 0, 0, 1, 0}}));
        const Mesh m = read_mesh(path);
        EXPECT_EQ(m.verts.size(), c.vertices) << c.a << " and " << c.b << ": " << rows_text(m.verts);
        // The caller gets the grid value, not the coordinate the file held.
        for (const Vec3& v : m.verts)
            for (double x : v) EXPECT_EQ(x, std::rint(x * 10000.0) / 10000.0) << "coordinates come back rounded";
    }
}

TEST(Stl, ManySharedCornersWeldIntoSortedRowsThatTheFacesName) {
    // A sheet of 40 x 40 cells, two triangles each, cells written in a scrambled order: far more
    // distinct corners than any small table holds, each met up to six times.
    constexpr int side = 40;
    // A pure function of the grid point, so the triangles around a point carry identical floats.
    // The steps of 0.37 and 0.53 are far wider than the rounding grid, so different points can
    // never weld.
    auto corner = [](int i, int j) {
        return std::array<float, 3>{static_cast<float>(i) * 0.37f - 3.0f, static_cast<float>(j) * 0.53f,
                                    static_cast<float>((i * j) % 7) * 0.1f};
    };
    std::vector<std::array<float, 9>> tris;
    for (int c = 0; c < side * side; ++c) {
        // 677 shares no factor with 1600, so the product visits each cell exactly once while
        // jumping about the sheet.
        const int cell = (c * 677) % (side * side), i = cell / side, j = cell % side;
        const auto a = corner(i, j), b = corner(i + 1, j), d = corner(i, j + 1), e = corner(i + 1, j + 1);
        // Both triangles run along the diagonal from a to e. An inner grid point is thereby in six
        // triangles: twice as a, twice as e, and once each as b and d.
        tris.push_back({a[0], a[1], a[2], b[0], b[1], b[2], e[0], e[1], e[2]});
        tris.push_back({a[0], a[1], a[2], e[0], e[1], e[2], d[0], d[1], d[2]});
    }
    ScanFiles files;
    const Mesh m = read_mesh(files.put("sheet.stl", binary_stl(tris)));
    ASSERT_TRUE(m.faces);
    // 41 * 41 = 1681 grid points out of 9600 corners. More rows would mean a missed weld, fewer a
    // false one.
    ASSERT_EQ(m.verts.size(), static_cast<std::size_t>((side + 1) * (side + 1)));
    // The strict comparison proves order and uniqueness at once, as equal neighbours would fail
    // it.
    for (std::size_t k = 1; k < m.verts.size(); ++k) EXPECT_LT(m.verts[k - 1], m.verts[k]) << "rows sorted, none twice";
    // The loop below indexes the faces by triangle number, so a short list must stop the test
    // here.
    ASSERT_EQ(m.faces->size(), tris.size());
    for (std::size_t f = 0; f < tris.size(); ++f)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) {
                // Widened to double before scaling, as rounding in float could land on another
                // grid step. Following each index back to its coordinates checks faces and rows
                // together, without assuming where a row was sorted.
                const double x = tris[f][static_cast<std::size_t>(3 * c + k)];
                ASSERT_EQ(m.verts[static_cast<std::size_t>((*m.faces)[f][static_cast<std::size_t>(c)])][static_cast<std::size_t>(k)],
                          std::rint(x * 10000.0) / 10000.0)
                    << "face " << f << " corner " << c;
            }
}

// The weld done the plain way: every rounded corner into an ordered map that keeps the form it was
// first met in (-0 and +0 are one row), the rows in map order, each corner named by its row's place.
Mesh plain_weld(const std::vector<std::array<float, 9>>& tris) {
    // Vec3 keys compare number by number, and -0 is not less than +0 nor the other way round, so
    // both meet in one entry. The order needs finite numbers: a NaN would break the map's sorting.
    std::map<Vec3, std::int64_t> place;
    auto rounded = [](const std::array<float, 9>& t, int c) {
        Vec3 p;
        for (int k = 0; k < 3; ++k) p[static_cast<std::size_t>(k)] = std::rint(t[static_cast<std::size_t>(3 * c + k)] * 10000.0) / 10000.0;
        return p;
    };
    // emplace leaves an existing key alone, which is what keeps the first form of a zero. The 0
    // stored here is a filler until all corners are in, because a later corner can still shift a
    // row's place.
    for (const auto& t : tris)
        for (int c = 0; c < 3; ++c) place.emplace(rounded(t, c), 0);
    Mesh m;
    // Going through the map in key order gives each row its final place, the value that the faces
    // look up next.
    for (auto& [row, at] : place) {
        at = static_cast<std::int64_t>(m.verts.size());
        m.verts.push_back(row);
    }
    Faces faces;
    // Every corner was inserted above, so at() finds each of them; two corners of one triangle may
    // well name the same row.
    for (const auto& t : tris) faces.push_back({place.at(rounded(t, 0)), place.at(rounded(t, 1)), place.at(rounded(t, 2))});
    m.faces = std::move(faces);
    return m;
}

// Compares read_mesh with plain_weld on the same triangles, so any faster way of welding must
// still give the same rows, the same order and the same sign of zero. The cases run from 60 to
// 277200 triangles.
TEST(Stl, WeldAgreesBitForBitWithThePlainWeldOnScansOfEverySize) {
    struct Case {
        int cells_x, cells_y;
        double spacing_mm;
        double noise_mm;         // uniform, drawn once per grid point and kept by every triangle there
        double corner_noise_mm;  // uniform, drawn for each corner of each triangle on its own
        unsigned seed;
    };
    // From a few triangles up to a scan's size; fine and coarse spacing; noise below and well above
    // the rounding grid. Every third row of the sheet lies at z = 0, where the corners' own noise
    // rounds to -0 and +0 in mixed order.
    const Case cases[] = {{6, 5, 0.5, 0.0, 0.00003, 1},
                          {70, 45, 0.08, 0.00004, 0.00002, 2},
                          {300, 170, 0.21, 0.003, 0.0, 3},
                          {420, 330, 0.35, 0.00006, 0.00004, 4}};
    ScanFiles files;
    for (const Case& c : cases) {
        // A fixed seed per case makes a failing sheet come back on the next run with the same
        // standard library.
        std::mt19937 rng(c.seed);
        std::uniform_real_distribution<double> jitter(-c.noise_mm, c.noise_mm);
        // One position per grid point, stored j fastest; the lookup in the lambda below must use
        // the same cells_y + 1 stride.
        std::vector<std::array<float, 3>> grid;
        for (int i = 0; i <= c.cells_x; ++i)
            for (int j = 0; j <= c.cells_y; ++j)
                grid.push_back({static_cast<float>((i - c.cells_x / 2) * c.spacing_mm + jitter(rng)),
                                static_cast<float>((j - c.cells_y / 2) * c.spacing_mm + jitter(rng)),
                                static_cast<float>(i % 3 == 0 ? 0.0 : jitter(rng))});
        std::uniform_real_distribution<double> own(-c.corner_noise_mm, c.corner_noise_mm);
        // Each call draws fresh noise, so the cells that meet at a point hold slightly different
        // floats for it. Whether these weld depends on where the rounding falls: noise of 0.00003
        // is 0.3 of a step and keeps z = 0 at zero, but with either sign.
        auto at = [&](int i, int j) {
            std::array<float, 3> p = grid[static_cast<std::size_t>(i * (c.cells_y + 1) + j)];
            for (float& x : p) x = static_cast<float>(x + own(rng));
            return p;
        };
        std::vector<std::array<float, 9>> tris;
        for (int i = 0; i < c.cells_x; ++i)
            for (int j = 0; j < c.cells_y; ++j) {
                const auto a = at(i, j), b = at(i + 1, j), d = at(i, j + 1), e = at(i + 1, j + 1);
                tris.push_back({a[0], a[1], a[2], b[0], b[1], b[2], e[0], e[1], e[2]});
                tris.push_back({a[0], a[1], a[2], e[0], e[1], e[2], d[0], d[1], d[2]});
            }
        // The order decides which form of a zero is met first, so the shuffle comes before both
        // welds and both see the same sequence.
        std::shuffle(tris.begin(), tris.end(), rng);
        const Mesh want = plain_weld(tris);
        const Mesh got = read_mesh(files.put("sheet.stl", binary_stl(tris)));
        const std::string name = std::to_string(tris.size()) + " triangles at " + std::to_string(c.spacing_mm) + " mm";
        // Must stop the test on a mismatch, since memcmp below reads want's length from both
        // arrays.
        ASSERT_EQ(got.verts.size(), want.verts.size()) << name;
        // Bytes are compared because == takes -0 and +0 as equal and would hide a wrong sign.
        EXPECT_EQ(std::memcmp(got.verts.data(), want.verts.data(), want.verts.size() * sizeof(Vec3)), 0)
            << name << ": the same rows, bit for bit (the sign of a zero too)";
        EXPECT_EQ(got.faces, want.faces) << name;
    }
}

// A single NaN corner costs the whole file its faces, as a triangle cannot name a row that was
// dropped. The two finite corners stay, in sorted order.
TEST(Stl, NonFiniteCornersLeaveOnlyTheFinitePoints) {
    ScanFiles files;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Mesh m = read_mesh(files.put("nan.stl", binary_stl({{0, 0, 0, nan, 0, 0, 0, 1, 0}})));
    EXPECT_FALSE(m.faces);
    EXPECT_EQ(m.verts, (Points{{0, 0, 0}, {0, 1, 0}}));
}

// The name alone picks the reader, by its last suffix and without regard to case. The content is a
// good STL in every refused case, so nothing but the name can be the cause.
TEST(Suffixes, DecideTheReader) {
    ScanFiles files;
    const std::string tri = binary_stl({{0, 0, 0, 1, 0, 0, 0, 1, 0}});
    EXPECT_EQ(read_mesh(files.put("UPPER.STL", tri)).verts.size(), 3u);
    // The last name has no dot at all: the letters must be a suffix, not merely the end of the
    // name.
    for (const char* name : {"scan.stlx", "scan.stl.bak", "scan.txt", "stl"}) {
        const std::string path = files.put(name, tri);
        try {
            read_mesh(path);
            // Without this line a file that reads would pass unnoticed, since the checks sit in
            // the catch block.
            ADD_FAILURE() << name << " was read";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
            EXPECT_EQ(e.refusal.sentence, "Use an STL, PLY or OBJ file.") << name;
        }
    }
    EXPECT_EQ(refusal_of((fs::temp_directory_path() / "qv-no-such-scan.stl").string()),
              "This scan file cannot be read: there is no file at this path.");
    // The probe file is written only to learn where the temporary folder is. The folder gets a PLY
    // suffix so that it passes the suffix test and reaches the check for folders.
    const fs::path folder = fs::path(files.put("probe.txt", "")).parent_path() / "folder.PLY";
    fs::create_directory(folder);
    EXPECT_EQ(refusal_of(folder.string()), "This scan file cannot be read: the path names a folder.");
}

// Calls obj_mesh directly, so the point fallback of read_mesh cannot cover up a wrong face.
// References count from 1 in the file and from 0 in the result.
TEST(Obj, FacesFanAndReferencesResolve) {
    // faces without a value means that no face list may come back, which is also the outcome when
    // the only face line has too few references.
    struct Case {
        const char* name;
        std::string text;
        std::optional<Faces> faces;
        std::size_t vertices;
    };
    const std::string four = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
    const std::string five = four + "v 2 2 2\n";
    // A polygon fans out from its first corner, so the quad gives 0,1,2 and 0,2,3. Negative
    // references count back from the end: with five vertices -3 is place 5 - 3 = 2. Only the part
    // before the first slash names a vertex.
    const Case cases[] = {
        {"quad with texture and normal indices", four + "vt 0 0\nvn 0 0 1\nf 1/1/1 2/2/2 3/3/3 4/4/4\n",
         Faces{{0, 1, 2}, {0, 2, 3}}, 4},
        {"negative after three", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n", Faces{{0, 1, 2}}, 3},
        {"negative after five", five + "f -3 -2 -1\n", Faces{{2, 3, 4}}, 5},
        {"vertex and normal only", four + "f 1//1 2//1 3//1\n", Faces{{0, 1, 2}}, 4},
        {"two references add nothing", four + "f 1 2\n", std::nullopt, 4},
        {"CR line ends", "v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\r", Faces{{0, 1, 2}}, 3},
        {"indented vertex is skipped", " v 9 9 9\n" + four + "f 1 2 3\n", Faces{{0, 1, 2}}, 4},
    };
    for (const Case& c : cases) {
        const Mesh m = obj_mesh(c.text);
        EXPECT_EQ(m.verts.size(), c.vertices) << c.name;
        EXPECT_EQ(m.faces, c.faces) << c.name;
    }
}

// Vertices come back untouched while the faces are good or absent. Once a face line is malformed,
// read_mesh falls back to the rounded, sorted and distinct points.
TEST(Obj, VerticesAsStoredAndTheFallback) {
    ScanFiles files;
    // Three further numbers follow the position on the first line and are ignored. The 1e-5 would
    // turn into 0 on the rounding grid, so it shows that no rounding took place.
    const Mesh plain = read_mesh(files.put("plain.obj", "v 0.123456 2 3 0.5 0.5 0.5\nv 1e-5 0 0\n# c\n"));
    EXPECT_FALSE(plain.faces);
    EXPECT_EQ(plain.verts, (Points{{0.123456, 2, 3}, {1e-5, 0, 0}}));  // unrounded, file order

    // A letter for an index: the distinct rounded points in lexicographic order.
    const Mesh letter = read_mesh(files.put("letter.obj", "v 2 0 0.123456\nv 1 0 0\nf 1 2 a\n"));
    EXPECT_FALSE(letter.faces);
    // 0.123456 scales to 1234.56 and rounds to 1235, giving 0.1235; the row with x = 1 moves to
    // the front.
    EXPECT_EQ(letter.verts, (Points{{1, 0, 0}, {2, 0, 0.1235}}));

    // A reference beyond the vertices is malformed, so no vertex outside the list is ever read.
    const Mesh beyond = read_mesh(files.put("beyond.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"));
    EXPECT_FALSE(beyond.faces);
    EXPECT_EQ(beyond.verts.size(), 3u);
    // Counting starts at 1, so 0 names no vertex and must not turn into index -1.
    const Mesh zero = read_mesh(files.put("zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"));
    EXPECT_FALSE(zero.faces);

    // A non-finite vertex: the faces are dropped and so is that row.
    const Mesh nan = read_mesh(files.put("nan.obj", "v 0 0 0\nv nan 0 0\nv 0 1 0\nv 1 1 1\nf 1 3 4\n"));
    EXPECT_FALSE(nan.faces);
    EXPECT_EQ(nan.verts, (Points{{0, 0, 0}, {0, 1, 0}, {1, 1, 1}}));

    // The fallback needs the vertex lines too, so a short one leaves nothing to fall back on and
    // the file is refused.
    EXPECT_EQ(refusal_of(files.put("short.obj", "v 0 0 0\nv 1 0\nv 0 1 0\nf 1 2 3\n")),
              "This scan file cannot be read: an OBJ vertex line with fewer than three numbers.");
}

// ---- PLY ----

std::string ply_head(const std::string& format, const std::string& elements, const std::string& eol = "\n") {
    // eol ends only the lines written here; the element text brings its own line feeds. A header
    // built with CR or CR LF is therefore mixed.
    return "ply" + eol + "format " + format + " 1.0" + eol + elements + "end_header" + eol;
}

// Shared by the headers that put other properties around the position.
const std::string XYZ_PROPS = "property float x\nproperty float y\nproperty float z\n";
// A vertex element of n vertices with float x, y, z.
std::string xyz_element(int n) { return "element vertex " + std::to_string(n) + "\n" + XYZ_PROPS; }

// Runs ply_mesh and ply_points on the same text, so the two must agree on the vertices even where
// the faces are dropped.
TEST(Ply, AsciiBodies) {
    struct Case {
        const char* name;
        std::string file;
        Points verts;
        std::optional<Faces> faces;
    };
    // Three corners for one triangle; most cases differ only in what surrounds these two elements.
    const std::string xyz = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    const std::string tri = "element face 1\nproperty list uchar int vertex_indices\n";
    // Fewer lines than declared are accepted when each is whole: five declared and two given yield
    // two. Lines are split at LF only, so a CR body is a single line and yields one vertex. One
    // quad drops the entire face list without an error, and so does a face element placed before
    // the vertices. A header ends at the first line holding end_header, even a comment, and the
    // body starts right after it.
    const Case cases[] = {
        {"plain", ply_head("ascii", xyz + tri) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
         Faces{{0, 1, 2}}},
        {"two blank lines after the header", ply_head("ascii", xyz + tri) + "\n\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, Faces{{0, 1, 2}}},
        {"nine numbers a line", ply_head("ascii", xyz_element(1) + "property float nx\nproperty float ny\nproperty float nz\n"
                                                  "property uchar red\nproperty uchar green\nproperty uchar blue\n") +
                                     "1 2 3 0 0 1 255 255 255\n",
         {{1, 2, 3}}, std::nullopt},
        {"fewer lines, no final LF", ply_head("ascii", xyz_element(5)) + "1 1 1\n2 2 2", {{1, 1, 1}, {2, 2, 2}}, std::nullopt},
        {"zero vertices", ply_head("ascii", xyz_element(0)), {}, std::nullopt},
        {"CR line ends: one piece", ply_head("ascii", xyz_element(2), "\r") + "1 2 3\r4 5 6\r", {{1, 2, 3}}, std::nullopt},
        {"face element first", ply_head("ascii", tri + xyz) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::nullopt},
        {"a quad among triangles",
         ply_head("ascii", xyz + "element face 2\nproperty list uchar int vertex_indices\n") +
             "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n4 0 1 2 0\n",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::nullopt},
        {"face count 0", ply_head("ascii", xyz + "element face 0\nproperty list uchar int vertex_indices\n") +
                             "0 0 0\n1 0 0\n0 1 0\n",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, std::nullopt},
        {"texture list after the indices",
         ply_head("ascii", xyz + tri + "property list uchar float texcoord\n") + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2 6 0 0 1 0 0 1\n",
         {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, Faces{{0, 1, 2}}},
        {"comment holding end_header ends the header",
         "ply\nformat ascii 1.0\n" + xyz_element(1) + "comment end_header\n7 8 9\nend_header\n",
         {{7, 8, 9}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const Mesh m = ply_mesh(c.file);
        EXPECT_EQ(m.verts, c.verts) << c.name << ": " << rows_text(m.verts);
        EXPECT_EQ(m.faces, c.faces) << c.name;
        // Points alone must come out the same and in file order, neither welded nor rounded.
        EXPECT_EQ(ply_points(c.file), c.verts) << c.name;
    }
}

// Scanners put normals, colours and texture coordinates before the position as they please: the
// position is taken by the names x, y and z in every body form, whatever their place and type.
TEST(Ply, PositionsAreFoundByTheirNames) {
    struct Property {
        std::string type, name;
    };
    struct Case {
        const char* name;
        std::vector<Property> props;
        std::vector<std::vector<double>> rows;  // every property's value, a row per vertex
        Points verts;
    };
    // The other columns hold values unlike the position's, so a reader that takes the first three
    // columns gives clearly wrong points. The cases also mix field widths, so a wrong offset shows
    // at once.
    const Case cases[] = {
        {"normals before the position",
         {{"float", "nx"}, {"float", "ny"}, {"float", "nz"}, {"float", "x"}, {"float", "y"}, {"float", "z"}},
         {{0, 0, 1, 12.5, -3.25, 40}, {0.6, 0.8, 0, -7, 0.5, 38.75}, {0, -1, 0, 3, 9, 41.5}},
         {{12.5, -3.25, 40}, {-7, 0.5, 38.75}, {3, 9, 41.5}}},
        {"z, y, x in reverse among colours",
         {{"double", "z"}, {"uchar", "red"}, {"double", "y"}, {"uchar", "green"}, {"double", "x"}},
         {{1.125, 200, -60.5, 10, 0.001}, {-2, 7, 80.25, 255, 1e3}},
         {{0.001, -60.5, 1.125}, {1e3, 80.25, -2}}},
        {"integer and mixed types",
         {{"uchar", "quality"}, {"int", "x"}, {"short", "y"}, {"float64", "z"}, {"ushort", "flags"}},
         {{9, -120000, -300, 0.25, 65535}, {0, 7, 12, -1e-3, 1}},
         {{-120000, -300, 0.25}, {7, 12, -1e-3}}},
    };
    // Narrows the double to the width its declared type has in the file, because a field of the
    // wrong size would shift everything after it. A type without a branch fails the test instead
    // of writing nothing.
    auto binary_field = [](std::string& out, const std::string& type, double v, bool little) {
        auto put = [&](auto x) { little ? append(out, x) : append_big(out, x); };
        if (type == "float") put(static_cast<float>(v));
        else if (type == "double" || type == "float64") put(v);
        else if (type == "uchar") put(static_cast<std::uint8_t>(v));
        else if (type == "short") put(static_cast<std::int16_t>(v));
        else if (type == "ushort") put(static_cast<std::uint16_t>(v));
        else if (type == "int") put(static_cast<std::int32_t>(v));
        else ADD_FAILURE() << "no writer for " << type;
    };
    ScanFiles files;
    for (const Case& c : cases) {
        std::string element = "element vertex " + std::to_string(c.rows.size()) + "\n";
        for (const Property& p : c.props) element += "property " + p.type + " " + p.name + "\n";
        element += "element face 1\nproperty list uchar int vertex_indices\n";
        // The same rows go through all three body forms, so a difference between them points at
        // the form and not at the data.
        for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
            const bool ascii = std::string(format) == "ascii", little = std::string(format) == "binary_little_endian";
            std::string file = ply_head(format, element);
            for (const auto& row : c.rows) {
                for (std::size_t k = 0; k < row.size(); ++k) {
                    // Text columns are all written with six decimals, so even an integer property
                    // such as red reads 200.000000 and must not upset the vertex reader.
                    if (ascii) file += (k ? " " : "") + std::to_string(row[k]);
                    else binary_field(file, c.props[k].type, row[k], little);
                }
                if (ascii) file += "\n";
            }
            // The face is 1, 0, 1 because some cases have only two vertices; a reference to a
            // third would be malformed there.
            if (ascii) file += "3 1 0 1\n";
            else {
                // The count is one uchar and so has no byte order, while the three indices follow
                // the format's order.
                file += '\x03';
                for (std::int32_t i : {1, 0, 1}) little ? append(file, i) : append_big(file, i);
            }
            const std::string what = std::string(c.name) + ", " + format;
            const Mesh m = read_mesh(files.put("named.ply", file));
            // Guards the loop below, which indexes both lists by the expected length.
            ASSERT_EQ(m.verts.size(), c.verts.size()) << what;
            for (std::size_t i = 0; i < c.verts.size(); ++i)
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(m.verts[i][k], c.verts[i][k], 1e-6 * std::max(1.0, std::fabs(c.verts[i][k])))
                        << what << ": vertex " << i << " axis " << k;
            EXPECT_EQ(m.faces, (Faces{{1, 0, 1}})) << what;
        }
    }

    // A text body may carry a list before the position: its count says how many words it takes.
    const std::string listed = ply_head("ascii", "element vertex 3\nproperty list uchar float texcoord\n" + XYZ_PROPS +
                                                     "property list uchar int tags\n") +
                               "2 0.5 0.25 1 2 3 0\n0 4 5 6 1 9\n3 0 0 0 -7 8.5 9 2 1 1\n";
    // x is the fourth word on the first line, the second on the next and the fifth on the last, so
    // no fixed column would do: each list's count has to be read to find where the position
    // starts.
    EXPECT_EQ(ply_points(listed), (Points{{1, 2, 3}, {4, 5, 6}, {-7, 8.5, 9}}));
}

TEST(Ply, BinaryBodies) {
    // Record uchar r, g, b then double x, y, z (27 bytes), two vertices and one uchar/int face.
    auto colour_file = [](bool little, const std::string& format) {
        std::string f = ply_head(format,
                                 "element vertex 3\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                                 "property double x\nproperty double y\nproperty double z\n"
                                 "element face 1\nproperty list uchar int vertex_indices\n");
        const double v[3][3] = {{10, 0.5, -2}, {11, 1.5, -3}, {12, 2.5, -4}};
        for (const auto& row : v) {
            // Appended as a C string, which works only because none of the three bytes is zero; a
            // zero would end the text early and shorten the record.
            f += "\x01\x02\x03";
            for (double x : row) little ? append<double>(f, x) : append_big<double>(f, x);
        }
        f += '\x03';
        for (int i : {2, 0, 1}) little ? append<std::int32_t>(f, i) : append_big<std::int32_t>(f, i);
        return f;
    };
    const Points expected{{10, 0.5, -2}, {11, 1.5, -3}, {12, 2.5, -4}};
    // The format word is matched by case: ASCII in capitals is not the text form, and such a file
    // is read as big-endian binary.
    for (auto [little, format] : {std::pair{true, "binary_little_endian"}, std::pair{false, "binary_big_endian"},
                                  std::pair{false, "ASCII"}}) {
        const Mesh m = ply_mesh(colour_file(little, format));
        EXPECT_EQ(m.verts, expected) << format;
        EXPECT_EQ(m.faces, (Faces{{2, 0, 1}})) << format;
    }

    // CR LF after end_header, then a body whose first byte is an LF: nothing of the body is skipped.
    std::string lf = ply_head("binary_little_endian", "element vertex 1\nproperty uchar x\nproperty uchar y\nproperty uchar z\n", "\r\n");
    // The body is the bytes 10, 2, 3. Skipping blank lines, as the text form does, would eat the
    // first byte, which here is x = 10 and not a line break.
    lf += "\n\x02\x03";
    EXPECT_EQ(ply_points(lf), (Points{{10, 2, 3}}));

    // 10 whole records of 100 declared, then part of the 11th.
    std::string head = ply_head("binary_little_endian", "element vertex 100\nproperty float x\nproperty float y\nproperty float z\n");
    // A copy, because head itself is edited at the end of the test.
    std::string ten = head;
    // 30 floats are 120 bytes, or ten records of 12.
    for (int i = 0; i < 30; ++i) append<float>(ten, static_cast<float>(i));
    EXPECT_EQ(ply_points(ten).size(), 10u);
    // A body may stop between records but not within one: two stray bytes turn the ten good
    // vertices into an error.
    EXPECT_THROW(ply_points(ten + "\x01\x02"), MeshParseError);

    // replace changes head in place, from 100 to 0 declared vertices; with no body at all, that is
    // a valid empty file.
    EXPECT_EQ(ply_points(head.replace(head.find("100"), 3, "0")).size(), 0u);
}

TEST(Ply, BinaryFaces) {
    const std::string verts = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n";
    // Corners (0,1,2), (3,4,5) and (6,7,8): 36 bytes, all distinct, so the fallback keeps three
    // points as well.
    auto body3 = [] {
        std::string b;
        for (int i = 0; i < 9; ++i) append<float>(b, static_cast<float>(i));
        return b;
    };
    // Writes each face as its count and then int32 indices. A width of 1 gives a one-byte count,
    // any other a four-byte one, so the header's count type has to match.
    auto faces_of = [](std::initializer_list<std::initializer_list<int>> faces, int count_width) {
        std::string b;
        for (auto f : faces) {
            if (count_width == 1) b += static_cast<char>(f.size());
            else append<std::int32_t>(b, static_cast<std::int32_t>(f.size()));
            for (int i : f) append<std::int32_t>(b, i);
        }
        return b;
    };
    // A quad among triangles: the quad's record is read in place and its count fails the test.
    const std::string quad = ply_head("binary_little_endian", verts + "element face 2\nproperty list uchar int vertex_indices\n") +
                             body3() + faces_of({{0, 1, 2}, {0, 1, 2, 0}}, 1);
    // Records are taken at a fixed 13 bytes, 1 for the count and 3 * 4 for the indices. The second
    // begins at byte 13 and its count reads 4, so the faces are dropped without an error.
    EXPECT_FALSE(ply_mesh(quad).faces);
    // Count type int: 16-byte records.
    const std::string wide = ply_head("binary_little_endian", verts + "element face 1\nproperty list int int vertex_indices\n") +
                             body3() + faces_of({{1, 2, 0}}, 4);
    // The count takes 4 bytes and the indices 12. Assuming a one-byte count would read the indices
    // from the wrong offset.
    EXPECT_EQ(ply_mesh(wide).faces, (Faces{{1, 2, 0}}));

    struct Failing {
        const char* name;
        std::string file;
    };
    // The vertices are good in each case and only the face part is not. In the third, two records
    // need 26 bytes and the body has 14.
    const Failing failing[] = {
        {"float indices", ply_head("binary_little_endian", verts + "element face 1\nproperty list uchar float vertex_indices\n") +
                              body3() + faces_of({{0, 1, 2}}, 1)},
        {"a float texture list decides the record",
         ply_head("binary_little_endian",
                  verts + "element face 1\nproperty list uchar int vertex_indices\nproperty list uchar float texcoord\n") +
             body3() + faces_of({{0, 1, 2}}, 1)},
        {"face block ends inside a record",
         ply_head("binary_little_endian", verts + "element face 2\nproperty list uchar int vertex_indices\n") + body3() +
             faces_of({{0, 1, 2}}, 1) + "\x03"},
        {"list line too short", ply_head("binary_little_endian", verts + "element face 1\nproperty list uchar\n") + body3()},
        {"face count not an integer", ply_head("binary_little_endian", verts + "element face many\n") + body3()},
    };
    ScanFiles files;
    for (const Failing& f : failing) {
        // ply_mesh reports the fault and leaves the choice to its caller; it is read_mesh that
        // turns to the points.
        EXPECT_THROW(ply_mesh(f.file), MeshParseError) << f.name;
        // Only the faces are malformed: read_mesh keeps the points.
        const Mesh m = read_mesh(files.put("faces.ply", f.file));
        EXPECT_FALSE(m.faces) << f.name;
        EXPECT_EQ(m.verts.size(), 3u) << f.name;
    }

    // An index outside the vertex list is malformed as well.
    const std::string outside = ply_head("binary_little_endian", verts + "element face 1\nproperty list uchar int vertex_indices\n") +
                                body3() + faces_of({{0, 1, 3}}, 1);
    // Three vertices allow the indices 0 to 2, so 3 is one too far.
    EXPECT_THROW(ply_mesh(outside), MeshParseError);
    EXPECT_EQ(read_mesh(files.put("outside.ply", outside)).verts.size(), 3u);
}

// Here the points themselves cannot be had, so read_mesh has no fallback and must refuse with the
// parser's own words.
TEST(Ply, MalformedHeadersAndVertices) {
    struct Case {
        const char* name;
        std::string file;
    };
    // Bodies are mostly long enough for their headers, so the named fault is the one that counts.
    // With three vertices declared, "1 2 3\n4 5 6\n" splits into three pieces, the last one empty
    // and short of numbers; without that final LF it would read as two vertices. The duplicate x
    // has a byte of its own, so it fails by its name and not by length.
    const Case parse_errors[] = {
        {"no end_header", "ply\nformat ascii 1.0\nelement vertex 1\n"},
        {"format line of one word", "ply\nformat\nelement vertex 1\nend_header\n1 2 3\n"},
        {"vertex count missing", ply_head("ascii", "element vertex\n") + "1 2 3\n"},
        {"vertex count not an integer", ply_head("ascii", "element vertex 1.5\n") + "1 2 3\n"},
        {"vertex count negative", ply_head("ascii", "element vertex -1\n") + "1 2 3\n"},
        {"property line of one word", ply_head("ascii", "element vertex 1\nproperty\n") + "1 2 3\n"},
        {"vertex line of two numbers", ply_head("ascii", xyz_element(1)) + "1 2\n"},
        {"vertex word not a number", ply_head("ascii", xyz_element(1)) + "1 2 z\n"},
        {"final LF counts as a vertex line", ply_head("ascii", xyz_element(3)) + "1 2 3\n4 5 6\n"},
        {"ASCII without z", ply_head("ascii", "element vertex 1\nproperty float x\nproperty float y\n") + "1 2 3\n"},
        {"ASCII without properties", ply_head("ascii", "element vertex 1\n") + "1 2 3\n"},
        {"ASCII position as a list", ply_head("ascii", "element vertex 1\nproperty list uchar float x\nproperty float y\nproperty float z\n") + "1 2 3 4\n"},
        {"ASCII list count beyond the line",
         ply_head("ascii", "element vertex 1\nproperty list uchar float uv\n" + XYZ_PROPS) + "9 1 2 3\n"},
        {"binary list in the vertex element",
         ply_head("binary_little_endian", "element vertex 1\nproperty list uchar float x\n") + "\x01\x01\x01\x01\x01"},
        {"binary type outside the table", ply_head("binary_little_endian", "element vertex 1\nproperty half x\n") + "\x01\x01"},
        {"binary without z", ply_head("binary_little_endian", "element vertex 1\nproperty uchar x\nproperty uchar y\n") + "\x01\x01"},
        {"binary duplicate names",
         ply_head("binary_little_endian", "element vertex 1\nproperty uchar x\nproperty uchar x\nproperty uchar y\nproperty uchar z\n") +
             "\x01\x01\x01\x01"},
        {"binary without vertex properties", ply_head("binary_little_endian", "element vertex 1\n") + "\x01"},
    };
    ScanFiles files;
    for (const Case& c : parse_errors) {
        EXPECT_THROW(ply_points(c.file), MeshParseError) << c.name;
        try {
            // Called again because EXPECT_THROW swallows the exception, and its text is needed for
            // the comparison.
            ply_points(c.file);
        } catch (const MeshParseError& e) {
            // The message is set inside a fixed sentence, so what() must carry no full stop of its
            // own.
            EXPECT_EQ(refusal_of(files.put("bad.ply", c.file)), "This scan file cannot be read: " + std::string(e.what()) + ".")
                << c.name;
        }
    }
    const std::string no_format = "ply\nelement vertex 1\nend_header\n1 2 3\n";
    // A missing format line has its own exception type, and read_mesh must turn that into a
    // refusal as well.
    EXPECT_THROW(ply_points(no_format), MissingFormat);
    EXPECT_EQ(refusal_of(files.put("noformat.ply", no_format)), "This scan file cannot be read: the PLY header has no format line.");
}

}  // namespace
}  // namespace qv::matching
