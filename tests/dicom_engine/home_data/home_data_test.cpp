#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "dicom_engine/home_data/home_data.h"
#include "dicom_engine/saved/saved.h"
#include "fixtures/files/full_disk.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/files/write_text.h"
#include "fixtures/window/fake_window.h"
#include "http/http.h"
#include "http/serve.h"
#include "platform/fake_platform.h"

namespace qv::home_data {
namespace {

using testing::write_text;

// Real child processes and files, a cases folder of the test's own, and a clock whose waits take
// at most 5 ms of real time, so that the browser's long waits end soon while it really runs.
class PrintPlatform : public testing::FakePlatform {
public:
    // Starting programs and looking them up go to the native platform; the folders, the
    // environment settings and the clock remain those of the fake.
    platform::ProcessResult run(const platform::ProcessSpec& spec, std::chrono::milliseconds timeout) override { return native_->run(spec, timeout); }
    std::unique_ptr<platform::Child> start(const platform::ProcessSpec& spec) override { return native_->start(spec); }
    std::optional<fs::path> find_on_path(const std::string& name) const override { return native_->find_on_path(name); }
    // The fake clock moves on by the full d while the thread rests for 5 ms at most: a wait of 10
    // s is over in 5 ms of real time, yet code that compares clock readings sees 10 s pass. The
    // short real rest gives a child process time to work.
    void sleep(std::chrono::milliseconds d) override {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(5)));
        advance(d);
    }

private:
    std::unique_ptr<platform::Platform> native_ = platform::make_native();
};

// Installs the test's platform for the length of its life and puts the earlier one back at the
// end. Paths below its temporary folder are written as world / "name".
class World {
public:
    World() {
        auto fake = std::make_unique<PrintPlatform>();
        fake->data_dir = dir_ / "data";
        fake->temp = dir_ / "tmp";
        fs::create_directories(fake->temp);
        // The settings file is named through the environment and in turn names the cases folder,
        // so both have to be in place before a route asks for them. The fake is filled in
        // completely before it is handed over.
        fake->environment["QV_SETTINGS"] = (dir_ / "settings" / "settings.json").string();
        write_text(dir_ / "settings" / "settings.json", Json{{"cases_dir", (dir_ / "cases").string()}}.dump());
        previous_ = platform::install(std::move(fake));
    }
    ~World() {
        // install() returned the platform that was in use, and it goes back here while the
        // temporary folder still exists: members are destroyed only after this body.
        platform::install(std::move(previous_));
    }
    fs::path operator/(const fs::path& more) const { return dir_ / more; }

private:
    // Declared before dir_, whose initialiser reads its path.
    qv::testing::TempFolder folder_{"qv-home"};
    fs::path dir_ = folder_.path();
    std::unique_ptr<platform::Platform> previous_;
};

// The order of the members matters. The window takes its folder from world, and the server is made
// last; destruction runs backwards, so the server goes first and the platform it uses is put back
// last.
class HomeData : public ::testing::Test {
protected:
    World world;
    testing::FakeWindow window{world / "window"};
    test::ServedRouters served{router(), saved::router()};
    fs::path cases() const { return world / "cases"; }
    fs::path clinics_file() const { return cases() / "_data" / "clinics.json"; }

    // The ASSERT ends this helper only, not the test that called it. The test is marked as failed
    // and goes on.
    void save_case(const std::string& id, const Json& data) {
        auto [status, answer] = served.post("/cases/" + id, {{"data", data}});
        ASSERT_EQ(status, 200) << answer;
    }
    // Reads the file itself and not an answer of the server, so a value that was answered but
    // never stored is noticed.
    Json document(const std::string& id) const { return Json::parse(read_file(cases() / (id + ".json"))); }
    // Sends the body as it stands, for tests that need a broken body, raw image bytes or extra
    // headers. An answer that is not JSON gives null with its status kept, while no answer at all
    // throws.
    std::pair<int, Json> post_raw(const std::string& path, const std::string& body,
                                  const httplib::Headers& headers = {}) const {
        auto answer = served.client().Post(path.c_str(), headers, body, "application/json");
        if (!answer) throw std::runtime_error("no answer");
        // The false turns exceptions off: a text that does not parse comes back as a discarded
        // value, which the next line turns into null.
        Json parsed = Json::parse(answer->body, nullptr, false);
        return {answer->status, parsed.is_discarded() ? Json(nullptr) : parsed};
    }
};

// ---- Clinics -----------------------------------------------------------------------------------

