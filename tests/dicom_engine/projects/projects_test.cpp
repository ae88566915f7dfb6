// The ITK headers come before httplib's: the resolver header it pulls in defines a macro `_res`
// that Eigen inside ITK uses as a parameter name.
#include "dicom_engine/sources/world.h"
#include "dicom_engine/volume/volume.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <set>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/files.h"
#include "core/json.h"
#include "core/numeric.h"
#include "dicom_engine/cases/cases.h"
#include "dicom_engine/projects/projects.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/archives/archives.h"
#include "http/http.h"
#include "http/serve.h"
#include "platform/platform.h"

namespace qv::projects {
namespace {

using testing::write_text;

// What the tests check about one archive member. The flag utf8_flag is set for non-ASCII names
// alone: an ASCII name reads the same under either encoding, so it counts as unflagged whatever
// the archive says.
struct Entry {
    std::string name;
    bool stored = false;
    bool utf8_flag = false;
};

// The members of a ZIP file in archive order, as libzip reads them.
std::vector<Entry> entries(const fs::path& archive_path) {
    int code = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
    // A file that does not open as an archive ends the test with its path in the message, before
    // the null handle can reach the calls below.
    if (!archive) throw std::runtime_error("not a ZIP file: " + archive_path.string());
    std::vector<Entry> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
        zip_uint8_t os = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &os, &attributes);
        // The raw form is the stored bytes as they stand. The strict form follows the ZIP rule
        // that a name without the UTF-8 flag is code page 437, converted to UTF-8. The bytes C3 AB
        // therefore stay "ë" when flagged and become "├½" when not, and comparing the two forms
        // reveals the flag.
        std::string raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        std::string strict = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        // A flagged name reads the same raw and strictly; an unflagged non-ASCII one is converted.
        bool ascii = std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x80; });
        // The name is copied into a string here because stat.name points into memory owned by the
        // archive, which is released after the loop.
        out.push_back({stat.name, stat.comp_method == ZIP_CM_STORE, !ascii && raw == strict});
    }
    // Discarding closes the archive without writing anything back, which is all a read needs.
    zip_discard(archive);
    return out;
}

// Reads one member whole, in a single read of the size the archive states for it. The archive must
// open and hold the member, since no result is checked here; the callers run entries() on the same
// file first.
std::string member_text(const fs::path& archive_path, const std::string& name) {
    int code = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
    zip_stat_t stat;
    zip_stat(archive, name.c_str(), 0, &stat);
    zip_file_t* file = zip_fopen(archive, name.c_str(), 0);
    std::string text(stat.size, '\0');
    zip_fread(file, text.data(), text.size());
    zip_fclose(file);
    zip_discard(archive);
    return text;
}

// Writes a small series of 6 x 6 slices. The values count up with the voxel index and wrap at 900;
// the 20 slices the tests ask for make 720 voxels, so they hold 0 to 719, each once.
std::vector<fs::path> write_ct(const fs::path& folder, std::size_t slices) {
    Array3<std::int16_t> voxels(slices, 6, 6);
    for (std::size_t i = 0; i < voxels.size(); ++i) voxels.data()[i] = static_cast<std::int16_t>(i % 900);
    return phantom::write_dicom_series(voxels, {0.4, 0.4, 0.4}, folder);
}

// A member with nothing unusual: not deflated, no UTF-8 flag, and no false checksum or stated
// size. Tests that need a damaged member start from this and override a field, or spell out all
// six values.
fixtures::ZipMember plain(std::string name, std::string data) {
    return {std::move(name), std::move(data), false, false, std::nullopt, std::nullopt};
}

// Each test gets a new fixture and so its own world folder, which holds the sources, the exported
// files and the cases folder. Requests go through the served router and come back as a status and
// a JSON answer. Imported projects land in cases() / "projects".
class Projects : public ::testing::Test {
protected:
    testing::ImportWorld world;
    test::ServedRouters served{router()};
    fs::path cases() const { return world / "cases"; }

