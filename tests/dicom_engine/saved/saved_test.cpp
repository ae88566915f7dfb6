#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "core/files.h"
#include "dicom_engine/saved/saved.h"
#include "fixtures/files/full_disk.h"
#include "fixtures/files/write_text.h"
#include "saved_fixtures.h"

namespace qv::saved {
namespace {

namespace fs = std::filesystem;

using qv::testing::write_text;

class SavedCases : public SavedRoutes {
protected:
    void SetUp() override {
        SavedRoutes::SetUp();
        folder = fake->data_dir / "saved_cases";
    }

    fs::path folder;
};

const std::regex STAMP(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");

TEST_F(SavedCases, ListWithoutAFolderIsEmpty) {
    auto [status, body] = served.get("/cases/list");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, Json::parse(R"({"cases": []})"));
    EXPECT_FALSE(fs::exists(folder)) << "listing creates nothing";
}

TEST_F(SavedCases, FirstSaveWritesTheCompactDocumentWithItsStamp) {
    Json data = Json::parse(R"({"patient": {"name": "Zoë Ærø 山田"}, "updated": "sent by the page", "n": 1.5})");
    auto [status, body] = served.post("/cases/k7", {{"data", data}});
    ASSERT_EQ(status, 200) << body;
    std::string stamp = body["updated"];
    EXPECT_TRUE(std::regex_match(stamp, STAMP)) << stamp;
    EXPECT_EQ(read_file(folder / "k7.json"),
              "{\"patient\": {\"name\": \"Zoë Ærø 山田\"}, \"updated\": \"" + stamp + "\", \"n\": 1.5}");
    EXPECT_FALSE(fs::exists(folder / "k7.tmp"));
    auto [got_status, got] = served.get("/cases/k7");
    EXPECT_EQ(got_status, 200);
    EXPECT_EQ(got["patient"]["name"], "Zoë Ærø 山田");
}

// Integers past 64 bits are kept digit for digit, as in the documents already on disk: a float
// would lose their last digits for good at the next save.
TEST_F(SavedCases, IntegersBeyondSixtyFourBitsAreStoredAsWritten) {
    const std::string data = R"({"serial": 123456789012345678901234567, "ids": [18446744073709551616, -9223372036854775809, 7],)"
                             R"( "nested": {"big": -340282366920938463463374607431768211456, "float": 1.5e+26}})";
    auto response = served.client().Post("/cases/big1", R"({"data": )" + data + "}", "application/json");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200) << response->body;
    const std::string stamp = Json::parse(response->body)["updated"];
    const std::string stored = data.substr(0, data.size() - 1) + R"(, "updated": ")" + stamp + "\"}";
    EXPECT_EQ(read_file(folder / "big1.json"), stored);
    auto again = served.client().Get("/cases/big1");
    ASSERT_TRUE(again);
    EXPECT_NE(again->body.find(R"("serial":123456789012345678901234567,"ids":[18446744073709551616,-9223372036854775809,7])"),
              std::string::npos)
        << again->body;
    // A later save of other members leaves them as they are.
    ASSERT_EQ(served.post("/cases/big1", {{"data", {{"teeth", {{"36", "implant"}}}}}}).first, 200);
    EXPECT_NE(read_file(folder / "big1.json").find(R"("serial": 123456789012345678901234567, "ids": [18446744073709551616, )"),
              std::string::npos);
}