TEST(CleanName, CollapsesPythonWhiteSpaceAndCutsTo120Characters) {
    struct Case {
        std::string given, cleaned;
    };
    // The last row shows that the cut comes after the collapsing and is not followed by another
    // trim: 119 letters, one space and "b" make 121 characters, and the first 120 end in the
    // space. The control characters \x1c and \x1f count as white space, as in Python.
    const std::vector<Case> cases = {
        {"  Dr  Smith ", "Dr Smith"},
        {"\tDr\u00a0Smith\u202fJr\x1c\x1f", "Dr Smith Jr"},
        {"Zoë\u3000山田 ١٢٣", "Zoë 山田 ١٢٣"},
        {"\u200bDr", "\u200bDr"},                 // a zero-width space is no white space in Python
        {std::string(130, 'a'), std::string(120, 'a')},
        {std::string(119, 'a') + "  b", std::string(119, 'a') + " "},
    };
    for (const auto& c : cases) EXPECT_EQ(_clean_name(c.given), c.cleaned) << c.given;
    // A lambda takes two bytes in UTF-8, so the 130 letters are 260 bytes and the expected 120
    // letters are 240. A cut by bytes would leave 60 letters.
    std::string greek;
    for (int i = 0; i < 130; ++i) greek += "λ";
    std::string cut;
    for (int i = 0; i < 120; ++i) cut += "λ";
    EXPECT_EQ(_clean_name(greek), cut) << "lengths are counted in characters, not bytes";
    // Three names with nothing left after trimming: no characters, ASCII blanks, and blanks
    // outside ASCII.
    for (const char* empty : {"", "   \t\n", "\u00a0\u2028"}) {
        // Caught by hand, because both the status and the sentence of the refusal are checked.
        try {
            _clean_name(empty);
            ADD_FAILURE() << "no error for an empty name";
        } catch (const Refused& e) {
            EXPECT_EQ(http::status_of(e.refusal.kind), 400);
            EXPECT_EQ(e.refusal.sentence, "Type the clinic or doctor name.");
        }
    }
}

TEST(WholeAmount, RoundsHalfToEvenAndNeverBelowZero) {
    struct Case {
        double given;
        std::int64_t whole;
    };
    // 2.5 goes down to 2 and 3.5 up to 4, each to the even neighbour; rounding halves upward would
    // give 3 for the first. Likewise 98.5 becomes 98 but 99.5 becomes 100. Negative amounts end at
    // 0.
    for (const auto& c : std::vector<Case>{{-3, 0}, {2.5, 2}, {3.5, 4}, {2.49, 2}, {7, 7}, {0.5, 0}, {99.5, 100}, {98.5, 98}, {12.4, 12}})
        EXPECT_EQ(whole_amount(c.given), c.whole) << c.given;
}