    // The example case: a CT folder with a subfolder, an OBJ with its library and image, and a
    // scan that is gone; `library` names the library from the OBJ.
    Json example(const std::string& library = "upper.mtl") {
        write_ct(world / "Patients" / "A" / "CT", 20);
        write_text(world / "Patients" / "A" / "CT" / "s" / "notes.txt", "a subfolder file");
        write_text(world / "scans" / "upper.obj", "# scan\nmtllib " + library + "\nv 0 0 0\n");
        // With "sub/upper.mtl" the library lies one folder below the OBJ, while the image it names
        // stays beside the OBJ. Both layouts have to survive packing for the scan to keep its
        // colours.
        write_text(world / "scans" / library, "newmtl skin\nmap_Kd upper.png\n");
        write_text(world / "scans" / "upper.png", "colour");
        std::string obj = (world / "scans" / "upper.obj").string();
        std::string windows_form = obj;
        std::replace(windows_form.begin(), windows_form.end(), '/', '\\');
        // The last nine characters are "upper.obj". A path such as "/w/scans/upper.obj" becomes
        // "\w\scans\Upper.OBJ\": other separators, other letter case and a trailing separator. The
        // export has to recognise it as the same scan.
        windows_form = windows_form.substr(0, windows_form.size() - 9) + "Upper.OBJ\\";
        // The scan's path also appears as a bare string in notes, among values of other types that
        // must come back unchanged. The patient's name carries non-ASCII letters through both
        // directions.
        return Json{{"patient", {{"name", "Zoë Ærø"}}},
                    {"ct", {{"path", (world / "Patients" / "A" / "CT").string()}}},
                    {"scans", Json::array({{{"path", obj}}, {{"path", (world / "scans" / "gone.stl").string()}}})},
                    {"design", {{"scans", Json::array({{{"path", windows_form}}})}, {"n", 3}}},
                    {"notes", Json::array({obj, 1.5, true, nullptr})}};
    }
};

TEST_F(Projects, ExportPacksTheCaseAndImportGivesItBackWithItsColours) {
    for (const std::string library : {"upper.mtl", "sub/upper.mtl"}) {
        SCOPED_TRACE(library);
        Json data = example(library);
        // The destination ends in .zip on purpose, since the export swaps the suffix. This test
        // does not create the folder either, so the export has to.
        const fs::path dest = world / "out" / library / "case.zip";
        auto [status, answer] = served.post("/project/export", {{"dest", dest.string()}, {"data", data}});
        ASSERT_EQ(status, 200) << answer;
        const fs::path written = world / "out" / library / "case.qvcase";
        EXPECT_EQ(answer["path"], written.string());
        // 20 slices and notes.txt make 21, and the OBJ, its image and its library bring it to 24.
        // The document case.json is not counted in files, so the archive holds 25 members.
        EXPECT_EQ(answer["files"], 24) << "20 slices, the subfolder file, the scan, its image and its library";
        EXPECT_EQ(answer["missing_scans"], Json::array({"gone.stl"}));
        EXPECT_EQ(answer["size_mb"], py_round(static_cast<double>(fs::file_size(written)) / 1048576.0, 1));
        // The .part file is a stage of the writing and must be gone once the project is in place.
        EXPECT_FALSE(fs::exists(written.string() + ".part"));

        auto members = entries(written);
        ASSERT_EQ(members.size(), 25u);
        EXPECT_EQ(members[0].name, "case.json");
        std::set<std::string> names;
        for (const auto& m : members) {
            EXPECT_TRUE(m.stored) << m.name << " is compressed";
            names.insert(m.name);
        }
        for (const std::string& expected : std::vector<std::string>{"ct/s/notes.txt", "ct/IM0001.dcm", "scans/0/upper.obj",
                                                                     "scans/0/upper.png", "scans/0/" + library})
            EXPECT_TRUE(names.count(expected)) << expected;

        const std::string text = member_text(written, "case.json");
        Json packed = Json::parse(text);
        EXPECT_EQ(text, dump_python(packed, false)) << "the store's own JSON form";
        // Paths of packed files become "@project/" tokens, which the import later turns into paths
        // under the new folder. The missing scan keeps its original path, as there is nothing in
        // the archive to point at.
        EXPECT_EQ(packed["ct"]["path"], "@project/ct");
        EXPECT_EQ(packed["scans"][0]["path"], "@project/scans/0/upper.obj");
        EXPECT_EQ(packed["scans"][1]["path"], data["scans"][1]["path"]);
        // The backslashed, differently cased spelling gets the same token as the plain path, so
        // both places still name one scan after an import.
        EXPECT_EQ(packed["design"]["scans"][0]["path"], "@project/scans/0/upper.obj");
        EXPECT_EQ(packed["notes"], Json::parse(R"(["@project/scans/0/upper.obj", 1.5, true, null])"));
        // The export adds this entry to the document, and the import takes it out again before it
        // hands the data back.
        EXPECT_EQ(packed["project"], Json::parse(R"({"missing_scans": ["gone.stl"]})"));

        auto [in_status, imported] = served.post("/project/import", {{"path", written.string()}});
        ASSERT_EQ(in_status, 200) << imported;
        const fs::path folder = imported["folder"].get<std::string>();
        // The name of the folder is left open here: the second round imports another case.qvcase
        // into the same projects folder, where the first name is already taken.
        EXPECT_EQ(folder.parent_path(), cases() / "projects");
        EXPECT_FALSE(imported["data"].contains("project"));
        EXPECT_EQ(imported["data"]["patient"]["name"], "Zoë Ærø");
        EXPECT_EQ(imported["data"]["ct"]["path"], (folder / "ct").string());
        EXPECT_EQ(imported["data"]["scans"][1]["path"], data["scans"][1]["path"]);
        const fs::path obj = imported["data"]["scans"][0]["path"].get<std::string>();
        EXPECT_EQ(obj, folder / "scans" / "0" / "upper.obj");
        // The image is found by following the OBJ to its library and the library to the image, so
        // this fails if the library was packed anywhere but at the relative place the OBJ names.
        EXPECT_EQ(cases::texture_of(obj), folder / "scans" / "0" / "upper.png") << "the scan shows its colours";

        sessions::CaseScope scope("imported");
        const volume::Loaded loaded = volume::load_volume(imported["data"]["ct"]["path"].get<std::string>());
        // The size is given as columns, rows and slices, the reverse of the array order in
        // write_ct, where slices come first.
        EXPECT_EQ(loaded.size, (std::array<std::size_t, 3>{6, 6, 20}));
        sessions::close_current();
        // The sources are removed so that the next round starts clean. A leftover scans/upper.mtl
        // from the first round would otherwise lie beside the OBJ while the second round tests the
        // library in the subfolder.
        fs::remove_all(world / "Patients");
        fs::remove_all(world / "scans");
    }
}