TEST_F(SavedCases, SaveMergesTopLevelMembersOnly) {
    served.post("/cases/m1", {{"data", Json::parse(R"({"patient": {"name": "A", "id": "7"},
        "teeth": {"11": "implant", "12": "pontic"}, "design": {"x": 1}})")}});
    served.post("/cases/m1", {{"data", Json::parse(R"({"teeth": {"21": "implant"}, "design": null})")}});
    auto [status, body] = served.post("/cases/m1", {{"data", Json::object()}});
    ASSERT_EQ(status, 200);
    Json stored = read_json(folder / "m1.json");
    EXPECT_EQ(stored["patient"], Json::parse(R"({"name": "A", "id": "7"})")) << "members not sent stay";
    EXPECT_EQ(stored["teeth"], Json::parse(R"({"21": "implant"})")) << "a sent object replaces the stored one whole";
    EXPECT_TRUE(stored.contains("design") && stored["design"].is_null()) << "null is stored, not a removal";
    EXPECT_EQ(stored["updated"], body["updated"]);
}

TEST_F(SavedCases, ListDescribesEachDocument) {
    write_text(folder / "full.json", R"({"patient": {"name": "Ann", "id": "P1"}, "updated": "2026-01-02T03:04:05",
        "teeth": {"11": "implant", "12": "implant", "13": "pontic", "14": "Implant", "15": "implants"},
        "clinic": "c1", "account": {"amount": 100, "paid": true}, "guides": [{}, {}], "reports": [{}]})");
    write_text(folder / "bare.json", R"({"updated": "2026-05-01T00:00:00", "patient": {"name": ""}, "clinic": ""})");
    write_text(folder / "nostamp.json", R"({"patient": {"name": "Cy"}})");
    write_text(folder / "with space.json", R"({"updated": "2025-12-31T23:59:59"})");
    write_text(folder / "broken.json", "{not json");
    write_text(folder / "listed.JSON", R"({"updated": "2024-01-01T00:00:00"})");
    write_text(folder / "notes.txt", "{}");
    write_text(folder / "sub" / "deep.json", "{}");

    auto [status, body] = served.get("/cases/list");
    ASSERT_EQ(status, 200);
    std::vector<std::string> ids;
    for (const auto& item : body["cases"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"bare", "full", "with space", "listed", "nostamp"}))
        << "newest first, unstamped last, unreadable and non-.json entries left out";

    const Json& full = body["cases"][1];
    EXPECT_EQ(full, Json::parse(R"({"id": "full", "name": "Ann", "patient_id": "P1", "updated": "2026-01-02T03:04:05",
        "implants": 2, "pontics": 1, "clinic": "c1", "account": {"amount": 100, "paid": true},
        "guides": 2, "reports": 1})"));
    const Json& bare = body["cases"][0];
    EXPECT_EQ(bare, Json::parse(R"({"id": "bare", "name": "Unnamed patient", "patient_id": "",
        "updated": "2026-05-01T00:00:00", "implants": 0, "pontics": 0, "clinic": null,
        "account": {"amount": null, "paid": false}, "guides": 0, "reports": 0})"));
    EXPECT_EQ(body["cases"][4]["updated"], "");
}

