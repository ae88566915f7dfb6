// The announcement routes over HTTP: the card list with the hide preference, the pictures, opening
// a link through a stand-in xdg-open, and storing the preference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/files.h"
#include "dicom_engine/ads/routes.h"
#include "fixtures/files/temp_folder.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::ads {
namespace {

using namespace std::chrono_literals;

// The name fits the rule for pictures: "ad-", sixteen lowercase hex digits and a known extension.
// A card with any other form of name would be dropped before its picture is looked for.
const std::string CARD_IMAGE = "ad-0123456789abcdef.png";

// Each test gets its own folder, store and running server. The tests write files into the store's
// folder and then ask the routes, without a restart in between, so an answer has to reflect what
// is on disk at that moment.
class AdRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the path is set. The folder is not created, so a test can start from a store that
        // has never written anything.
        store.dir = folder / "data" / "ads";
        // No service answers here: the background refresh finds nothing and changes nothing.
        store.service.url = "https://localhost:9";
        store.service.timeout = 500ms;
        // The store is filled in before the routes are built from it, and the routes are in place
        // before the server starts.
        app.include(router(store));
        serving = std::make_unique<qv::test::Serving>(app);
    }
    // A missing answer throws, which ends the test instead of dereferencing an empty result.
    // Parsing does not throw: a body that is not JSON becomes a discarded value, and the status
    // can still be checked.
    std::pair<int, Json> get(const std::string& path) {
        auto answer = serving->new_client()->Get(path.c_str());
        if (!answer) throw std::runtime_error("no answer");
        return {answer->status, Json::parse(answer->body, nullptr, false)};
    }
    std::pair<int, Json> post(const std::string& path, const Json& body) {
        auto answer = serving->new_client()->Post(path.c_str(), body.dump(), "application/json");
        if (!answer) throw std::runtime_error("no answer");
        return {answer->status, Json::parse(answer->body, nullptr, false)};
    }
    // Writes the list file directly, past the store's own rules and clean-up. A card whose picture
    // is not in on_disk stands for one still to be downloaded. Each picture holds its own name, so
    // a test can tell which file was served.
    void list_with_pictures(const Json& items, const std::vector<std::string>& on_disk) {
        fs::create_directories(store.dir);
        std::ofstream(store.list()) << items.dump();
        for (const auto& name : on_disk) std::ofstream(store.dir / name) << "picture of " << name;
    }
    static Json item(int id, const std::string& image, const std::string& link, int seconds = 8) {
        return Json{{"id", id}, {"image", image}, {"link", link}, {"seconds", seconds}};
    }

    // Members are built in this order and destroyed in reverse: folder needs scratch, and the
    // server goes first, while the app it serves still exists.
    qv::testing::TempFolder scratch{"qv-ad-routes"};
    fs::path folder = scratch.path();
    Store store;
    http::App app{"Quorvane", "0.1.10"};
    std::unique_ptr<qv::test::Serving> serving;
};

TEST_F(AdRoutes, ListShowsCardsWhosePictureArrivedWithTheHidePreference) {
    EXPECT_EQ(get("/ads/list"), std::make_pair(200, Json({{"ads", Json::array()}, {"can_hide", true}, {"hidden", false}})));
    // Card 2 has no picture on disk and is left out. The 400 seconds of card 3 are cut to the
    // upper bound of 120.
    list_with_pictures(Json::array({item(1, CARD_IMAGE, "https://a.example/1", 12), item(2, "ad-1111111111111111.jpg", "https://a.example/2"),
                                    item(3, "ad-2222222222222222.webp", "https://a.example/3", 400)}),
                       {CARD_IMAGE, "ad-2222222222222222.webp"});
    const Json cards = Json::array({Json{{"id", 1}, {"src", "/ads/img/" + CARD_IMAGE}, {"seconds", 12}},
                                    Json{{"id", 3}, {"src", "/ads/img/ad-2222222222222222.webp"}, {"seconds", 120}}});
    EXPECT_EQ(get("/ads/list").second, Json({{"ads", cards}, {"can_hide", true}, {"hidden", false}}));
    // The preference goes by truthiness: 1 and "yes" hide, while 0, null and "" do not. A list, an
    // object without the key and unreadable text count as not hidden.
    const std::pair<std::string, bool> prefs[] = {
        {R"({"hidden": 1})", true}, {R"({"hidden": "yes"})", true}, {R"({"hidden": 0})", false},
        {R"({"hidden": null})", false}, {R"({"hidden": ""})", false}, {"[]", false}, {"{}", false}, {"oops", false}};
    for (const auto& [text, hidden] : prefs) {
        std::ofstream(store.prefs(), std::ios::trunc) << text;
        EXPECT_EQ(get("/ads/list").second["hidden"], hidden) << text;
    }
}