TEST_F(Projects, TheExampleCasePacksSixFilesWithTheDocumentFirst) {
    write_text(world / "Patients" / "A" / "CT" / "IM1", "1");
    write_text(world / "Patients" / "A" / "CT" / "IM2", "2");
    write_text(world / "Patients" / "A" / "CT" / "s" / "IM3", "3");
    write_text(world / "Scans" / "upper.obj", "mtllib upper.mtl\n");
    write_text(world / "Scans" / "upper.mtl", "map_Kd upper.png\n");
    write_text(world / "Scans" / "upper.png", "png");
    Json data = {{"ct", {{"path", (world / "Patients" / "A" / "CT").string()}}},
                 {"scans", Json::array({{{"path", (world / "Scans" / "upper.obj").string()}},
                                        {{"path", (world / "Scans" / "gone.stl").string()}}})}};
    auto [status, answer] = served.post("/project/export", {{"dest", (world / "A.qvcase").string()}, {"data", data}});
    ASSERT_EQ(status, 200) << answer;
    // Three CT files and three files for the scan make six; the document is the seventh member.
    EXPECT_EQ(answer["files"], 6);
    EXPECT_EQ(answer["missing_scans"], Json::array({"gone.stl"}));
    auto members = entries(world / "A.qvcase");
    ASSERT_EQ(members.size(), 7u);
    EXPECT_EQ(members[0].name, "case.json");
    std::set<std::string> ct;
    // The order in which a folder lists its files is not fixed, so members 1 to 3 are compared as
    // a set. The scan's files that follow have a set order and are checked by position.
    for (std::size_t i = 1; i < 4; ++i) ct.insert(members[i].name);
    EXPECT_EQ(ct, (std::set<std::string>{"ct/IM1", "ct/IM2", "ct/s/IM3"}));
    EXPECT_EQ(members[4].name, "scans/0/upper.obj");
    EXPECT_EQ(members[5].name, "scans/0/upper.png") << "the colour image comes before the library";
    EXPECT_EQ(members[6].name, "scans/0/upper.mtl");
    for (const auto& m : members) EXPECT_TRUE(m.stored) << m.name;
}

TEST_F(Projects, ScansPackByKindAndMissingOnesKeepTheirNumber) {
    write_text(world / "ct.dcm", "one file CT");
    write_text(world / "s" / "lower.stl", "solid");
    write_text(world / "folder-scan" / "a.ply", "ply");
    write_text(world / "folder-scan" / "deep" / "b.png", "png");
    // The five entries cover a missing file, a file, a folder with a trailing slash, a value that
    // is not an object and an empty path. The number in a packed path is the index in this array,
    // so lower.stl gets scans/1 although it is the first scan that is packed.
    Json data = {{"ct", {{"path", (world / "ct.dcm").string()}}},
                 {"scans", Json::array({{{"path", (world / "gone.obj").string()}},
                                        {{"path", (world / "s" / "lower.stl").string()}},
                                        {{"path", (world / "folder-scan").string() + "/"}},
                                        "not an object",
                                        {{"path", ""}}})}};
    auto [status, answer] = served.post("/project/export", {{"dest", (world / "p").string()}, {"data", data}});
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["path"], (world / "p.qvcase").string());
    // One CT file, one STL and two files from the scan folder. The last two entries of the array
    // are passed over: they add no file and are not reported as missing.
    EXPECT_EQ(answer["files"], 4);
    EXPECT_EQ(answer["missing_scans"], Json::array({"gone.obj"}));
    std::set<std::string> names;
    for (const auto& m : entries(world / "p.qvcase")) names.insert(m.name);
    EXPECT_EQ(names, (std::set<std::string>{"case.json", "ct/ct.dcm", "scans/1/lower.stl", "scans/2/a.ply",
                                            "scans/2/deep/b.png"}));
    Json packed = Json::parse(member_text(world / "p.qvcase", "case.json"));
    EXPECT_EQ(packed["ct"]["path"], "@project/ct/ct.dcm");
    EXPECT_EQ(packed["scans"][1]["path"], "@project/scans/1/lower.stl");
    // A scan that is a folder gets a token for the folder itself, without the trailing slash,
    // while a single file gets its own name at the end, as the CT does above.
    EXPECT_EQ(packed["scans"][2]["path"], "@project/scans/2");
}