TEST_F(HomeData, ClinicsAreAddedRenamedPricedAndDeleted) {
    auto [empty_status, empty] = served.get("/clinics");
    EXPECT_EQ(empty, Json::parse(R"({"clinics": []})"));
    EXPECT_FALSE(fs::exists(cases() / "_data")) << "listing makes nothing";

    // The name is stored trimmed and with single spaces, and the price 2.5 is stored as 2.
    auto [status, smith] = served.post("/clinics", {{"name", "  Dr  Smith "}, {"price", 2.5}});
    ASSERT_EQ(status, 200) << smith;
    // An id is a "k", hexadecimal digits and possibly some x at the end, which keep ids of the
    // same moment apart.
    EXPECT_TRUE(std::regex_match(smith["id"].get<std::string>(), std::regex("k[0-9a-f]+x*"))) << smith;
    EXPECT_EQ(smith["name"], "Dr Smith");
    EXPECT_EQ(smith["price"], 2);
    // The file is compared as text, so the order of the keys and the spaces after colons and
    // commas are fixed as well.
    EXPECT_EQ(read_file(clinics_file()), R"({"clinics": [{"id": ")" + smith["id"].get<std::string>() +
                                             R"(", "name": "Dr Smith", "price": 2}]})");

    // Adding a known name answers with the clinic that is there and changes nothing: the price
    // stays 2 although 90 was sent.
    auto [same_status, same] = served.post("/clinics", {{"name", "DR SMITH"}, {"price", 90}});
    EXPECT_EQ(same, smith) << "a name differing only in letter case and spaces is the same clinic";

    // Starts with the first clinic's id, so the five names below must bring the set to six.
    std::set<std::string> ids{smith["id"].get<std::string>()};
    for (const char* name : {"Zoë Ærø", "straße", "STRASSE", "İlk", "Ⅻ clinic"}) {
        auto [s, clinic] = served.post("/clinics", {{"name", name}});
        ASSERT_EQ(s, 200) << clinic;
        EXPECT_EQ(clinic["name"], name) << "lower-casing is no case folding: straße and STRASSE differ";
        ids.insert(clinic["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 6u) << "ids added in the same millisecond differ by a final x";
    // Finds the clinic added above, which shows that letters outside ASCII are lower-cased as
    // well.
    auto [zoe_status, zoe] = served.post("/clinics", {{"name", "ZOË ÆRØ"}});
    EXPECT_EQ(zoe["name"], "Zoë Ærø");
    auto [dot_status, dot] = served.post("/clinics", {{"name", "i̇lk"}});
    EXPECT_EQ(dot["name"], "İlk") << "İ lower-cases to i with a combining dot, as Python's str.lower does";

    const std::string id = smith["id"];
    // The new name differs from the clinic's own only in letter case. The search for a clash must
    // leave out the clinic being renamed, or this would be refused.
    auto [rename_status, renamed] = served.post("/clinics/" + id, {{"name", "dr smith"}, {"price", 3.5}});
    EXPECT_EQ(rename_status, 200) << renamed;
    EXPECT_EQ(renamed, Json({{"id", id}, {"name", "dr smith"}, {"price", 4}}));
    auto [clash_status, clash] = served.post("/clinics/" + id, {{"name", "STRASSE"}});
    EXPECT_EQ(clash_status, 400);
    EXPECT_EQ(clash, Json({{"detail", "Another clinic already has this name."}}));
    // The empty body is accepted as such; the unknown id is what gets refused.
    auto [unknown_status, unknown] = served.post("/clinics/k0", Json::object());
    EXPECT_EQ(unknown_status, 404);
    EXPECT_EQ(unknown, Json({{"detail", "This clinic is not in the list."}}));

    // The saved case refers to the clinic by its id, and that is what holds up the deletion.
    save_case("c1", {{"clinic", id}});
    auto [in_use_status, in_use] = served.post("/clinics/" + id + "/delete", Json::object());
    EXPECT_EQ(in_use_status, 400);
    EXPECT_EQ(in_use, Json({{"detail", "This clinic has 1 case(s). Move them to another clinic first."}}));
    // Saving null for the clinic releases it, so the same request to delete now succeeds.
    save_case("c1", {{"clinic", nullptr}});
    auto [deleted_status, deleted] = served.post("/clinics/" + id + "/delete", Json::object());
    EXPECT_EQ(deleted, Json({{"deleted", true}}));
    auto [list_status, list] = served.get("/clinics");
    // Six clinics were added and one is deleted.
    EXPECT_EQ(list["clinics"].size(), 5u);
    for (const auto& clinic : list["clinics"]) EXPECT_NE(clinic["id"], id);
}

TEST_F(HomeData, AnUnreadableClinicsFileIsListedEmptyAndNeverReplaced) {
    // Four ways to be unusable: broken JSON, bytes that are not UTF-8, a list at the top, and an
    // object where the list of clinics belongs. The last two parse without error, so the shape has
    // to be checked too.
    for (const std::string& content : {std::string("{not json"), std::string("\xff\xfe garbage"), std::string("[1, 2]"),
                                      std::string(R"({"clinics": {"a": 1}})")}) {
        SCOPED_TRACE(content);
        write_text(clinics_file(), content);
        auto [status, list] = served.get("/clinics");
        EXPECT_EQ(status, 200);
        EXPECT_EQ(list, Json::parse(R"({"clinics": []})"));
        // Adding, changing and deleting each read the list before writing it. If they took the
        // empty list that the reading route shows, they would write it over a file that someone
        // may still repair.
        for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
                 {"/clinics", {{"name", "New"}}}, {"/clinics/k1", {{"price", 3}}}, {"/clinics/k1/delete", Json::object()}}) {
            auto [write_status, answer] = served.post(path, body);
            EXPECT_EQ(write_status, 500) << path;
            EXPECT_EQ(answer, Json({{"detail", "The clinics file cannot be read."}})) << path;
        }
        // Checked after all three attempts: the file holds the same bytes as before.
        EXPECT_EQ(read_file(clinics_file()), content);
    }
    // A readable list with stray entries is another matter. The write keeps the unknown field
    // "extra" of the valid clinic, but drops the number 7, the entry without an id and the key
    // "other" beside the list.
    write_text(clinics_file(), R"({"clinics": [{"id": "k1", "name": "A", "price": 1, "extra": [1]}, 7, {"name": "no id"}], "other": 1})");
    auto [status, changed] = served.post("/clinics/k1", {{"price", 2}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(read_file(clinics_file()), R"({"clinics": [{"id": "k1", "name": "A", "price": 2, "extra": [1]}]})");
}

// ---- Account and clinic of a case -------------------------------------------------------------

TEST_F(HomeData, AccountAndClinicAreSetOnSavedCasesOnly) {
    save_case("c1", {{"patient", {{"name", "A"}}}});
    // Remembered so that the end of the test can show that neither the account nor the clinic
    // touched it.
    const std::string updated = document("c1")["updated"];
    struct Case {
        Json body, stored;
    };
    // The three bodies follow one another on the same case, so the last also shows that an account
    // is replaced as a whole: an empty body gives a null amount and paid false, with nothing left
    // of the values before. 99.5 is rounded to 100, and -5 becomes 0.
    for (const auto& c : std::vector<Case>{{{{"amount", 99.5}, {"paid", true}}, {{"amount", 100}, {"paid", true}}},
                                           {{{"amount", -5}}, {{"amount", 0}, {"paid", false}}},
                                           {Json::object(), {{"amount", nullptr}, {"paid", false}}}}) {
        auto [status, answer] = served.post("/cases/c1/account", c.body);
        EXPECT_EQ(status, 200) << answer;
        EXPECT_EQ(answer, c.stored);
        EXPECT_EQ(document("c1")["account"], c.stored);
    }
    auto [added_status, clinic] = served.post("/clinics", {{"name", "Clinic"}});
    const std::string id = clinic["id"];
    // An empty text and null are both taken as no clinic and stored as sent, without a look into
    // the list.
    for (const Json& value : {Json(id), Json(""), Json(nullptr)}) {
        auto [status, answer] = served.post("/cases/c1/clinic", {{"clinic", value}});
        EXPECT_EQ(status, 200) << answer;
        EXPECT_EQ(document("c1")["clinic"], value);
    }
    EXPECT_EQ(document("c1")["updated"], updated) << "these changes do not move the case in the list";
    EXPECT_EQ(document("c1")["patient"]["name"], "A");

    // The id starts with a small k. Unlike names, ids are compared with their letter case, so this
    // one is unknown.
    std::string upper = id;
    upper[0] = 'K';
    struct Refusal {
        std::string path;
        Json body;
        int status;
        std::string detail;
    };
    // The rows also fix the order of the checks. For the clinic route, an unknown clinic is
    // reported even when the case id is bad, so the clinic is looked up first. A body without a
    // clinic passes that step, and then the case that was never saved is refused.
    for (const auto& r : std::vector<Refusal>{{"/cases/c1/clinic", {{"clinic", upper}}, 404, "This clinic is not in the list."},
                                              {"/cases/bad.id/clinic", {{"clinic", "k0"}}, 404, "This clinic is not in the list."},
                                              {"/cases/bad.id/account", Json::object(), 400, "Bad case id."},
                                              {"/cases/never/account", Json::object(), 404, "Save the case first."},
                                              {"/cases/never/clinic", Json::object(), 404, "Save the case first."}}) {
        auto [status, answer] = served.post(r.path, r.body);
        EXPECT_EQ(status, r.status) << r.path;
        EXPECT_EQ(answer, Json({{"detail", r.detail}})) << r.path;
    }
    // A refused change must not start a document for the case.
    EXPECT_FALSE(fs::exists(cases() / "never.json"));
}

TEST_F(HomeData, ConcurrentSavesOfTheSameCaseLoseNoWrite) {
    // Three kinds of write meet on one document: the account, the clinic and a save with a key of
    // its own. Each has to read the file, change its part and write all of it back, so two that
    // overlap without a lock would lose one change.
    save_case("c1", {{"start", 0}});
    auto [added_status, clinic] = served.post("/clinics", {{"name", "Clinic"}});
    std::vector<std::future<int>> writers;
    // The launch policy gives each request a thread of its own; without it the library may put the
    // call off until get(). i is captured by value, since the loop goes on changing it.
    for (int i = 0; i < 24; ++i)
        writers.push_back(std::async(std::launch::async, [&, i] {
            if (i % 3 == 0) return served.post("/cases/c1/account", {{"amount", i}, {"paid", true}}).first;
            if (i % 3 == 1) return served.post("/cases/c1/clinic", {{"clinic", clinic["id"]}}).first;
            return served.post("/cases/c1", {{"data", {{"key" + std::to_string(i), i}}}}).first;
        }));
    // Waits for all the writers, so the document is read only when no request is running.
    for (auto& w : writers) EXPECT_EQ(w.get(), 200);
    Json final = document("c1");
    // The saves are i = 2, 5, 8 and so on to 23, eight keys that must all be there.
    for (int i = 2; i < 24; i += 3) EXPECT_EQ(final["key" + std::to_string(i)], i) << "save " << i << " was lost";
    // Which account was written last is left open, so only its presence is checked. The writers of
    // the clinic all send the same id, so that value is certain.
    EXPECT_TRUE(final.contains("account"));
    EXPECT_EQ(final["clinic"], clinic["id"]);
    EXPECT_EQ(final["start"], 0);
}

// ---- Kept guides and reports ------------------------------------------------------------------

TEST_F(HomeData, GuidesAreCopiedCountedAndStartADocumentFromTheCasesDescription) {
    struct Case {
        std::size_t bytes;
        std::int64_t triangles;
    };
    // The description used when the case has no document yet. "design" is in it to show that it
    // does not reach the document.
    const Json meta = {{"patient", {{"name", "Zoë"}}}, {"design", {{"x", 1}}}, {"scans", Json::array({1})}};
    std::vector<std::string> files;
    // The count is (bytes - 84) / 50 without the remainder: 133 bytes give 0, 134 give 1 and 184
    // give 2. A file of 50 bytes is shorter than the header and gives 0, not a negative number.
    for (const auto& c : std::vector<Case>{{84, 0}, {133, 0}, {134, 1}, {184, 2}, {50, 0}}) {
        // The entry keeps this upper-case name for display, while the stored copy gets a name made
        // from the date and time and ending in ".stl".
        const fs::path stl = world / "made" / ("GUIDE" + std::to_string(c.bytes) + ".STL");
        write_text(stl, std::string(c.bytes, 'g'));
        auto [status, entry] = served.post("/cases/new1/guides", {{"path", stl.string()}, {"meta", meta}});
        ASSERT_EQ(status, 200) << entry;
        EXPECT_EQ(entry["triangles"], c.triangles) << c.bytes << " bytes";
        EXPECT_EQ(entry["name"], stl.filename().string());
        // Eight digits for the day, six for the time, and a number at the end when that name is
        // taken.
        EXPECT_TRUE(std::regex_match(entry["file"].get<std::string>(), std::regex(R"(guide-\d{8}-\d{6}(-\d+)?\.stl)")));
        EXPECT_EQ(read_file(cases() / "_data" / "files" / "new1" / entry["file"].get<std::string>()), std::string(c.bytes, 'g'));
        files.push_back(entry["file"]);
    }
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size()) << "every copy has its own name";
    Json doc = document("new1");
    // The keys are read in the order of the file: the description's parts, the time of the change,
    // then the guides. "design" is absent.
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"patient", "scans", "updated", "guides"}));
    ASSERT_EQ(doc["guides"].size(), 5u);
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(doc["guides"][i]["file"], files[i]) << "entries in order";

    write_text(world / "made" / "g.stl", std::string(84, 'g'));
    // Without a description the new document holds the guides and nothing else, not even
    // "updated".
    auto [bare_status, bare] = served.post("/cases/new2/guides", {{"path", (world / "made" / "g.stl").string()}});
    EXPECT_EQ(bare_status, 200);
    keys.clear();
    const Json started = document("new2");
    for (const auto& item : started.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"guides"}));

    // A folder with the right ending, so a check of the name alone would let it through.
    fs::create_directories(world / "made" / "folder.stl");
    write_text(world / "made" / "scan.ply", "ply");
    // Wrong ending, no such file, and a folder: all three get the same sentence.
    for (const fs::path& bad : {world / "made" / "scan.ply", world / "made" / "gone.stl", world / "made" / "folder.stl"}) {
        auto [status, answer] = served.post("/cases/new1/guides", {{"path", bad.string()}});
        EXPECT_EQ(status, 400);
        EXPECT_EQ(answer, Json({{"detail", "The guide's STL was not found."}}));
    }
    // An id of 65 letters is refused before a folder is made for it, which the second check shows.
    auto [bad_id, refused] = served.post("/cases/" + std::string(65, 'a') + "/guides", {{"path", (world / "made" / "g.stl").string()}});
    EXPECT_EQ(bad_id, 400);
    EXPECT_FALSE(fs::exists(cases() / "_data" / "files" / std::string(65, 'a')));
}

