// The announcement store: the list rules, the stored form, the clean-up of unlisted pictures and the
// picture downloads from a local TLS service with their size limit.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/files.h"
#include "core/json.h"
#include "dicom_engine/ads/store.h"
#include "fixtures/files/temp_folder.h"
#include "http/tls_server.h"

namespace qv::ads {
namespace {

using namespace std::chrono_literals;
using testing::certificates;

// The default picture and link both pass the rules, so a test that changes one value of an item
// knows which rule dropped it.
const std::string IMAGE = "ad-0123456789abcdef.png";
const std::string LINK = "https://maker.example/offer";

// The id is a Json value so that tests can pass null, text or a fraction. "seconds" is left out,
// which lets the default of 8 apply.
Json item(Json id, std::string image = IMAGE, std::string link = LINK) {
    return Json{{"id", id}, {"image", image}, {"link", link}};
}

TEST(Names, PicturesAndLinksAsTheWholeText) {
    // Sixteen lowercase hex digits and png, jpg or webp: fifteen or seventeen digits fail. The
    // trailing newline and the extra .exe check that the whole text is matched, not just a part of
    // it.
    const std::pair<std::string, bool> names[] = {
        {IMAGE, true},
        {"ad-0123456789abcdef.jpg", true},
        {"ad-0123456789abcdef.webp", true},
        {"ad-0123456789ABCDEF.png", false},
        {"ad-0123456789abcdef.PNG", false},
        {"ad-0123456789abcdef.gif", false},
        {"ad-0123456789abcde.png", false},
        {"ad-0123456789abcdef0.png", false},
        {"ad-0123456789abcdef.png\n", false},
        {"../ad-0123456789abcdef.png", false},
        {"ad-0123456789abcdef.png.exe", false},
    };
    for (const auto& [name, ok] : names) EXPECT_EQ(is_name(name), ok) << name;
    const std::pair<std::string, bool> links[] = {
        {"https://abc", true},
        {"https://ab", false},
        {"https://" + std::string(500, 'a'), true},
        {"https://" + std::string(501, 'a'), false},
        {"https://" + std::string(499, 'a') + "\xc3\xa9", true},  // characters, not bytes
        {"http://maker.example/x", false},
        {"HTTPS://maker.example/x", false},
        {"https://maker.example/a b", false},
        {"https://maker.example/a\xc2\xa0" "b", false},  // no-break space
        {"https://maker.example/<x>", false},
        {"https://maker.example/'x", false},
        {"https://maker.example/\"x", false},
        {"https://maker.example/x\n", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& [link, ok] : links) EXPECT_EQ(is_link(link), ok) << link.substr(0, 40) << " (" << link.size() << ")";
    EXPECT_EQ(media_type("ad-0123456789abcdef.jpg"), "image/jpeg");
    EXPECT_EQ(media_type(IMAGE), "image/png");
    EXPECT_EQ(media_type("ad-0123456789abcdef.webp"), "image/webp");
}

TEST(Clean, KeepsValidItemsInOrderWithTheirDisplayTime) {
    EXPECT_EQ(clean(Json::object()), Json::array());
    EXPECT_EQ(clean(nullptr), Json::array());
    // An id has to be a JSON integer: 5.0, "5" and null are dropped, while 0 and -7 stay. With the
    // entries that are no objects, break a rule or lack an image gone too, the ids left are 1, 0,
    // -7 and 1.
    Json list = Json::array({
        item(1), item(5.0), item("5"), item(nullptr), item(0), item(-7), 7, "text",
        item(2, "ad-0123456789ABCDEF.png"), item(3, IMAGE, "http://maker.example/x"),
        Json{{"id", 4}, {"link", LINK}}, item(1),
    });
    Json got = clean(list);
    ASSERT_EQ(got.size(), 4u) << got.dump();
    EXPECT_EQ(got[0], Json({{"id", 1}, {"image", IMAGE}, {"link", LINK}, {"seconds", 8}}));
    EXPECT_EQ(got[1]["id"], 0);
    EXPECT_EQ(got[2]["id"], -7);
    EXPECT_EQ(got[3]["id"], 1) << "two items with the same id are both kept";

    // A value is first turned into a whole number and then held to 3..120: 7.9 becomes 7, and -2.5
    // becomes -2 and then 3. Text counts only as a whole number, so "7.5" falls back to 8, as do
    // null, lists and objects. true is 1 and is raised to 3. Numbers too large for an integer end
    // at 120 instead of wrapping round.
    const std::pair<Json, int> seconds[] = {
        {2, 3}, {121, 120}, {7.9, 7}, {-2.5, 3}, {"15", 15}, {" -4 ", 3}, {"+30", 30}, {"7.5", 8}, {"soon", 8},
        {nullptr, 8}, {true, 3}, {false, 3}, {Json::array(), 8}, {Json::object(), 8}, {1e300, 120},
        {"99999999999999999999", 120}, {18446744073709551615ull, 120}, {60, 60},
    };
    // Parsed from text, positive numbers are unsigned.
    EXPECT_EQ(clean(Json::parse(R"([{"id": 4, "image": "ad-0123456789abcdef.png", "link": "https://abc", "seconds": 12}])"))[0]["seconds"], 12);
    for (const auto& [value, expected] : seconds) {
        Json one = item(9);
        one["seconds"] = value;
        EXPECT_EQ(clean(Json::array({one}))[0]["seconds"], expected) << value.dump();
    }
}

// A store whose service is a local TLS server. The server answers from pictures and counts the
// requests for each name, which is how the tests tell a fetched picture from one already on disk.
class AdStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs on a server thread, so the counter is guarded by the lock that requests() takes.
        // The count goes up before the lookup, and a 404 is counted too.
        service_.http().Get(R"(/api/ads/(.+))", [this](const httplib::Request& request, httplib::Response& r) {
            std::string name = request.matches[1];
            std::lock_guard lock(m_);
            ++requests_[name];
            auto it = pictures.find(name);
            if (it == pictures.end()) {
                r.status = 404;
                return;
            }
            r.set_content(it->second, "application/octet-stream");
        });
        service_.start();
        store.dir = scratch / "ads";
        store.service.url = service_.url("");
        store.service.bundle = certificates().localhost.cert;
        store.service.timeout = 2s;
    }
    // A name that was never asked for gives 0, because the map creates the entry on first access.
    int requests(const std::string& name) {
        std::lock_guard lock(m_);
        return requests_[name];
    }
    // What the service can deliver; a name not in here is answered with 404. The tests write to it
    // without the lock, so it has to be filled before a download starts.
    std::map<std::string, std::string> pictures;
    qv::testing::TempFolder scratch{"qv-ads"};
    Store store;

private:
    std::mutex m_;
    std::map<std::string, int> requests_;
    // Declared last and so destroyed first, before the lock, the counters and the pictures its
    // handler uses.
    testing::TlsServer service_{certificates().localhost};
};

TEST_F(AdStore, PicturesUpToTheLimitAreStoredAndOthersFetchedAgain) {
    // The four outcomes of a download: exactly the limit, one byte over, an empty body and a 404.
    const std::string at = "ad-000000000000000a.png", over = "ad-000000000000000b.jpg", empty = "ad-000000000000000c.webp",
                      missing = "ad-000000000000000d.png";
    pictures[at] = std::string(MOST, 'p');
    pictures[over] = std::string(MOST + 1, 'q');
    pictures[empty] = "";
    // Called directly, not through received(), so the files can be checked as soon as it returns.
    _download(store, {at, over, empty, missing});
    EXPECT_EQ(fs::file_size(store.dir / at), MOST);
    EXPECT_FALSE(fs::exists(store.dir / over));
    // An empty picture counts as arrived: the file exists, and the second pass does not ask for it
    // again.
    ASSERT_TRUE(fs::exists(store.dir / empty));
    EXPECT_EQ(fs::file_size(store.dir / empty), 0u);
    EXPECT_FALSE(fs::exists(store.dir / missing));
    for (const auto& name : {at, over, empty})
        EXPECT_FALSE(fs::exists(replaced_extension(store.dir / name, ".part"))) << name;
    // A second pass fetches only what is missing.
    _download(store, {at, over, empty, missing});
    EXPECT_EQ(requests(at), 1);
    EXPECT_EQ(requests(empty), 1);
    EXPECT_EQ(requests(over), 2);
    EXPECT_EQ(requests(missing), 2);
}

TEST_F(AdStore, ReceivedStoresTheListAndDeletesUnlistedPictures) {
    fs::create_directories(store.dir);
    const std::string kept = IMAGE, dropped = "ad-fedcba9876543210.jpg";
    // Besides the listed picture there are an unlisted one, an unfinished download and a text
    // file. All start with "ad-", and that prefix is what the clean-up goes by.
    for (const std::string& name : {kept, dropped, std::string("ad-0123456789abcdef.part"), std::string("ad-notes.txt")})
        std::ofstream(store.dir / name) << "old";
    std::ofstream(store.dir / "prefs.json") << R"({"hidden": true})";
    std::ofstream(store.dir / "other.bin") << "not ours";
    // A folder with the prefix stays: only files are removed.
    fs::create_directories(store.dir / "ad-folder");
    pictures["ad-1111111111111111.webp"] = "new";

    // The link holds a character beyond ASCII, which the stored form writes as an escape.
    Json list = Json::array({item(1, kept, LINK + "/caf\xc3\xa9"), item(2, "ad-1111111111111111.webp"), item("bad")});
    // The list is stored and the old files are deleted before this returns; only the missing
    // picture is fetched later. The checks on the list therefore need no waiting.
    received(store, list);
    // Compared byte for byte: a space after each colon and comma, keys in this order and the
    // default seconds filled in. The item with a text id is gone.
    EXPECT_EQ(read_file(store.list()),
              R"([{"id": 1, "image": "ad-0123456789abcdef.png", "link": "https://maker.example/offer/caf\u00e9", "seconds": 8}, )"
              R"({"id": 2, "image": "ad-1111111111111111.webp", "link": "https://maker.example/offer", "seconds": 8}])");
    EXPECT_FALSE(fs::exists(store.list().replace_extension(".tmp")));
    for (const char* gone : {"ad-fedcba9876543210.jpg", "ad-0123456789abcdef.part", "ad-notes.txt"})
        EXPECT_FALSE(fs::exists(store.dir / gone)) << gone;
    EXPECT_EQ(read_file(store.dir / kept), "old") << "a picture on disk is never fetched again";
    EXPECT_TRUE(fs::exists(store.dir / "prefs.json"));
    EXPECT_TRUE(fs::exists(store.dir / "other.bin"));
    EXPECT_TRUE(fs::is_directory(store.dir / "ad-folder"));
    // The missing picture arrives in the background; its card is shown from then on.
    for (int i = 0; i < 500 && _ads(store).size() < 2; ++i) std::this_thread::sleep_for(5ms);
    // The wait gives up after 500 * 5 ms = 2.5 s, so a picture that never arrives shows up here as
    // a wrong count.
    EXPECT_EQ(_ads(store).size(), 2u);
    EXPECT_EQ(requests(kept), 0);

    // A list that is no array removes every card and picture.
    received(store, Json::object());
    EXPECT_EQ(read_file(store.list()), "[]");
    EXPECT_FALSE(fs::exists(store.dir / kept));
    EXPECT_FALSE(fs::exists(store.dir / "ad-1111111111111111.webp"));
    EXPECT_TRUE(fs::exists(store.dir / "prefs.json"));
}

TEST_F(AdStore, WithoutTheServiceTheListIsStoredButNoCardShown) {
    store.service.url = "https://localhost:9";
    received(store, Json::array({item(1)}));
    EXPECT_EQ(clean(_read(store.list(), nullptr)).size(), 1u);
    // Gives the background attempt time to fail, so that the check below does not merely run ahead
    // of it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(_ads(store), Json::array());
}

TEST_F(AdStore, HandEditedListIsHeldToTheSameRules) {
    fs::create_directories(store.dir);
    std::ofstream(store.dir / IMAGE) << "p";
    // Items 1 and 2 share the picture on disk, so item 2 can only be dropped for its http link.
    // Item 3 fails on the uppercase extension.
    std::ofstream(store.list()) << Json::array({item(1), item(2, IMAGE, "http://x.example/"), item(3, "ad-0123456789abcdef.PNG")}).dump();
    EXPECT_EQ(_ads(store), Json::array({Json{{"id", 1}, {"image", IMAGE}, {"link", LINK}, {"seconds", 8}}}));
    // Text that is not JSON, bytes that are not UTF-8 and an empty file all give an empty list,
    // not an exception.
    for (const char* bad : {"not json", "\xff\xfe[]", ""}) {
        std::ofstream(store.list(), std::ios::trunc) << bad;
        EXPECT_EQ(_ads(store), Json::array()) << bad;
    }
    fs::remove(store.list());
    // For a file that does not exist, the second argument comes back as the result.
    EXPECT_EQ(_read(store.list(), Json::array()), Json::array());
}

}  // namespace
}  // namespace qv::ads