TEST_F(Projects, AProjectSavedInsideItsOwnCtIsNotPackedIntoItself) {
    write_ct(world / "CT", 20);
    Json data = {{"ct", {{"path", (world / "CT").string()}}}};
    write_text(world / "CT" / "case.qvcase.part", "a leftover of an earlier attempt");
    // The first round meets the leftover .part file in the CT folder, and the second also meets
    // the project the first one wrote there. Both must still count 20 files; a project that took
    // itself in would grow with each save.
    for (int round = 0; round < 2; ++round) {
        auto [status, answer] = served.post("/project/export", {{"dest", (world / "CT" / "case.qvcase").string()}, {"data", data}});
        ASSERT_EQ(status, 200) << answer;
        EXPECT_EQ(answer["files"], 20) << "round " << round;
        for (const auto& m : entries(world / "CT" / "case.qvcase"))
            EXPECT_FALSE(m.name.ends_with(".qvcase") || m.name.ends_with(".part")) << m.name;
    }
}

TEST(ProjectDestination, TheSuffixBecomesQvcase) {
    struct Case {
        std::string given, written;
    };
    // An existing suffix is replaced, not added to. The comparison ignores letter case, so .QVCASE
    // stays as typed, and a dot in a folder name such as "/a.b" does not count as a suffix.
    for (const auto& c : std::vector<Case>{{"/a/case.zip", "/a/case.qvcase"},
                                           {"/a/case", "/a/case.qvcase"},
                                           {"/a/case.old", "/a/case.qvcase"},
                                           {"/a/case.QVCASE", "/a/case.QVCASE"},
                                           {"/a.b/case", "/a.b/case.qvcase"}})
        EXPECT_EQ(project_destination(c.given), fs::path(c.written)) << c.given;
}