TEST_F(HomeData, ReportsAreKeptWithWindowsLineEndsAndOnlyWhenTheyAreReports) {
    save_case("c1", {{"patient", {{"name", "A"}}}});
    const std::string updated = document("c1")["updated"];
    // White space before the doctype is allowed, and the line ends are plain \n so that the change
    // to \r\n can be seen.
    const std::string page = "  \n<!DOCTYPE html>\n<html><body>Zoë\n</body></html>\n";
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        // Only the first of the three is marked as a summary. The description sent along would
        // turn the patient into the number 1 if it were used.
        auto [status, entry] = post_raw("/cases/c1/reports", Json{{"html", page}, {"summary", i == 0}, {"meta", {{"patient", 1}}}}.dump());
        ASSERT_EQ(status, 200) << entry;
        EXPECT_EQ(entry["name"], i == 0 ? "CT summary" : "Implant planning report");
        EXPECT_EQ(read_file(cases() / "_data" / "files" / "c1" / entry["file"].get<std::string>()),
                  "  \r\n<!DOCTYPE html>\r\n<html><body>Zoë\r\n</body></html>\r\n");
        files.push_back(entry["file"]);
    }
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 3u) << "three reports in one second, three files";
    Json doc = document("c1");
    EXPECT_EQ(doc["updated"], updated);
    EXPECT_EQ(doc["patient"]["name"], "A") << "the meta of an existing case is ignored";
    ASSERT_EQ(doc["reports"].size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(doc["reports"][i]["file"], files[i]);

    struct Summary {
        Json value;
        const char* name;
    };
    // "summary" is read by Python's idea of truth: 1 and "yes" count as true, while 0, an empty
    // text and null count as false.
    for (const auto& s : std::vector<Summary>{{1, "CT summary"}, {"yes", "CT summary"}, {0, "Implant planning report"},
                                              {"", "Implant planning report"}, {nullptr, "Implant planning report"}}) {
        auto [status, entry] = post_raw("/cases/c2/reports", Json{{"html", "<!doctype html>"}, {"summary", s.value}}.dump());
        EXPECT_EQ(entry["name"], s.name) << s.value;
    }

    // Five bodies, one sentence. A byte order mark is not skipped like white space, a page needs
    // its doctype, and html must be a text. The array and the empty object show that a body of the
    // wrong shape also gets this 400.
    for (const std::string& body : {Json{{"html", "\xEF\xBB\xBF<!doctype html>"}}.dump(), Json{{"html", "<html></html>"}}.dump(),
                                   Json{{"html", 5}}.dump(), std::string("[\"<!doctype html>\"]"), std::string("{}")}) {
        auto [status, answer] = post_raw("/cases/c3/reports", body);
        EXPECT_EQ(status, 400) << body;
        EXPECT_EQ(answer, Json({{"detail", "This is not a report."}})) << body;
    }
    EXPECT_FALSE(fs::exists(cases() / "c3.json"));

    // The page itself would pass; the foreign Origin header alone brings the 403, and no folder is
    // made for the case.
    auto [foreign, refused] = post_raw("/cases/c4/reports", Json{{"html", "<!doctype html><script>x</script>"}}.dump(),
                                       {{"Origin", "http://attacker.example"}});
    EXPECT_EQ(foreign, 403);
    EXPECT_FALSE(fs::exists(cases() / "_data" / "files" / "c4"));
}

