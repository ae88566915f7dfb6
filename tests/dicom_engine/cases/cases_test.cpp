/*
 * Exercises the routes that choose files through a desktop window, store uploaded meshes, serve
 * scans with their colour images, inspect CT folders and archives, and close a case. Most tests
 * follow one path: prepare files in a temporary world or an answer in the fake window, send a real
 * HTTP request to a served router, then compare status, JSON body and the files left on disk. The
 * fake window also records the environment and arguments it was started with, so a test sets the
 * answer before the request and reads the record after it. Unpack progress outlives a single test,
 * which makes the position of the first test matter.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

// The ITK headers come before httplib's: the resolver header it pulls in defines a macro `_res`
// that Eigen inside ITK uses as a parameter name.
#include "dicom_engine/sources/world.h"
#include "dicom_engine/volume/volume.h"

#include "core/files.h"
#include "core/text.h"
#include "dicom_engine/cases/cases.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/archives/archives.h"
#include "fixtures/window/fake_window.h"
#include "http/http.h"
#include "http/serve.h"

namespace qv::cases {
namespace {

using testing::write_text;

// First in this file, so that it runs before any test here has unpacked an archive.
TEST(UnpackProgress, BeforeAnyUnpackingIsInactiveAndNameless) {
    // The progress record keeps the name of the last archive even after unpacking ends, as the
    // two-series test below shows with "scan.zip". An empty name can therefore be seen only while
    // nothing in this process has been unpacked, and a test placed above this one must not inspect
    // an archive.
    test::ServedRouters served{router()};
    auto [status, answer] = served.get("/case/unpack-progress");
    EXPECT_EQ(status, 200);
    // The percentage is null, not 0, while nothing is being unpacked, so a reader has to accept
    // both null and a number.
    EXPECT_EQ(answer, Json({{"active", false}, {"name", ""}, {"percent", nullptr}}));
}

// Gives each test its own world, window and server. Members are built in the order they are
// declared, and the window's folder lies inside the world, so `world` has to stay above `window`.
class Cases : public ::testing::Test {
protected:
    testing::ImportWorld world;
    testing::FakeWindow window{world / "window"};
    test::ServedRouters served{router()};

    std::vector<std::string> args() const { return window.args(); }
    // Fetches the recorded arguments on each call and compares whole arguments, so "--title=X"
    // matches only with its complete value. After another request the same question may get a
    // different answer.
    bool has_arg(const std::string& arg) const {
        auto a = args();
        return std::find(a.begin(), a.end(), arg) != a.end();
    }
};

// ---- File-choice routes ------------------------------------------------------------------------

TEST_F(Cases, EachDialogRouteShowsItsWindowAndShapesTheAnswer) {
    // One row pairs a request with what the window must be told (mode to new_folder), what the
    // window then answers (chosen), and the path the route must return.
    struct Case {
        std::string route;
        Json body;
        std::string mode, title, filter, name, multi, new_folder;
        std::vector<std::string> chosen;
        Json path;
    };
    // Held in a variable because the label, "DICOM, DICOMDIR or archive", has to survive with its
    // comma; only bars and semicolons separate parts of this text.
    const std::string open_filter = "DICOM, DICOMDIR or archive|*.dcm;*.dicom;*.zip;*.rar;DICOMDIR;*.*";
    // The rows also fix how a path is finished. "/g/guide" gains ".stl"; "/g/GUIDE.STL" stays as
    // it is because the suffix is compared without regard to case; "/g/guide.stl.bak" ends in
    // another suffix and becomes "/g/guide.stl.bak.stl". When two files come back for a single
    // choice, the first one is taken. The STL save route uses a title from the body, while the
    // project save route ignores one.
    const std::vector<Case> cases = {
        {"/files/pick-folder", nullptr, "folder", "Choose a DICOM folder", "", "", "1", "0", {"/x/DICOM"}, "/x/DICOM"},
        {"/files/pick-ct-file", nullptr, "open", "Choose a DICOM file, DICOMDIR, or ZIP / RAR archive", open_filter, "",
         "0", "0", {"/x/a.zip", "/x/b.zip"}, "/x/a.zip"},
        {"/files/pick-store", nullptr, "folder", "Choose the folder where saved cases are kept", "", "", "1", "1",
         {"/cases"}, "/cases"},
        {"/files/pick-stl-save", Json::object(), "save", "Save the surgical guide as", "STL file|*.stl", "", "1", "0",
         {"/g/guide"}, "/g/guide.stl"},
        {"/files/pick-stl-save", {{"name", "upper"}, {"title", "Save the upper guide"}}, "save", "Save the upper guide",
         "STL file|*.stl", "upper", "1", "0", {"/g/GUIDE.STL"}, "/g/GUIDE.STL"},
        {"/files/pick-stl-save", Json::object(), "save", "Save the surgical guide as", "STL file|*.stl", "", "1", "0",
         {"/g/guide.stl.bak"}, "/g/guide.stl.bak.stl"},
        {"/files/pick-export-folder", nullptr, "folder", "Choose a folder for the STL files", "", "", "1", "1",
         {"/out"}, "/out"},
        {"/files/pick-project-save", {{"name", "Case 7"}, {"title", "not shown"}}, "save", "Save the project as",
         "Quorvane project|*.qvcase", "Case 7", "1", "0", {"/p/case"}, "/p/case.qvcase"},
        {"/files/pick-project", nullptr, "open", "Open a project", "Quorvane project|*.qvcase", "", "0", "0",
         {"/p/a.qvcase"}, "/p/a.qvcase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.body.dump());
        // The answer has to be in place before the request, since the route waits for the window
        // and replies with its choice.
        window.choose(c.chosen);
        auto [status, answer] = served.post(c.route, c.body.is_null() ? Json::object() : c.body);
        ASSERT_EQ(status, 200) << answer;
        EXPECT_EQ(answer, Json({{"path", c.path}}));
        auto env = window.env();
        EXPECT_EQ(env["QV_MODE"], c.mode);
        EXPECT_EQ(env["QV_TITLE"], c.title);
        EXPECT_EQ(env["QV_FILTER"], c.filter);
        EXPECT_EQ(env["QV_NAME"], c.name);
        EXPECT_EQ(env["QV_MULTI"], c.multi);
        EXPECT_EQ(env["QV_NEWFOLDER"], c.new_folder);
        EXPECT_TRUE(has_arg("--title=" + c.title));
        // Comparing the two truth values checks both directions: the flag is there for a folder
        // window and absent for the others.
        EXPECT_EQ(has_arg("--directory"), c.mode == "folder");
        EXPECT_EQ(has_arg("--save"), c.mode == "save");
        EXPECT_FALSE(has_arg("--multiple")) << "every open route here asks for one file";
    }
}

TEST_F(Cases, CancellingAnyWindowChoosesNothing) {
    // These seven routes share one shape for a cancelled window, a null path with status 200, so
    // cancelling is an ordinary outcome and not an error.
    for (const char* route : {"/files/pick-folder", "/files/pick-ct-file", "/files/pick-store", "/files/pick-stl-save",
                              "/files/pick-export-folder", "/files/pick-project-save", "/files/pick-project"}) {
        SCOPED_TRACE(route);
        window.cancel();
        auto [status, answer] = served.post(route, Json::object());
        EXPECT_EQ(status, 200);
        EXPECT_EQ(answer, Json({{"path", nullptr}}));
    }
    // Scan choice is checked apart because it answers with a list, and cancelling leaves that list
    // empty instead of null.
    window.cancel();
    auto [status, answer] = served.post("/files/pick-scans", Json::object());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, Json::parse(R"({"files": []})"));
}

TEST_F(Cases, ScanChoiceNamesItsJawAndListsSizesAndKinds) {
    struct Jaw {
        std::string query, title;
        bool multiple;
    };
    // A known jaw asks for exactly one file and names the jaw in the title. The value is compared
    // exactly, so "Upper" with a capital is treated like no jaw at all and gives the general
    // window with multiple choice.
    for (const auto& jaw : std::vector<Jaw>{{"", "Choose scan files", true},
                                            {"?jaw=lower", "Choose the lower jaw scan", false},
                                            {"?jaw=upper", "Choose the upper jaw scan", false},
                                            {"?jaw=Upper", "Choose scan files", true}}) {
        SCOPED_TRACE(jaw.query);
        // Cancelling is enough here, because the loop looks at how the window was asked and not at
        // what was chosen.
        window.cancel();
        auto [status, answer] = served.post("/files/pick-scans" + jaw.query, Json::object());
        ASSERT_EQ(status, 200) << answer;
        EXPECT_EQ(window.env()["QV_TITLE"], jaw.title);
        EXPECT_EQ(window.env()["QV_MULTI"], jaw.multiple ? "1" : "0");
        EXPECT_EQ(window.env()["QV_FILTER"], "Scan files|*.stl;*.ply;*.obj");
        EXPECT_EQ(has_arg("--multiple"), jaw.multiple);
        // The same three patterns travel in two spellings: joined by semicolons in QV_FILTER and
        // by spaces in the command-line filter.
        EXPECT_TRUE(has_arg("--file-filter=Scan files | *.stl *.ply *.obj"));
    }

    // The sizes tell units and rounding apart. 1310720 / 1048576 is exactly 1.25 and must be shown
    // as 1.2, so a tie goes to the even digit; 1572864 / 1048576 is 1.5, whereas dividing by a
    // million would give 1.6.
    write_text(world / "scans" / "upper.STL", std::string(1310720, 's'));
    write_text(world / "scans" / "lower.ply", std::string(1572864, 'p'));
    write_text(world / "scans" / "empty.obj", "");
    const std::string upper = (world / "scans" / "upper.STL").string(), lower = (world / "scans" / "lower.ply").string(),
                      empty = (world / "scans" / "empty.obj").string();
    // The answer must keep this order, which is neither alphabetical nor by size.
    window.choose({upper, lower, empty});
    auto [status, answer] = served.post("/files/pick-scans", Json::object());
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["files"], Json::parse(R"([
        {"path": ")" + upper + R"(", "name": "upper.STL", "kind": "STL", "size_mb": 1.2},
        {"path": ")" + lower + R"(", "name": "lower.ply", "kind": "PLY", "size_mb": 1.5},
        {"path": ")" + empty + R"(", "name": "empty.obj", "kind": "OBJ", "size_mb": 0.0}])"));

    window.choose({lower});
    auto [one_status, one] = served.post("/files/pick-scans", Json::object());
    EXPECT_EQ(one_status, 200);
    EXPECT_EQ(one["files"].size(), 1u) << "one file of a multiple choice is still a list";

    write_text(world / "scans" / "notes.txt", "x");
    // A single unsuitable file refuses the whole choice, even though the scan before it is valid,
    // and the message names the unsuitable one.
    window.choose({upper, (world / "scans" / "notes.txt").string()});
    auto [bad_status, bad] = served.post("/files/pick-scans", Json::object());
    EXPECT_EQ(bad_status, 400);
    EXPECT_EQ(bad, Json({{"detail", "notes.txt is not an STL, PLY or OBJ file."}}));
}

TEST_F(Cases, WindowFailuresAnswerWithTheirCause) {
    // out, err and status are what the fake window program prints and returns; detail is the
    // sentence the route must build from them.
    struct Case {
        std::string label, out, err;
        int status;
        std::string detail;
    };
    std::string long_error;
    // Each line is 9 characters with its carriage return and line feed, and the number is padded
    // to two digits to keep it so. A hundred lines make 900, and the next statement puts 100 times
    // "x" in front to reach 1000.
    for (int i = 0; i < 100; ++i) long_error += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r\n";
    long_error = std::string(1000 - long_error.size(), 'x') + long_error;
    std::string tail = strip(long_error);
    std::string lf_tail;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (!(tail[i] == '\r')) lf_tail += tail[i];
    lf_tail = lf_tail.substr(lf_tail.size() - 300);
    // White space around the error text is dropped, as the "no display" row shows with its leading
    // line feed and trailing blank. A failure that prints nothing still answers 500, with nothing
    // after the colon.
    const std::vector<Case> cases = {
        {"long error", "", long_error, 2, "Could not open the file window: " + lf_tail},
        {"no display", "", "\n(zenity:1): Gtk-WARNING **: cannot open display: \n", 1,
         "Could not open the file window: (zenity:1): Gtk-WARNING **: cannot open display:"},
        {"silent failure", "", "", 3, "Could not open the file window: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        window.answer(c.out, c.status, c.err);
        auto [status, answer] = served.post("/files/pick-folder", Json::object());
        EXPECT_EQ(status, 500);
        EXPECT_EQ(answer, Json({{"detail", c.detail}}));
    }

    ::setenv("PATH", (world / "empty-bin").string().c_str(), 1);
    // With PATH pointing at a folder that this test never creates, the window program cannot be
    // started at all. The system's own error text then takes the place of the program's output.
    auto [status, answer] = served.post("/files/pick-folder", Json::object());
    EXPECT_EQ(status, 500);
    EXPECT_EQ(answer, Json({{"detail", "Could not open the file window: No such file or directory"}}));
}

TEST_F(Cases, TextsTravelUnchangedAndTheCallsValuesWin) {
    ::setenv("QV_TITLE", "left over from the program's own environment", 1);
    // Letters outside ASCII go out through the environment and an argument and come back through
    // the program's output, so this one name checks each of those ways.
    const std::string name = "Zoë Ærø 山田";
    // The line feeds around the path must be stripped, and the blank first lines must not be taken
    // for the choice.
    window.answer("\n\n/Patients/Zoë Ærø/山田.qvcase\n\n");
    auto [status, answer] = served.post("/files/pick-project-save", {{"name", name}});
    ::unsetenv("QV_TITLE");
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["path"], "/Patients/Zoë Ærø/山田.qvcase");
    EXPECT_EQ(window.env()["QV_NAME"], name);
    // A QV_TITLE was already set in this process when the window was started. The value given by
    // the call has to replace the inherited one, or the window would show the leftover title.
    EXPECT_EQ(window.env()["QV_TITLE"], "Save the project as");
    EXPECT_TRUE(has_arg("--filename=" + name));
}

TEST(FilterString, TurnsFileTypeListsIntoTheWindowsFormsFilter) {
    struct Case {
        FileTypes types;
        std::string filter;
    };
    // Blanks between patterns become semicolons, and bars separate a label from its patterns as
    // well as one type from the next. So "A b" with "*.a *.b" turns into "A b|*.a;*.b": the blank
    // inside the label stays. An empty list gives an empty text without a stray bar.
    const std::vector<Case> cases = {
        {{}, ""},
        {SCAN_FILE_TYPES, "Scan files|*.stl;*.ply;*.obj"},
        {PROJECT_TYPES, "Quorvane project|*.qvcase"},
        {{{"A b", "*.a *.b"}, {"C, d", "*.c"}}, "A b|*.a;*.b|C, d|*.c"},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_string(c.types), c.filter);
}

// ---- Mesh upload -------------------------------------------------------------------------------

TEST_F(Cases, UploadedMeshesAreCheckedByNameAndLength) {
    // `answer` has two meanings: the number of triangles when status is 200, otherwise the detail
    // sentence.
    struct Case {
        std::string name;
        std::size_t bytes;
        int status;
        Json answer;
    };
    const fs::path folder = world / "meshes";
    fs::create_directories(folder);
    // A binary STL is 84 bytes of header and count plus 50 for each triangle. So 84 bytes hold 0
    // triangles and 134 hold (134 - 84) / 50 = 1, while 83 is too short and 135 leaves one byte
    // over.
    const std::vector<Case> cases = {
        {"a.stl", 84, 200, 0},
        {"b.stl", 83, 400, "The STL is incomplete."},
        {"c.STL", 134, 200, 1},
        {"d.stl", 135, 400, "The STL is incomplete."},
        {"e.stl.bak", 134, 400, "Save it as an .stl file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.bytes));
        const std::string target = (folder / c.name).string();
        // The bytes are all 7, so the count field inside the mesh would read as 117901063. The
        // small numbers expected in the table therefore have to come from the length of the body
        // and not from that field.
        auto answer = served.client().Post(("/files/save-stl?path=" + httplib::detail::encode_query_param(target)).c_str(),
                                           std::string(c.bytes, '\x07'), "application/octet-stream");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        Json body = Json::parse(answer->body);
        if (c.status == 200) {
            EXPECT_EQ(body, Json({{"path", target}, {"triangles", c.answer}}));
            EXPECT_EQ(fs::file_size(target), c.bytes);
        } else {
            EXPECT_EQ(body, Json({{"detail", c.answer}}));
            // A refused upload must not leave an empty or partial file under the requested name.
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST_F(Cases, AWrongNameIsRefusedBeforeTheBodyArrives) {
    // A request that announces a gigabyte and sends none of it: the answer must not wait for it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(served.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The blank line ends the head, so the server knows the path and the announced length but gets
    // no byte of the body.
    const std::string head = "POST /files/save-stl?path=guide.stl.bak HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(served.port()) + "\r\nContent-Length: 1000000000\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Limits each wait for data to 10 seconds. If the server did wait for the body, recv would
    // return -1 and the test would fail instead of hanging.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The head and the body of the answer may come in separate pieces.
    std::string answer;
    char buffer[4096];
    // Reads until the closing brace of the JSON body has arrived. The loop also ends when the
    // server closes the connection (0) or the wait runs out (-1), and the checks below then judge
    // whatever came.
    for (ssize_t got; answer.find("}") == std::string::npos && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    ASSERT_FALSE(answer.empty()) << "no answer within 10 s";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_NE(answer.find("Save it as an .stl file."), std::string::npos) << answer;
}

TEST_F(Cases, UniqueUploadsTakeTheNextFreeNumber) {
    const fs::path folder = world / "meshes";
    fs::create_directories(folder);
    // Sends a valid mesh of 134 bytes, one triangle, and returns only the parsed body. The status
    // is not looked at, so callers tell success from failure by "path" or "detail".
    auto upload = [&](const fs::path& target, bool unique) {
        std::string url = "/files/save-stl?path=" + httplib::detail::encode_query_param(target.string()) +
                          (unique ? "&unique=true" : "");
        auto answer = served.client().Post(url.c_str(), std::string(134, 'g'), "application/octet-stream");
        return Json::parse(answer->body);
    };
    // The first upload gets the plain name, and numbering starts at 2 once that name is taken.
    // Each call relies on the files left by the ones before it.
    EXPECT_EQ(upload(folder / "guide.stl", true)["path"], (folder / "guide.stl").string());
    EXPECT_EQ(upload(folder / "guide.stl", true)["path"], (folder / "guide (2).stl").string());
    EXPECT_EQ(upload(folder / "guide.stl", true)["path"], (folder / "guide (3).stl").string());
    write_text(folder / "Guide.STL", "old");
    // The number goes before the suffix, and the suffix of a numbered name is written in lower
    // case even when ".STL" was asked for. "guide (2).stl" already exists but does not count as
    // taken, because the names differ in case.
    EXPECT_EQ(upload(folder / "Guide.STL", true)["path"], (folder / "Guide (2).stl").string());
    EXPECT_EQ(upload(folder / "Guide.STL", false)["path"], (folder / "Guide.STL").string());
    EXPECT_EQ(fs::file_size(folder / "Guide.STL"), 134u) << "without unique the file is replaced";

    // The upload does not create a missing folder; the system's error is passed on with its
    // number, 2 for a missing file or folder.
    Json missing = upload(world / "no-such-folder" / "x.stl", false);
    EXPECT_TRUE(missing["detail"].get<std::string>().starts_with("Could not write the file: [Errno 2] ")) << missing;
}

// Calls save_mesh directly from eight threads that all ask for the same name. Looking for a free
// name and then creating it in two separate steps could let two of them pick the same one.
TEST(SaveMesh, ConcurrentUniqueWritesNeverShareAName) {
    testing::TempDir dir("qv-mesh");
    std::vector<std::future<SavedMesh>> writers;
    // std::launch::async gives each writer its own thread; the default policy may run them one
    // after another and hide a clash. The index is captured by value because the loop goes on
    // changing it.
    for (int i = 0; i < 8; ++i)
        writers.push_back(std::async(std::launch::async, [&, i] {
            // Each writer uses a valid length, 84 + 50 * i, and its own letter, so every file can
            // be traced to one writer.
            return save_mesh((dir / "guide.stl").string(), std::string(84 + 50 * i, static_cast<char>('a' + i)), true);
        }));
    std::set<fs::path> names;
    for (auto& w : writers) names.insert(w.get().path);
    EXPECT_EQ(names.size(), 8u);
    for (const auto& name : names) {
        // A file that holds more than one letter mixes the bytes of two writers, which distinct
        // names alone would not reveal.
        std::string bytes = read_file(name);
        EXPECT_EQ(bytes, std::string(bytes.size(), bytes[0])) << name << " was written by two uploads";
    }
}

// ---- Scan files and colour images -----------------------------------------------------------

TEST_F(Cases, ColourImagesAreFoundAsTheirReferencesSay) {
    struct Case {
        std::string label;
        std::string scan;                                     // file name of the scan
        std::vector<std::pair<std::string, std::string>> files;  // (relative name, content) beside it
        std::optional<std::string> image;                     // expected image beside the scan
    };
    // Each line is 8 bytes long. Dropping the first 8 leaves 199 lines and puts the mtllib line at
    // number 200, the last one searched; the full text puts it at 201, which is too late.
    std::string two_hundred;
    for (int i = 0; i < 200; ++i) two_hundred += "v 0 0 0\n";
    // Longer than the 4096 bytes of a PLY header that are searched, so a comment placed after it
    // is not found.
    std::string padding(5000, 'x');
    // An OBJ file leads to its image in two steps, scan to material library to image, while a PLY
    // header names it directly. The first mtllib line counts, but among map_Kd lines or
    // TextureFile comments the last one wins. Only the file name of the image reference is used
    // and looked up beside the scan: "C:\scans\textures\skin.png" finds "skin.png" there, yet an
    // image that really lies in "textures" is not found.
    const std::vector<Case> cases = {
        {"mtllib on line 1", "a.obj", {{"a.obj", "mtllib model.mtl\nv 0 0 0\n"}, {"model.mtl", "newmtl m\nmap_Kd skin.png\n"}, {"skin.png", "i"}}, "skin.png"},
        {"mtllib on line 200", "a.obj", {{"a.obj", two_hundred.substr(8) + "mtllib m.mtl\n"}, {"m.mtl", "map_Kd skin.png"}, {"skin.png", "i"}}, "skin.png"},
        {"mtllib on line 201", "a.obj", {{"a.obj", two_hundred + "mtllib m.mtl\n"}, {"m.mtl", "map_Kd skin.png"}, {"skin.png", "i"}}, std::nullopt},
        {"indented mtllib", "a.obj", {{"a.obj", "  mtllib m.mtl\n"}, {"m.mtl", "map_Kd skin.png"}, {"skin.png", "i"}}, std::nullopt},
        {"MTLLIB in capitals", "a.obj", {{"a.obj", "MTLLIB m.mtl\n"}, {"m.mtl", "map_Kd skin.png"}, {"skin.png", "i"}}, std::nullopt},
        {"map_kd in any case and indented", "a.OBJ", {{"a.OBJ", "mtllib m.mtl\r\n"}, {"m.mtl", "  MAP_KD  skin.JPG \r\n"}, {"skin.JPG", "i"}}, "skin.JPG"},
        {"the last diffuse map wins", "a.obj", {{"a.obj", "mtllib m.mtl\n"}, {"m.mtl", "map_Kd one.png\nmap_Kd two.png\n"}, {"one.png", "i"}, {"two.png", "i"}}, "two.png"},
        {"only the first mtllib counts", "a.obj", {{"a.obj", "mtllib gone.mtl\nmtllib m.mtl\n"}, {"m.mtl", "map_Kd skin.png"}, {"skin.png", "i"}}, std::nullopt},
        {"image named in a sub-folder is taken beside the scan", "a.obj", {{"a.obj", "mtllib m.mtl\n"}, {"m.mtl", "map_Kd textures/skin.png"}, {"textures/skin.png", "i"}}, std::nullopt},
        {"sub-folder reference, image beside the scan", "a.obj", {{"a.obj", "mtllib m.mtl\n"}, {"m.mtl", "map_Kd C:\\scans\\textures\\skin.png"}, {"skin.png", "i"}}, "skin.png"},
        {"library in a sub-folder", "a.obj", {{"a.obj", "mtllib sub/m.mtl\n"}, {"sub/m.mtl", "map_Kd skin.png"}, {"skin.png", "i"}}, "skin.png"},
        {"no diffuse map", "a.obj", {{"a.obj", "mtllib m.mtl\n"}, {"m.mtl", "Kd 1 1 1\n"}}, std::nullopt},
        {"unusable suffix", "a.obj", {{"a.obj", "mtllib m.mtl\n"}, {"m.mtl", "map_Kd skin.tif"}, {"skin.tif", "i"}}, std::nullopt},
        {"ply comment with spaces", "b.ply", {{"b.ply", "ply\nformat ascii 1.0\ncomment TextureFile my skin.jpg\nend_header\n"}, {"my skin.jpg", "i"}}, "my skin.jpg"},
        {"ply comment in lower case", "b.ply", {{"b.ply", "ply\ncomment texturefile skin.png\nend_header\n"}, {"skin.png", "i"}}, std::nullopt},
        {"ply comment after end_header", "b.ply", {{"b.ply", "ply\nend_header\ncomment TextureFile skin.png\n"}, {"skin.png", "i"}}, std::nullopt},
        {"ply comment beyond 4096 bytes", "b.ply", {{"b.ply", "ply\ncomment " + padding + "\ncomment TextureFile skin.png\nend_header\n"}, {"skin.png", "i"}}, std::nullopt},
        {"ply later comment wins", "b.ply", {{"b.ply", "ply\ncomment TextureFile a.png\ncomment TextureFile b.png\nend_header\n"}, {"a.png", "i"}, {"b.png", "i"}}, "b.png"},
        {"stl has none", "c.stl", {{"c.stl", "solid"}, {"c.png", "i"}}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A numbered folder for each row keeps the images of earlier rows from answering for a
        // later one.
        const fs::path folder = world / "scans" / std::to_string(n++);
        for (const auto& [name, content] : c.files) write_text(folder / name, content);
        auto found = texture_of(folder / c.scan);
        // The path is compared as well as the served bytes, because each image here holds the same
        // single letter and the body alone could not tell "one.png" from "two.png".
        EXPECT_EQ(found, c.image ? std::optional<fs::path>(folder / *c.image) : std::nullopt);

        auto answer = served.client().Get(("/scan/texture?path=" + httplib::detail::encode_query_param((folder / c.scan).string())).c_str());
        ASSERT_TRUE(answer);
        if (c.image) {
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "i");
        } else {
            EXPECT_EQ(answer->status, 404);
            EXPECT_EQ(Json::parse(answer->body), Json({{"detail", "This scan has no colour image."}}));
        }
    }
}

TEST_F(Cases, ScanFilesAreServedOnlyForScans) {
    write_text(world / "s" / "Upper.STL", "solid bytes");
    write_text(world / "s" / "model.png", "png");
    // A folder with the suffix of a scan: the name alone must not be enough, the path has to lead
    // to a file.
    fs::create_directories(world / "s" / "scan.stl");
    auto get = [&](const std::string& route, const fs::path& path) {
        return served.client().Get((route + "?path=" + httplib::detail::encode_query_param(path.string())).c_str());
    };
    auto ok = get("/scan/file", world / "s" / "Upper.STL");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "solid bytes");
    EXPECT_EQ(ok->get_header_value("Content-Type"), "application/octet-stream");
    struct Case {
        std::string route;
        fs::path path;
        std::string detail;
    };
    // Both routes refuse with 404, but only /scan/file repeats the file name. An existing image is
    // refused too, so /scan/file cannot be used to fetch other kinds of files.
    for (const auto& c : std::vector<Case>{
             {"/scan/file", world / "s" / "scan.stl", "Scan file not found: scan.stl"},
             {"/scan/file", world / "s" / "model.png", "Scan file not found: model.png"},
             {"/scan/file", world / "s" / "gone.obj", "Scan file not found: gone.obj"},
             {"/scan/texture", world / "s" / "model.png", "Scan file not found."},
             {"/scan/texture", world / "s" / "gone.ply", "Scan file not found."},
         }) {
        SCOPED_TRACE(c.path);
        auto answer = get(c.route, c.path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(Json::parse(answer->body), Json({{"detail", c.detail}}));
    }
    // Leaving out the parameter is a malformed request and answers 422, unlike a path that leads
    // to no scan.
    auto missing = served.client().Get("/scan/file");
    EXPECT_EQ(missing->status, 422);
}

TEST_F(Cases, OtherPagesCanNeitherReadScansNorWriteMeshes) {
    write_text(world / "s" / "u.stl", "solid");
    const std::string read_url = "/scan/file?path=" + httplib::detail::encode_query_param((world / "s" / "u.stl").string());
    const std::string write_url = "/files/save-stl?path=" + httplib::detail::encode_query_param((world / "s" / "w.stl").string());
    // Each header is tried alone, since either a foreign Origin or a foreign Host must be enough
    // for a refusal. The scan exists and 84 bytes are a valid mesh, so nothing but the header can
    // cause the 403.
    for (const httplib::Headers& headers :
         {httplib::Headers{{"Origin", "http://attacker.example"}}, httplib::Headers{{"Host", "attacker.example"}}}) {
        auto read = served.client().Get(read_url.c_str(), headers);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, 403);
        EXPECT_EQ(read->body.find("solid"), std::string::npos);
        auto write = served.client().Post(write_url.c_str(), headers, std::string(84, 'x'), "application/octet-stream");
        ASSERT_TRUE(write);
        EXPECT_EQ(write->status, 403);
        EXPECT_FALSE(fs::exists(world / "s" / "w.stl"));
    }
}

// ---- Inspection, unpack progress and close ---------------------------------------------------

std::vector<fs::path> write_ct(const fs::path& folder, std::size_t slices, const std::string& patient,
                               Spacing spacing = {0.3, 0.3, 0.5}, std::size_t rows = 3, std::size_t columns = 4) {
    // Slices come first, then rows, then columns. The default of 3 rows and 4 columns differs on
    // purpose from a square, so that swapped width and height would show.
    Array3<std::int16_t> voxels(slices, rows, columns);
    for (std::size_t i = 0; i < voxels.size(); ++i) voxels.data()[i] = static_cast<std::int16_t>(i % 700);
    phantom::SeriesTags tags;
    tags.patient_name = patient;
    return phantom::write_dicom_series(voxels, spacing, folder, tags);
}

TEST_F(Cases, InspectingAFolderTreeDescribesTheSeriesBelowIt) {
    write_ct(world / "Patient A" / "study" / "series", 25, "DOE^JOHN ");
    // The trailing slash is part of the check: the last component of such a path is empty, yet the
    // name must still be "Patient A".
    auto [status, answer] = served.post("/case/inspect", {{"folder_path", (world / "Patient A").string() + "/"}});
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["path"], (world / "Patient A" / "study" / "series").string());
    EXPECT_EQ(answer["name"], "Patient A");
    EXPECT_EQ(answer["slices"], 25);
    EXPECT_EQ(answer["width"], 4);
    EXPECT_EQ(answer["height"], 3);
    EXPECT_EQ(answer["pixel_mm"], Json::parse("[0.3, 0.3]"));
    // The caret between the name parts becomes a blank and the padding blank at the end is
    // dropped.
    EXPECT_EQ(answer["patient"]["name"], "DOE JOHN");
    EXPECT_EQ(answer["patient"]["study_date"], "2024-01-02");
    // The order of the keys is compared too. It is not alphabetical, so it depends on Json keeping
    // the order of insertion.
    std::vector<std::string> keys;
    for (const auto& item : answer.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "slices", "width", "height", "pixel_mm", "patient"}));

    // A series of 20 files directly in the chosen folder is the answer at once, named by itself.
    write_ct(world / "Twenty", 20, "A");
    auto [s20, twenty] = served.post("/case/inspect", {{"folder_path", (world / "Twenty").string()}});
    ASSERT_EQ(s20, 200) << twenty;
    EXPECT_EQ(twenty["path"], (world / "Twenty").string());
    EXPECT_EQ(twenty["name"], "Twenty");
    EXPECT_EQ(twenty["slices"], 20);
}

TEST_F(Cases, AnArchiveWithTwoSeriesOffersAChoice) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [where, count] : std::vector<std::pair<std::string, int>>{{"a/s1", 22}, {"b/s2", 21}}) {
        // The series is first written as loose files and then packed under its relative folder,
        // because that folder is what the answer gives back as "where".
        for (const auto& file : write_ct(world / "build" / where, count, "X"))
            members.emplace_back(where + "/" + file.filename().string(), read_file(file));
    }
    fixtures::write_zip_libzip(world / "scan.zip", members);
    auto [status, answer] = served.post("/case/inspect", {{"folder_path", (world / "scan.zip").string()}});
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["from"], (world / "scan.zip").string());
    ASSERT_EQ(answer["choose"].size(), 2u);
    EXPECT_EQ(answer["choose"][0]["where"], "a/s1");
    EXPECT_EQ(answer["choose"][0]["slices"], 22);
    EXPECT_EQ(answer["choose"][1]["where"], "b/s2");
    EXPECT_EQ(answer["choose"][1]["slices"], 21);
    // The unpacked files have to outlast the request, or the path offered for the choice would
    // lead nowhere.
    EXPECT_TRUE(fs::exists(fs::path(answer["choose"][0]["path"].get<std::string>())));

    auto [after_status, after] = served.get("/case/unpack-progress");
    EXPECT_EQ(after_status, 200);
    // Once unpacking is over the percentage returns to null, but the archive's name stays.
    EXPECT_EQ(after, Json({{"active", false}, {"name", "scan.zip"}, {"percent", nullptr}}));
}

TEST_F(Cases, InspectionFailuresAnswerTheirSentences) {
    write_text(world / "notes.txt", "not a picture");
    struct Case {
        fs::path path;
        std::string detail;
    };
    // A missing path gets the folder sentence even when it is spelled like a file, as
    // "nowhere.dcm" shows. Only an existing file is judged by its kind.
    for (const auto& c : std::vector<Case>{{world / "nowhere", "Folder not found."},
                                           {world / "nowhere.dcm", "Folder not found."},
                                           {world / "notes.txt", "notes.txt is not a DICOM file, a DICOMDIR, or a ZIP or RAR archive."}}) {
        SCOPED_TRACE(c.path);
        auto [status, answer] = served.post("/case/inspect", {{"folder_path", c.path.string()}});
        EXPECT_EQ(status, 400);
        EXPECT_EQ(answer, Json({{"detail", c.detail}}));
    }
}

TEST_F(Cases, UnpackProgressMovesWhileALargeArchiveUnpacks) {
    std::vector<std::pair<std::string, std::string>> members;
    // Sixty blocks of 4 MiB make 240 MiB to unpack, enough work for the polling below to catch it
    // in progress.
    const std::string block(4 << 20, '\0');
    for (int i = 0; i < 60; ++i) members.emplace_back("big/part" + std::to_string(i) + ".bin", block);
    fixtures::write_zip_libzip(world / "large.zip", members);
    // Destroys the entries, and with them 240 MiB of memory, before the unpacking starts.
    members.clear();

    std::atomic<bool> done{false};
    // The inspection request blocks until the archive is unpacked, so it runs on its own thread
    // while this one polls. `done` is atomic because the two threads share it.
    auto inspection = std::async(std::launch::async, [&] {
        auto result = served.post("/case/inspect", {{"folder_path", (world / "large.zip").string()}});
        done = true;
        return result;
    });
    std::set<std::int64_t> seen;
    while (!done) {
        auto [status, now] = served.get("/case/unpack-progress");
        // Readings taken before or after the unpacking have no number and are skipped. The set
        // keeps distinct values, so two entries mean that the percentage really moved.
        if (now["active"] == true && now["percent"].is_number()) seen.insert(now["percent"].get<std::int64_t>());
    }
    auto [status, answer] = inspection.get();
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer, Json({{"detail", "No CT was found in large.zip."}}));
    EXPECT_GE(seen.size(), 2u) << "progress readings while unpacking";
    for (auto percent : seen) EXPECT_LE(percent, 100);
}

TEST_F(Cases, ClosingACaseFreesItsVoxelFile) {
    write_ct(world / "ct", 24, "A", {0.5, 0.5, 0.5}, 6, 6);
    // Loading and current_volume work on the case selected here. It is the default one because the
    // close request below carries no case prefix and has to reach the same case.
    sessions::CaseScope scope(sessions::DEFAULT_CASE);
    volume::load_volume((world / "ct").string());
    auto loaded = sessions::current_volume();
    ASSERT_TRUE(loaded);
    // Copied while the volume is still held, since the path is needed after the volume has gone.
    const fs::path voxels = loaded->file;
    // Gives up the test's own hold on the volume, so that it cannot keep the volume alive past the
    // close. The file must still exist at this point, because the case holds the volume too.
    loaded.reset();
    ASSERT_TRUE(fs::exists(voxels));
    auto [status, answer] = served.post("/case/close", Json::object());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, Json({{"closed", true}}));
    EXPECT_FALSE(fs::exists(voxels));
    EXPECT_FALSE(sessions::current_volume());
    auto [again_status, again] = served.post("/case/close", Json::object());
    EXPECT_EQ(again, Json({{"closed", true}})) << "closing an empty case is no error";
}

}  // namespace
}  // namespace qv::cases