TEST_F(AdRoutes, PicturesAreServedByNameWithoutCaching) {
    // The list is empty, so the pictures below are found by name on disk and need no card.
    list_with_pictures(Json::array(), {CARD_IMAGE, "ad-1111111111111111.jpg", "ad-ABCDEF0123456789.png"});
    auto client = serving->new_client();
    auto png = client->Get(("/ads/img/" + CARD_IMAGE).c_str());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->body, "picture of " + CARD_IMAGE);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(png->get_header_value("Cache-Control"), "no-cache");
    auto jpg = client->Get("/ads/img/ad-1111111111111111.jpg");
    ASSERT_TRUE(jpg);
    EXPECT_EQ(jpg->get_header_value("Content-Type"), "image/jpeg");
    // The first name is valid but has no file, the second has a file but uppercase digits, and the
    // third is no picture name.
    for (const char* missing : {"/ads/img/ad-3333333333333333.png", "/ads/img/ad-ABCDEF0123456789.png",
                                "/ads/img/ads.json"})
        EXPECT_EQ(get(missing), std::make_pair(404, Json({{"detail", "Not found."}}))) << missing;
    // %2F is an encoded slash; decoded, the name would climb out of the picture folder.
    EXPECT_EQ(get("/ads/img/..%2Fads.json").first, 404);
}

// A stand-in xdg-open on PATH that writes down the address it was asked to open.
TEST_F(AdRoutes, OpenHandsTheStoredLinkOfTheFirstMatchingCardToTheBrowser) {
    fs::path bin = folder / "bin", opened = folder / "opened.txt";
    fs::create_directories(bin);
    // The script writes to a .tmp file and then renames it, so the polling below cannot read a
    // half-written address.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp'\nmv '"
                                    << opened.string() << ".tmp' '" << opened.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

    // All three cards have id 5. The first has no picture and is not shown, so the second is the
    // first match.
    list_with_pictures(Json::array({item(5, "ad-1111111111111111.jpg", "https://a.example/not-arrived"),
                                    item(5, CARD_IMAGE, "https://a.example/first"),
                                    item(5, "ad-2222222222222222.webp", "https://a.example/second")}),
                       {CARD_IMAGE, "ad-2222222222222222.webp"});
    EXPECT_EQ(post("/ads/open", {{"id", 5}}), std::make_pair(200, Json({{"ok", true}})));
    std::string link;
    // The script may still be running when the answer arrives: wait up to 300 * 10 ms = 3 s.
    for (int i = 0; i < 300 && link.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        if (fs::exists(opened)) link = read_file(opened);
    }
    EXPECT_EQ(link, "https://a.example/first");
    const Json gone = {{"detail", "This ad is not shown any more."}};
    EXPECT_EQ(post("/ads/open", {{"id", 6}}), std::make_pair(404, gone));
    EXPECT_EQ(post("/ads/open", Json::object()).first, 422);
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(AdRoutes, HideStoresThePreferenceAndAnswersTheList) {
    ASSERT_FALSE(fs::exists(store.dir));
    EXPECT_EQ(post("/ads/hide", {{"hidden", false}}),
              std::make_pair(200, Json({{"ads", Json::array()}, {"can_hide", true}, {"hidden", false}})));
    // Compared byte for byte, with the space after the colon that a plain dump() would not write.
    EXPECT_EQ(read_file(store.prefs()), R"({"hidden": false})");
    EXPECT_EQ(post("/ads/hide", {{"hidden", true}}).second["hidden"], true);
    EXPECT_EQ(read_file(store.prefs()), R"({"hidden": true})");
    EXPECT_EQ(post("/ads/hide", Json::object()).first, 422);
    EXPECT_EQ(post("/ads/hide", {{"hidden", "maybe"}}).first, 422);
    EXPECT_EQ(read_file(store.prefs()), R"({"hidden": true})");
    // A preference that cannot be written ends the request with 500 and keeps the earlier one.
    fs::remove(store.prefs());
    // A folder in the file's place makes the write fail; the file had to be removed first to make
    // room for it.
    fs::create_directories(store.prefs());
    EXPECT_EQ(post("/ads/hide", {{"hidden", false}}).first, 500);
}

}  // namespace
}  // namespace qv::ads