TEST_F(Projects, ExportFailuresLeaveTheDestinationAsItWas) {
    // A missing CT refuses the whole export, unlike a missing scan, which is merely listed in the
    // answer. Data that names no CT at all is refused with 400 as well.
    auto [status, answer] = served.post("/project/export", {{"dest", (world / "x").string()},
                                                            {"data", {{"ct", {{"path", (world / "none").string()}}}}}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, Json({{"detail", "The CT of this case was not found, so it cannot be put in the project."}}));
    auto [empty_status, empty] = served.post("/project/export", {{"dest", (world / "x").string()}, {"data", Json::object()}});
    EXPECT_EQ(empty_status, 400);

    write_text(world / "old.qvcase", "the earlier project");
    write_text(world / "ct" / "IM1", "x");
    try {
        // The writer is called directly with a list that names a file not on the disk, as if it
        // had vanished after the folder was listed. The first member can be read, so the failure
        // comes with part of the work done.
        write_project(world / "old.qvcase", "{}", {{world / "ct" / "IM1", "ct/IM1"}, {world / "ct" / "vanished", "ct/IM2"}});
        FAIL() << "a vanished file was packed";
    } catch (const Refused& e) {
        EXPECT_EQ(http::status_of(e.refusal.kind), 500);
        EXPECT_TRUE(e.refusal.sentence.starts_with("Could not write the project: ")) << e.refusal.sentence;
    }
    // The earlier project must survive a failed write, which means the destination may not be
    // touched until the new archive is complete. The unfinished .part file must not stay behind
    // either.
    EXPECT_EQ(read_file(world / "old.qvcase"), "the earlier project");
    EXPECT_FALSE(fs::exists(world / "old.qvcase.part"));

    write_text(world / "a-file", "in the way");
    Json data = {{"ct", {{"path", (world / "ct").string()}}}};
    // A plain file stands where the destination's folder should be, so the folder cannot be made.
    // This is a failure to write and answers 500, whereas a missing CT answers 400.
    auto [blocked_status, blocked] = served.post("/project/export", {{"dest", (world / "a-file" / "p.qvcase").string()}, {"data", data}});
    EXPECT_EQ(blocked_status, 500);
    EXPECT_TRUE(blocked["detail"].get<std::string>().starts_with("Could not write the project: ")) << blocked;
}

TEST(ProjectFolder, NamesComeFromTheFileNameAndStayFree) {
    testing::TempDir dir("qv-projects");
    fs::create_directories(dir / "Case");
    fs::create_directories(dir / "Case (2)");
    struct Case {
        std::string file, folder;
    };
    // The suffix goes first, then characters such as a comma, a dot or a tab become underscores:
    // "implant.plan.qvcase" gives "implant_plan". Letters, digits and numerals of other scripts
    // stay. A name of blanks falls back to "project", and with Case and Case (2) already present
    // the next free one is Case (3).
    for (const auto& c : std::vector<Case>{{"Upper jaw, final.qvcase", "Upper jaw_ final"},
                                           {"implant.plan.qvcase", "implant_plan"},
                                           {"Zoë 山田 ١٢.qvcase", "Zoë 山田 ١٢"},
                                           {"Ⅻ½.qvcase", "Ⅻ½"},
                                           {"   .qvcase", "project"},
                                           {"a\tb.qvcase", "a_b"},
                                           {"Case.qvcase", "Case (3)"}})
        EXPECT_EQ(project_folder(dir.path(), c.file), dir / c.folder) << c.file;
}

TEST_F(Projects, BrokenProjectsAreRefusedAsTheirDamageSays) {
    const fixtures::ZipMember document = plain("case.json", R"({"a": 1})");
    struct Case {
        std::string label;
        std::vector<fixtures::ZipMember> members;
        std::string detail;
        bool folder_made;
    };
    const std::string damaged = "This project file is damaged.";
    // Bad member names, repeated members and a missing document are found from the archive's
    // listing, so no folder is made. A wrong checksum shows when the data is read, by which time
    // the folder exists; folder_made records this difference. "ct/IM1" and "ct/./IM1" differ as
    // text but lead to the same place, so they count as repeated.
    std::vector<Case> broken = {
        {"climbs out", {document, plain("../x", "evil")}, damaged, false},
        {"absolute", {document, plain("/abs", "evil")}, damaged, false},
        {"backslashes", {document, plain("a\\..\\..\\x", "evil")}, damaged, false},
        {"sibling folder", {document, plain("../Case2/x", "evil")}, damaged, false},
        {"repeated document", {document, plain("ct/IM1", "voxels"), plain("case.json", R"({"b": 2})")}, damaged, false},
        {"repeated through a dot", {document, plain("ct/IM1", "one"), plain("ct/./IM1", "two")}, damaged, false},
        {"no case.json", {plain("sub/case.json", "{}")}, "This is not a Quorvane project.", false},
        {"flipped checksum", {document, {"ct/IM1", "voxels", false, false, 0x12345678u, std::nullopt}},
         "This is not a Quorvane project, or it is damaged.", true},
    };
    // Only Windows reads a colon as a drive or a stream.
    if (platform::path_style() == PathStyle::windows) broken.push_back({"drive letter", {document, plain("C:/x", "evil")}, damaged, false});
    int n = 0;
    for (const auto& c : broken) {
        SCOPED_TRACE(c.label);
        const fs::path file = world / "broken" / ("Case" + std::to_string(n++) + ".qvcase");
        fixtures::write_zip(file, c.members);
        // The projects folder may not exist before the first import that gets as far as unpacking,
        // so its absence counts as zero entries. Comparing the counts also catches a member that
        // escaped into the projects folder itself.
        const std::size_t before = fs::exists(cases() / "projects")
                                       ? std::distance(fs::directory_iterator(cases() / "projects"), {})
                                       : 0;
        auto [status, answer] = served.post("/project/import", {{"path", file.string()}});
        EXPECT_EQ(status, 400);
        EXPECT_EQ(answer, Json({{"detail", c.detail}}));
        const std::size_t after = fs::exists(cases() / "projects")
                                      ? std::distance(fs::directory_iterator(cases() / "projects"), {})
                                      : 0;
        EXPECT_EQ(after, before + (c.folder_made ? 1 : 0));
    }
    // Nothing may have been written next to the archives either.
    EXPECT_FALSE(fs::exists(world / "broken" / "x"));
    EXPECT_FALSE(fs::exists(world / "broken" / "Case2"));

    // Text that is no archive gets the same sentence as a damaged one, while a path with no file
    // behind it gets a sentence of its own.
    write_text(world / "text.qvcase", "just some text, no archive");
    auto [text_status, text] = served.post("/project/import", {{"path", (world / "text.qvcase").string()}});
    EXPECT_EQ(text_status, 400);
    EXPECT_EQ(text, Json({{"detail", "This is not a Quorvane project, or it is damaged."}}));
    auto [none_status, none] = served.post("/project/import", {{"path", (world / "nothing.qvcase").string()}});
    EXPECT_EQ(none_status, 400);
    EXPECT_EQ(none, Json({{"detail", "Project file not found."}}));
}

TEST_F(Projects, ImportReadsCodePage437NamesAndResolvesOnlyTokens) {
    const std::string document = R"({"ct": {"path": "@project/ct"}, "list": [["@project/scans/0/a b.stl"]],)"
                                 R"( "@project/key": "@project/", "mid": "x @project/y", "upper": "@PROJECT/y",)"
                                 R"( "n": 2, "project": {"missing_scans": []}})";
    // Byte 81 is "ü" in code page 437. Its literal is split because a hex escape takes in every
    // hex digit that follows, and "be" in "ber" would be read as part of it. The last two names
    // both hold the bytes C3 AB, and the flag alone decides how they are read.
    fixtures::write_zip(world / "Names.qvcase", {plain("case.json", document),
                                                 {"\x81" "ber.txt", "cp437", false, false, {}, {}},
                                                 {"Zo\xC3\xAB.txt", "utf-8", false, true, {}, {}},
                                                 {"\xC3\xAB-unflagged.txt", "cp437 too", false, false, {}, {}}});
    auto [status, answer] = served.post("/project/import", {{"path", (world / "Names.qvcase").string()}});
    ASSERT_EQ(status, 200) << answer;
    const fs::path folder = answer["folder"].get<std::string>();
    EXPECT_EQ(folder, cases() / "projects" / "Names");
    EXPECT_EQ(read_file(folder / "über.txt"), "cp437");
    EXPECT_EQ(read_file(folder / "Zoë.txt"), "utf-8");
    EXPECT_EQ(read_file(folder / "├½-unflagged.txt"), "cp437 too");
    // A string is resolved when it starts with exactly "@project/", at any depth of the document.
    // Keys stay as they are, as do a token in the middle of a string and one in capitals. A bare
    // "@project/" gives the folder itself, and the "project" entry is dropped.
    Json expected = {{"ct", {{"path", (folder / "ct").string()}}},
                     {"list", Json::array({Json::array({(folder / "scans" / "0" / "a b.stl").string()})})},
                     {"@project/key", folder.string()},
                     {"mid", "x @project/y"},
                     {"upper", "@PROJECT/y"},
                     {"n", 2}};
    EXPECT_EQ(answer["data"], expected);
    // Importing the same file again makes a second folder and leaves the first one alone.
    auto [again_status, again] = served.post("/project/import", {{"path", (world / "Names.qvcase").string()}});
    EXPECT_EQ(again["folder"], (cases() / "projects" / "Names (2)").string());
}

TEST_F(Projects, TokensThatLeaveTheProjectFolderAreRefused) {
    struct Case {
        std::string token;
        std::optional<fs::path> place;   // inside the project folder; none when refused
    };
    const bool windows = platform::path_style() == PathStyle::windows;
    // What counts is where a token ends up, not whether it holds "..": "a/../../x" goes down one
    // and up two and so leaves, while "ct/../scans/0/a.stl" stays inside. Backslashes separate
    // folders here on each platform. The accepted places name files that are not in the archive,
    // so resolving a token does not require its file.
    const std::vector<Case> cases = {
        {"@project/../x", std::nullopt},
        {"@project/a/../../x", std::nullopt},
        {"@project//etc/passwd", std::nullopt},
        {"@project/..\\x", std::nullopt},
        {"@project/a\\..\\..\\x", std::nullopt},
        {"@project/C:/x", windows ? std::nullopt : std::optional<fs::path>(fs::path("C:") / "x")},
        {"@project/ct/../scans/0/a.stl", fs::path("scans") / "0" / "a.stl"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const fs::path file = world / "tokens" / ("Tokens" + std::to_string(n++) + ".qvcase");
        // The extra pair of braces makes scans an array holding one object, the shape a case
        // document has.
        fixtures::write_zip(file, {plain("case.json", Json({{"scans", {{{"path", c.token}}}}}).dump())});
        auto [status, answer] = served.post("/project/import", {{"path", file.string()}});
        if (c.place) {
            ASSERT_EQ(status, 200) << answer;
            const fs::path folder = answer["folder"].get<std::string>();
            // The answer may still contain the ".." of the token, so the path is normalised before
            // it is compared.
            EXPECT_EQ(fs::path(answer["data"]["scans"][0]["path"].get<std::string>()).lexically_normal(),
                      folder / *c.place);
        } else {
            EXPECT_EQ(status, 400) << answer;
            EXPECT_EQ(answer, Json({{"detail", "This project file is damaged."}}));
        }
    }
}

TEST_F(Projects, ProjectsOfMoreThan65535MembersRoundTrip) {
    const fs::path ct = world / "many";
    fs::create_directories(ct);
    // The classic ZIP directory counts its members in 16 bits, up to 65535, and larger archives
    // need the ZIP64 records. These files, the scan and case.json make 65602 members.
    constexpr int FILES = 65600;
    for (int i = 0; i < FILES; ++i) write_text(ct / ("f" + std::to_string(i)), std::to_string(i));
    write_text(world / "names" / "Zoë.stl", "solid");
    Json data = {{"ct", {{"path", ct.string()}}}, {"scans", Json::array({{{"path", (world / "names" / "Zoë.stl").string()}}})}};
    auto [status, answer] = served.post("/project/export", {{"dest", (world / "many.qvcase").string()}, {"data", data}});
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["files"], FILES + 1);
    auto members = entries(world / "many.qvcase");
    ASSERT_EQ(members.size(), static_cast<std::size_t>(FILES + 2));
    // The one non-ASCII name must carry the UTF-8 flag, or a reader that follows the ZIP rule
    // would take it for code page 437.
    for (const auto& m : members) EXPECT_EQ(m.utf8_flag, m.name == "scans/0/Zoë.stl") << m.name;

    auto [in_status, imported] = served.post("/project/import", {{"path", (world / "many.qvcase").string()}});
    ASSERT_EQ(in_status, 200) << imported.dump().substr(0, 300);
    const fs::path folder = imported["folder"].get<std::string>();
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "ct"), {}), FILES);
    // The highest-numbered file holds its own number, so its contents show that it was not lost or
    // mixed up with another.
    EXPECT_EQ(read_file(folder / "ct" / "f65599"), "65599");
    EXPECT_EQ(read_file(folder / "scans" / "0" / "Zoë.stl"), "solid");
}