TEST_F(SavedCases, EqualStampsKeepTheFolderOrder) {
    std::vector<std::string> listed;
    for (int i = 0; i < 6; ++i) write_text(folder / ("s" + std::to_string(i) + ".json"), R"({"updated": "same"})");
    for (const auto& entry : fs::directory_iterator(folder)) listed.push_back(entry.path().stem().string());
    auto [status, body] = served.get("/cases/list");
    std::vector<std::string> ids;
    for (const auto& item : body["cases"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, listed);
}

TEST_F(SavedCases, ReadingRefusals) {
    write_text(folder / "broken.json", "{\"a\": ");
    write_text(folder / "bom.json", "\xEF\xBB\xBF{}");
    write_text(folder / "latin.json", "{\"name\": \"Zo\xEB\"}");
    struct Case {
        const char* path;
        int status;
        const char* detail;
    };
    const Case cases[] = {
        {"/cases/never", 404, "Saved case not found."},
        {"/cases/broken", 500, "This saved case file cannot be read."},
        {"/cases/bom", 500, "This saved case file cannot be read."},
        {"/cases/latin", 500, "This saved case file cannot be read."},
        {"/cases/with%20space", 400, "Bad case id."},
        {"/cases/a.b", 400, "Bad case id."},
        {"/cases/x%00", 400, "Bad case id."},
        {"/cases/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 400, "Bad case id."},
    };
    for (const auto& c : cases) {
        auto [status, body] = served.get(c.path);
        EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(body, Json({{"detail", c.detail}})) << c.path;
    }
    EXPECT_EQ(served.post("/cases/a.b/delete", Json::object()).first, 400);
    // An encoded "/" never names a case: the route does not match, and no file outside is touched.
    for (const char* path : {"/cases/..%2Fescape", "/cases/..%2F..%2Fescape", "/cases/..%5Cescape"}) {
        EXPECT_NE(served.post(path, {{"data", Json::object()}}).first, 200) << path;
        EXPECT_NE(served.post(std::string(path) + "/delete", Json::object()).first, 200) << path;
    }
    EXPECT_FALSE(fs::exists(fake->data_dir / "escape.json"));
    EXPECT_FALSE(fs::exists(fake->data_dir.parent_path() / "escape.json"));
}

// Documents nested past the bound a request body has (100,000 levels; 50,000 under the patient's
// name) are unreadable, not a stack overflow of the writer: GET answers 500, the list skips them and
// a save keeps the text beside the fresh document.
TEST_F(SavedCases, DocumentsNestedTooDeepAreUnreadable) {
    auto deep = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    write_text(folder / "deep.json", "{\"guides\": " + deep(100'000) + "}");
    write_text(folder / "deepname.json", "{\"patient\": {\"name\": " + deep(50'000) + "}}");
    write_text(folder / "fine.json", "{\"patient\": {\"name\": \"F\"}, \"updated\": \"2024-01-01T00:00:00\"}");
    for (const char* id : {"deep", "deepname"}) {
        auto [status, body] = served.get(std::string("/cases/") + id);
        EXPECT_EQ(status, 500) << id;
        EXPECT_EQ(body, Json({{"detail", "This saved case file cannot be read."}})) << id;
    }
    auto [list_status, list] = served.get("/cases/list");
    ASSERT_EQ(list_status, 200);
    ASSERT_EQ(list["cases"].size(), 1u);
    EXPECT_EQ(list["cases"][0]["id"], "fine");
    EXPECT_EQ(served.post("/cases/deep", {{"data", {{"a", 1}}}}).first, 200);
    EXPECT_TRUE(fs::exists(folder / "deep.json.bad"));
    EXPECT_EQ(served.get("/cases/deep").second["a"], 1);
}

TEST_F(SavedCases, IdOfSixtyFourCharactersAndTheIdListAreCases) {
    std::string id(64, 'z');
    EXPECT_EQ(served.post("/cases/" + id, {{"data", {{"a", 1}}}}).first, 200);
    EXPECT_EQ(served.get("/cases/" + id).second["a"], 1);
    EXPECT_EQ(served.post("/cases/list", {{"data", {{"patient", {{"name", "L"}}}}}}).first, 200);
    auto [status, body] = served.get("/cases/list");
    ASSERT_TRUE(body.contains("cases")) << "GET /cases/list is always the list";
    EXPECT_EQ(body["cases"].size(), 2u);
    EXPECT_EQ(served.post("/cases/list/delete", Json::object()).second, Json({{"deleted", true}}));
    EXPECT_FALSE(fs::exists(folder / "list.json"));
}

TEST_F(SavedCases, SaveOverADamagedDocumentKeepsACopy) {
    write_text(folder / "d1.json", "{\"guides\": [1, 2");
    auto [status, body] = served.post("/cases/d1", {{"data", {{"patient", {{"name", "B"}}}}}});
    ASSERT_EQ(status, 200);
    EXPECT_EQ(read_file(folder / "d1.json.bad"), "{\"guides\": [1, 2");
    Json stored = read_json(folder / "d1.json");
    EXPECT_EQ(stored, Json({{"patient", {{"name", "B"}}}, {"updated", body["updated"]}}));
    auto [list_status, list] = served.get("/cases/list");
    EXPECT_EQ(list["cases"].size(), 1u) << "the copy is no case of its own";
}

// The copy of a damaged document replaces whatever lies at its name, a link included, and never
// writes through a link into the file it points to.
TEST_F(SavedCases, TheDamagedCopyNeverWritesThroughALink) {
    write_text(folder / "d2.json", "{\"broken");
    write_text(fake->data_dir / "elsewhere.txt", "keep me");
    fs::create_symlink(fake->data_dir / "elsewhere.txt", folder / "d2.json.bad");
    ASSERT_EQ(served.post("/cases/d2", {{"data", {{"a", 1}}}}).first, 200);
    EXPECT_EQ(read_file(fake->data_dir / "elsewhere.txt"), "keep me");
    EXPECT_FALSE(fs::is_symlink(folder / "d2.json.bad"));
    EXPECT_EQ(read_file(folder / "d2.json.bad"), "{\"broken");
}

TEST_F(SavedCases, SaveOverAnUnreadableDocumentLeavesItAlone) {
    // A document the system refuses to read (as a file locked by another program would be).
    fs::path refused = "/proc/sys/vm/drop_caches";
    std::error_code error;
    if (!fs::is_regular_file(refused, error)) GTEST_SKIP() << "no unreadable file on this system";
    fs::create_directories(folder);
    fs::create_symlink(refused, folder / "u1.json");
    auto [status, body] = served.post("/cases/u1", {{"data", {{"a", 1}}}});
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, Json({{"detail", "This saved case file cannot be read."}}));
    EXPECT_TRUE(fs::is_symlink(folder / "u1.json"));
    EXPECT_EQ(fs::read_symlink(folder / "u1.json"), refused);
}

TEST_F(SavedCases, ASaveOnAFullDiskSaysSoAndKeepsTheDocument) {
    ASSERT_EQ(served.post("/cases/f1", {{"data", {{"a", 1}}}}).first, 200);
    const std::string before = read_file(folder / "f1.json");
    if (!qv::testing::full_disk_at(folder / "f1.tmp")) GTEST_SKIP() << "no /dev/full on this system";
    auto [status, body] = served.post("/cases/f1", {{"data", {{"a", 2}}}});
    EXPECT_EQ(status, 507);
    EXPECT_EQ(body, Json({{"detail", "Not enough free disk space to save this case."}}));
    EXPECT_EQ(read_file(folder / "f1.json"), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "f1.tmp")));
}

TEST_F(SavedCases, SaveRefusesADataThatIsNoObject) {
    for (const Json& data : {Json::array({1}), Json("text"), Json(nullptr)}) {
        auto [status, body] = served.post("/cases/r1", {{"data", data}});
        EXPECT_EQ(status, 422) << data;
        EXPECT_EQ(body["detail"][0]["type"], "dict_type") << body;
    }
    EXPECT_EQ(served.post("/cases/r1", Json::object()).first, 422);
    EXPECT_FALSE(fs::exists(folder / "r1.json"));
}

TEST_F(SavedCases, DeleteRemovesTheDocumentAndItsSideFolder) {
    served.post("/cases/gone", {{"data", {{"a", 1}}}});
    write_text(folder / "_data" / "files" / "gone" / "report.pdf", "%PDF");
    write_text(folder / "_data" / "files" / "gone2" / "keep.pdf", "%PDF");
    write_text(folder / "gone2.json", "{}");
    write_text(folder / "gone.tmp", "{\"a\": 2");   // what a save killed part way leaves
    auto [status, body] = served.post("/cases/gone/delete", Json::object());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, Json({{"deleted", true}}));
    EXPECT_FALSE(fs::exists(folder / "gone.json"));
    EXPECT_FALSE(fs::exists(folder / "gone.tmp"));
    EXPECT_FALSE(fs::exists(folder / "_data" / "files" / "gone"));
    EXPECT_TRUE(fs::exists(folder / "_data" / "files" / "gone2" / "keep.pdf"));
    EXPECT_TRUE(fs::exists(folder / "gone2.json"));
    EXPECT_EQ(served.post("/cases/never-saved/delete", Json::object()).second, Json({{"deleted", true}}));
}

std::set<std::string> entries_under(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).generic_string());
    return names;
}