// ---- Export ----------------------------------------------------------------------------------

class Export : public HomeData {
protected:
    // Leaves case c1 with one guide and one report, each at index 0. The patient's name holds a
    // colon and a slash, which Windows does not allow in file names, so the suggested names can be
    // checked.
    void SetUp() override {
        save_case("c1", {{"patient", {{"name", "Doe: J/K"}}}});
        write_text(world / "made" / "g.stl", std::string(134, 'g'));
        auto [gs, guide] = served.post("/cases/c1/guides", {{"path", (world / "made" / "g.stl").string()}});
        ASSERT_EQ(gs, 200) << guide;
        auto [rs, report] = post_raw("/cases/c1/reports",
                                     Json{{"html", "<!doctype html><html><body><h1>Implant planning report</h1>"
                                                   "<p>Bone height 11.2 mm at 36</p></body></html>"}}.dump());
        ASSERT_EQ(rs, 200) << report;
    }
    // A stand-in browser first on PATH that writes `pdf` (nothing when empty) and exits with `status`.
    void fake_browser(const std::string& pdf, int status, const std::string& err = "") {
        const fs::path bin = world / "browser-bin";
        // The script takes the target from its --print-to-pdf= argument, as the real browser does.
        // The given texts are put between single quotes and so must not contain one; printf '%s'
        // keeps the percent sign of "%PDF" from being read as a format.
        write_text(bin / "chromium", "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --print-to-pdf=*) out=\"${a#--print-to-pdf=}\";; esac; done\n" +
                                         (pdf.empty() ? std::string() : "printf '%s' '" + pdf + "' > \"$out\"\n") +
                                         "printf '%s' '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
        // Without the right to execute it, the script could not be started.
        fs::permissions(bin / "chromium", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    }
    // Counts the browser profiles in the temporary folder. A test compares the number before and
    // after printing.
    std::size_t profiles() const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(world / "tmp"))
            if (entry.path().filename().string().starts_with("qv-pdf-")) ++n;
        return n;
    }
};