// A colon is a letter of a file name outside Windows: a scan saved at "12:30" comes back.
TEST_F(Projects, NamesWithAColonRoundTripOutsideWindows) {
    // The choice is made at run time because the path rules come from the platform module, the
    // same source the import tests above use.
    if (platform::path_style() == PathStyle::windows) GTEST_SKIP() << "a colon names a drive or a stream here";
    write_text(world / "ct" / "IM1", "voxels");
    write_text(world / "scans" / "scan 12:30.stl", "solid");
    Json data = {{"ct", {{"path", (world / "ct").string()}}},
                 {"scans", Json::array({{{"path", (world / "scans" / "scan 12:30.stl").string()}}})}};
    auto [status, answer] = served.post("/project/export", {{"dest", (world / "Lunch.qvcase").string()}, {"data", data}});
    ASSERT_EQ(status, 200) << answer;
    auto [in_status, imported] = served.post("/project/import", {{"path", (world / "Lunch.qvcase").string()}});
    ASSERT_EQ(in_status, 200) << imported;
    const fs::path folder = imported["folder"].get<std::string>();
    // The colon has to pass twice: as a member name that is unpacked and as part of a token that
    // is resolved.
    EXPECT_EQ(imported["data"]["scans"][0]["path"], (folder / "scans" / "0" / "scan 12:30.stl").string());
    EXPECT_EQ(read_file(folder / "scans" / "0" / "scan 12:30.stl"), "solid");
}