TEST_F(SavedCases, RoundTripLeavesExactlyTheDocuments) {
    served.post("/cases/a1", {{"data", {{"patient", {{"name", "A"}}}}}});
    served.post("/cases/b2", {{"data", {{"teeth", {{"36", "implant"}}}}}});
    served.post("/cases/a1", {{"data", {{"teeth", {{"11", "pontic"}}}}}});
    EXPECT_EQ(entries_under(folder), (std::set<std::string>{"a1.json", "b2.json"}));
    auto [status, list] = served.get("/cases/list");
    EXPECT_EQ(list["cases"].size(), 2u);
    EXPECT_EQ(served.get("/cases/a1").second["teeth"], Json({{"11", "pontic"}}));
    served.post("/cases/a1/delete", Json::object());
    served.post("/cases/b2/delete", Json::object());
    EXPECT_EQ(entries_under(folder), std::set<std::string>{});
    EXPECT_EQ(served.get("/cases/list").second, Json::parse(R"({"cases": []})"));
}

TEST_F(SavedCases, RacingSavesOnOneCaseKeepEveryChange) {
    constexpr int THREADS = 8, SAVES = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < SAVES; ++i)
                served.post("/cases/race", {{"data", {{"t" + std::to_string(t) + "_" + std::to_string(i), i}}}});
        });
    for (auto& t : threads) t.join();
    Json stored = read_json(folder / "race.json");
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < SAVES; ++i) {
            std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_TRUE(stored.contains(key)) << "lost the save of " << key;
        }
}

TEST_F(SavedCases, SaveWaitingForTheLockFollowsTheCasesFolder) {
    // A change of the cases folder lands between the save's id check and its turn at the lock.
    write_text(folder / "f1.json", R"({"patient": {"name": "Kept"}})");
    fs::path moved = fake->data_dir / "moved";
    std::unique_lock hold(cases_lock());
    auto pending = std::async(std::launch::async, [&] { return served.post("/cases/f1", {{"data", {{"teeth", Json::object()}}}}); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    fs::create_directories(moved);
    fs::rename(folder / "f1.json", moved / "f1.json");
    write_text(fake->data_dir / "settings.json", "{\"cases_dir\": \"" + moved.string() + "\"}");
    hold.unlock();
    EXPECT_EQ(pending.get().first, 200);
    Json stored = read_json(moved / "f1.json");
    EXPECT_EQ(stored["patient"]["name"], "Kept") << "the save merged into the moved document";
    EXPECT_TRUE(stored.contains("teeth"));
    EXPECT_FALSE(fs::exists(folder / "f1.json")) << "nothing written into the old folder";
}

}  // namespace
}  // namespace qv::saved