TEST_F(Export, AGuideIsCopiedWhereTheUserChooses) {
    // Chosen without an ending, so the route has to add ".stl" to the path that it writes and
    // answers with.
    window.choose({(world / "out" / "upper").string()});
    fs::create_directories(world / "out");
    auto [status, answer] = served.post("/cases/c1/export", {{"kind", "guides"}, {"index", 0}});
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer, Json({{"path", (world / "out" / "upper.stl").string()}}));
    EXPECT_EQ(read_file(world / "out" / "upper.stl"), std::string(134, 'g'));
    EXPECT_EQ(window.env()["QV_TITLE"], "Export the surgical guide");
    EXPECT_EQ(window.env()["QV_FILTER"], "STL file|*.stl");
    // The colon and the slash are left out, not replaced: "Doe: J/K" becomes "Doe JK".
    EXPECT_EQ(window.env()["QV_NAME"], "Surgical guide - Doe JK.stl");

    // Closing the window is no error; the answer holds a null path.
    window.cancel();
    auto [cancel_status, cancelled] = served.post("/cases/c1/export", {{"kind", "reports"}, {"index", 0}});
    EXPECT_EQ(cancelled, Json({{"path", nullptr}}));
}

TEST_F(Export, AReportIsPrintedToARealPdf) {
    ASSERT_TRUE(platform::current().find_on_path("chromium")) << "chromium is installed by scripts/setup";
    const std::size_t before = profiles();
    // An upper-case ending is kept as it is, and no second ".pdf" is added.
    window.choose({(world / "out" / "Report.PDF").string()});
    fs::create_directories(world / "out");
    auto [status, answer] = served.post("/cases/c1/export", {{"kind", "reports"}, {"index", 0}});
    ASSERT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["path"], (world / "out" / "Report.PDF").string());
    EXPECT_EQ(window.env()["QV_NAME"], "Report - Doe JK.pdf");
    const fs::path pdf = world / "out" / "Report.PDF";
    ASSERT_TRUE(fs::exists(pdf));
    // The signature that a PDF file starts with.
    EXPECT_EQ(read_file(pdf).substr(0, 5), "%PDF-");

    platform::ProcessSpec pages;
    // Draws each page into a PNG of its own, so counting the images counts the pages. 20 dots per
    // inch are enough for that.
    pages.argv = {"pdftoppm", "-r", "20", "-png", pdf.string(), (world / "out" / "page").string()};
    ASSERT_EQ(platform::make_native()->run(pages, std::chrono::seconds(60)).exit_code, 0);
    std::size_t images = 0;
    for (const auto& entry : fs::directory_iterator(world / "out"))
        if (entry.path().extension() == ".png") ++images;
    EXPECT_EQ(images, 1u) << "one page";
    platform::ProcessSpec text;
    // The "-" sends the text to standard output, where the next lines look for the heading and the
    // line of the report.
    text.argv = {"pdftotext", pdf.string(), "-"};
    auto printed = platform::make_native()->run(text, std::chrono::seconds(60));
    EXPECT_NE(printed.out.find("Implant planning report"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("Bone height 11.2 mm at 36"), std::string::npos) << printed.out;
    EXPECT_EQ(profiles(), before) << "the throw-away profile is gone";
    // The name of the unfinished file beside the target must be gone once the PDF is in place.
    EXPECT_FALSE(fs::exists(world / "out" / "Report.PDF.printing"));
}