// The disk is asked for the members' stated sizes before anything is unpacked, as for a CT archive.
TEST_F(Projects, ImportAsksTheDiskForTheStatedSizesFirst) {
    fixtures::ZipMember big = plain("ct/IM1", "voxels");
    // The member really holds six bytes. The false size is enough to test the disk check without a
    // file of gigabytes.
    big.stated_size = 3'000'000'000;
    fixtures::write_zip(world / "Big.qvcase", {plain("case.json", "{}"), big});
    // The free space is one byte below 3.8e9, so the request fails by the smallest margin.
    world->disk = 3'799'999'999;   // 3e9 x 1.1 + 5e8 is asked for
    auto [status, answer] = served.post("/project/import", {{"path", (world / "Big.qvcase").string()}});
    EXPECT_EQ(status, 507);
    EXPECT_EQ(answer, Json({{"detail", "Not enough disk space to unpack this file: it needs about 3.8 GB free on " +
                                           (cases() / "projects").string() + "."}}));
    // The refusal must come before the project's folder is made, so there is nothing to clean up.
    EXPECT_FALSE(fs::exists(cases() / "projects" / "Big"));
}

// A member stops the moment it inflates past its stated size, and what it wrote goes with it.
TEST_F(Projects, AMemberInflatingPastItsStatedSizeIsStoppedAndRemoved) {
    // Eight MiB of zeros deflate to a small fraction of that, and the member claims to hold 100
    // bytes. Going by the claim, the disk check has no reason to refuse it, so the limit has to
    // hold during unpacking.
    fixtures::ZipMember bomb = plain("ct/IM1", std::string(8 << 20, '\0'));
    bomb.deflate = true;
    bomb.stated_size = 100;
    fixtures::write_zip(world / "Bomb.qvcase", {plain("case.json", "{}"), plain("ct/IM0", "first"), bomb});
    auto [status, answer] = served.post("/project/import", {{"path", (world / "Bomb.qvcase").string()}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, Json({{"detail", "This is not a Quorvane project, or it is damaged."}}));
    const fs::path folder = cases() / "projects" / "Bomb";
    // Members are unpacked in archive order, so IM0 is complete before the bad member is reached.
    // It stays, and so does the folder; the file that ran over is the one removed.
    EXPECT_EQ(read_file(folder / "ct" / "IM0"), "first");
    EXPECT_FALSE(fs::exists(folder / "ct" / "IM1"));
}

#ifndef _WIN32
// An export killed part way leaves libzip's temporary ("p.qvcase.part.XXXXXX") in the user's folder;
// the next export of the same destination removes what killed ones left, and nothing else.
TEST_F(Projects, TheNextExportRemovesWhatKilledExportsLeft) {
    const fs::path folder = world / "out", destination = folder / "p.qvcase", ct = world / "big" / "IM1";
    fs::create_directories(folder);
    fs::create_directories(ct.parent_path());
    {
        std::ofstream out(ct, std::ios::binary);   // 64 MiB, sparse: quick to read, slow enough to write
        out.seekp((std::streamoff{64} << 20) - 1);
        out.put('x');
    }
    // Lists the names in the folder that begin with the part file's name. This takes in the plain
    // .part file, libzip's temporaries and the user's own p.qvcase.part.notes, but not the
    // finished project or files of another project.
    auto leftovers = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("p.qvcase.part")) names.insert(name);
        }
        return names;
    };
    int kills = 0;
    // Whether a kill lands while the child is writing is a matter of timing, so up to 20 attempts
    // are made to get two.
    for (int attempt = 0; attempt < 20 && kills < 2; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Nothing thrown may leave this block, or the child would carry on through the test as
            // a second copy of it. Leaving by _exit also skips the destructors and exit handlers
            // it shares with the parent, among them any that clean up the test's folders.
            try {
                write_project(destination, "{}", {{ct, "ct/IM1"}});
            } catch (...) {
            }
            ::_exit(0);
        }
        // Killed the moment libzip's temporary is there.
        int status = 0;
        bool ended = false;
        while (!ended) {
            bool writing = false;
            for (const std::string& name : leftovers()) writing = writing || name.size() > std::string("p.qvcase.part").size();
            if (writing) break;
            // With WNOHANG the call returns 0 while the child runs and its process id once it has
            // ended. In that case the child is already reaped, so it must not be killed or waited
            // for again.
            ended = ::waitpid(child, &status, WNOHANG) == child;
        }
        if (ended) continue;   // it finished first: try again
        ::kill(child, SIGKILL);
        // Waiting for the killed child makes sure it has stopped touching the folder before the
        // next attempt or the checks below.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ++kills;
    }
    ASSERT_EQ(kills, 2);
    EXPECT_FALSE(leftovers().empty()) << "a killed export leaves its temporary";
    // The four files mark the limits of the cleanup. A six-character ending like libzip's goes,
    // and so does the plain .part file. The five-letter "notes" stays, and so does a temporary
    // that belongs to other.qvcase.
    write_text(folder / "p.qvcase.part.Zz09Yy", "left by a kill in an earlier run");
    write_text(folder / "p.qvcase.part.notes", "the user's own");
    write_text(folder / "other.qvcase.part.Ab12Cd", "another project's");
    write_text(folder / "p.qvcase.part", "an earlier part file");
    // An empty file list still makes a valid project holding just the document, so the cleanup can
    // be tested without packing the large file again.
    write_project(destination, "{}", {});
    EXPECT_EQ(leftovers(), std::set<std::string>{"p.qvcase.part.notes"});
    EXPECT_TRUE(fs::exists(folder / "other.qvcase.part.Ab12Cd"));
    EXPECT_TRUE(fs::is_regular_file(destination));
}
#endif

}  // namespace
}  // namespace qv::projects