TEST_F(Export, PrintingFailuresLeaveTheTargetAsItWas) {
    fs::create_directories(world / "out");
    // The user picks a file that exists, so each failed print can be checked for leaving it whole.
    write_text(world / "out" / "old.pdf", "the earlier PDF");
    struct Case {
        std::string label, pdf;
        int status;
        std::string err, detail;
    };
    // The browser ends with status 0 in both cases and still writes no file, so the missing file
    // is what counts as failure. What it wrote to standard error is added to the sentence without
    // its line end; with nothing there, the sentence stands alone.
    for (const auto& c : std::vector<Case>{
             {"nothing written", "", 0, "GPU process crashed\n", "The PDF could not be made. GPU process crashed"},
             {"nothing written, silent", "", 0, "", "The PDF could not be made."}}) {
        SCOPED_TRACE(c.label);
        fake_browser(c.pdf, c.status, c.err);
        window.choose({(world / "out" / "old.pdf").string()});
        auto [status, answer] = served.post("/cases/c1/export", {{"kind", "reports"}, {"index", 0}});
        EXPECT_EQ(status, 500);
        EXPECT_EQ(answer, Json({{"detail", c.detail}}));
        EXPECT_EQ(read_file(world / "out" / "old.pdf"), "the earlier PDF");
    }
    // The opposite case: the status is 1, but a PDF was written, and it replaces the old one.
    fake_browser("%PDF-1.4 whole", 1);
    window.choose({(world / "out" / "old.pdf").string()});
    auto [ok_status, ok] = served.post("/cases/c1/export", {{"kind", "reports"}, {"index", 0}});
    EXPECT_EQ(ok_status, 200) << "the browser's exit status is never looked at: " << ok;
    EXPECT_EQ(read_file(world / "out" / "old.pdf"), "%PDF-1.4 whole");

    // The file window alone, with the one tool its stand-in uses.
    fs::create_directories(world / "tools");
    fs::create_symlink("/bin/cat", world / "tools" / "cat");
    ::setenv("PATH", ((world / "window" / "bin").string() + ":" + (world / "tools").string()).c_str(), 1);
    // PATH now leads only to the window's own programs and cat, so a path is chosen but no browser
    // can be found.
    window.choose({(world / "out" / "new.pdf").string()});
    auto [missing_status, missing] = served.post("/cases/c1/export", {{"kind", "reports"}, {"index", 0}});
    EXPECT_EQ(missing_status, 500);
    EXPECT_EQ(missing, Json({{"detail", "Microsoft Edge was not found, so the PDF cannot be made."}}));
    EXPECT_FALSE(fs::exists(world / "out" / "new.pdf"));
}

TEST_F(Export, WrongRequestsAreRefusedBeforeAnyWindowOpens) {
    // Removes the stored copy but leaves its entry in the document, for the last row of the table.
    fs::remove(cases() / "_data" / "files" / "c1" / document("c1")["guides"][0]["file"].get<std::string>());
    struct Case {
        std::string path;
        Json body;
        int status;
        std::string detail;
    };
    // The order of the checks can be read from the rows: a wrong kind is reported before a bad id,
    // and a bad id before a missing case. With one report in the case, the indexes -1 and 1 lie
    // just outside on either side.
    for (const auto& c : std::vector<Case>{{"/cases/bad.id/export", {{"kind", "guide"}, {"index", 0}}, 400, "Unknown file kind."},
                                           {"/cases/bad.id/export", {{"kind", "guides"}, {"index", 0}}, 400, "Bad case id."},
                                           {"/cases/none/export", {{"kind", "guides"}, {"index", 0}}, 404, "Saved case not found."},
                                           {"/cases/c1/export", {{"kind", "reports"}, {"index", -1}}, 404, "This file is not in the case."},
                                           {"/cases/c1/export", {{"kind", "reports"}, {"index", 1}}, 404, "This file is not in the case."},
                                           {"/cases/c1/export", {{"kind", "guides"}, {"index", 0}}, 404, "The kept copy of this file is missing."}}) {
        auto [status, answer] = served.post(c.path, c.body);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(answer, Json({{"detail", c.detail}})) << c.body;
    }
    // Counted at the end, so it holds for all the requests above.
    EXPECT_EQ(window.calls(), 0);
}

// ---- Logo ------------------------------------------------------------------------------------

TEST_F(HomeData, TheLogoIsAPngOfAtMostFourMebibytes) {
    // Uses the client directly, because the answer is an image or empty and not JSON.
    auto get = [&] { return served.client().Get("/settings/logo"); };
    auto none = get();
    EXPECT_EQ(none->status, 204);
    EXPECT_TRUE(none->body.empty());
    // An empty body removes the logo, and is no error when there is none.
    auto [empty_status, empty] = post_raw("/settings/logo", "");
    EXPECT_EQ(empty, Json({{"logo", false}}));

    // Exactly 4 MiB with the four leading bytes included. The rest is filler, so an upload is
    // accepted by its first bytes and its size, without being decoded. The hex escape ends at the
    // P, which is no hexadecimal digit.
    const std::string largest = "\x89PNG" + std::string(4'194'304 - 4, 'p');
    struct Case {
        std::string body;
        int status;
        Json answer;
    };
    // One byte more than the largest is refused, and so are texts that start like a JPEG or a GIF.
    // The accepted logo comes first, so the refusals that follow have something they could damage.
    for (const auto& c : std::vector<Case>{{largest, 200, {{"logo", true}}},
                                           {largest + "p", 400, {{"detail", "The logo must be a PNG under 4 MB."}}},
                                           {"\xFF\xD8\xFF\xE0 jpeg", 400, {{"detail", "The logo must be a PNG under 4 MB."}}},
                                           {"GIF89a", 400, {{"detail", "The logo must be a PNG under 4 MB."}}}}) {
        auto [status, answer] = post_raw("/settings/logo", c.body);
        EXPECT_EQ(status, c.status) << c.body.substr(0, 8);
        EXPECT_EQ(answer, c.answer);
    }
    auto kept = get();
    EXPECT_EQ(kept->status, 200);
    EXPECT_EQ(kept->body, largest) << "a refused upload leaves the logo as it was";
    EXPECT_EQ(kept->get_header_value("Content-Type"), "image/png");
    // "no-cache" lets a browser keep the image but makes it ask before each use, so a new logo is
    // seen.
    EXPECT_EQ(kept->get_header_value("Cache-Control"), "no-cache");
    EXPECT_TRUE(fs::exists(world / "settings" / "logo.png")) << "beside the settings file";

    auto [cleared_status, cleared] = post_raw("/settings/logo", "");
    EXPECT_EQ(cleared, Json({{"logo", false}}));
    EXPECT_EQ(get()->status, 204);
}

// The logo is replaced in one step: an upload that meets a full disk leaves the earlier one whole.
TEST_F(HomeData, ALogoUploadOnAFullDiskKeepsTheEarlierLogo) {
    const std::string earlier = "\x89PNG the earlier logo";
    // Saved while the disk still has room; the name of the temporary file is taken over only
    // afterwards.
    ASSERT_EQ(post_raw("/settings/logo", earlier).first, 200);
    const fs::path temporary = world / "settings" / "logo.tmp";
    // Makes writes to the temporary name fail as on a full disk. Where that cannot be arranged the
    // test is skipped, not passed.
    if (!qv::testing::full_disk_at(temporary)) GTEST_SKIP() << "no /dev/full on this system";
    auto [status, answer] = post_raw("/settings/logo", "\x89PNG" + std::string(100'000, 'n'));
    EXPECT_EQ(status, 507);
    EXPECT_EQ(answer, Json({{"detail", "Not enough free disk space to save the logo."}}));
    EXPECT_EQ(read_file(world / "settings" / "logo.png"), earlier);
    // symlink_status looks at the name itself, so a link left behind would be found whatever it
    // points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

}  // namespace
}  // namespace qv::home_data
