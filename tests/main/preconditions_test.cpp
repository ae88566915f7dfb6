// Routes that work on the case's volume or its arch curve answer one sentence each when it is
// missing, whatever else the request holds. A module whose route needs either adds its row here.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/served_app.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/volume/volume_fixture.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

enum class Needs { volume, arch };

struct Row {
    const char* method;  // "GET" or "POST"
    std::string path;    // under the case prefix; a GET carries its query here
    Json body;           // POST only: a body that passes the route's own checks
    Needs needs;
};

// The plane of an 8 x 8 axial view and an implant's axes, valid for any volume.
const char* const PLANE = "?ox=0&oy=0&oz=0&ux=1&uy=0&uz=0&vx=0&vy=1&vz=0&ph=1&pv=1&w=8&h=8";
const Json IMPLANT = {{"platform", {4, 4, 4}}, {"e2", {1, 0, 0}}, {"e3", {0, 1, 0}}, {"diameter", 4.0}, {"length", 10.0}};

const Row ROWS[] = {
    {"GET", "/volume/slice/axial/0", {}, Needs::volume},
    {"GET", std::string("/volume/oblique") + PLANE, {}, Needs::volume},
    {"GET", "/volume/render3d", {}, Needs::volume},
    {"GET", "/volume/vtkdata", {}, Needs::volume},
    {"POST", "/volume/hu", {{"point", {1, 1, 1}}}, Needs::volume},
    {"POST", "/volume/bone", {{"center", {4, 4, 4}}, {"e1", {1, 0, 0}}, {"e2", {0, 1, 0}}, {"e3", {0, 0, 1}}}, Needs::volume},
    {"POST", "/volume/implant_check", IMPLANT, Needs::volume},
    {"POST", "/implant/sinus", IMPLANT, Needs::volume},
    {"GET", "/volume/auto_arch", {}, Needs::volume},
    {"POST", "/volume/nerve_auto", Json::object(), Needs::arch},
    {"POST", "/volume/nerve_detect", {{"start", {4, 4, 4}}}, Needs::arch},
    {"GET", "/volume/panoramic", {}, Needs::arch},
    {"GET", "/volume/tangential", {}, Needs::arch},
    {"GET", "/volume/cross/0", {}, Needs::arch},
    {"POST", "/segment/bone", {{"kind", "mandible"}}, Needs::volume},
    {"POST", "/match/auto", {{"path", "scan.stl"}}, Needs::volume},
};

constexpr const char* CASE = "needs-k1";

class Preconditions : public ::testing::Test {
protected:
    void SetUp() override {
        fake->data_dir = scratch / "data";
        serving = std::make_unique<testing::ServedApp>(*fake, scratch / "tmp");
    }
    void TearDown() override {
        serving.reset();
        sessions::CaseScope scope(CASE);
        sessions::close_current();
    }

    std::pair<int, std::string> ask(const Row& row) {
        const std::string path = std::string("/c/") + CASE + row.path;
        auto answer = std::string(row.method) == "GET"
                          ? serving->client().Get(path)
                          : serving->client().Post(path, row.body.dump(), "application/json");
        if (!answer) return {0, "no answer"};
        return {answer->status, answer->body};
    }

    testing::TempFolder scratch{"qv-needs"};
    testing::FakePlatformScope fake;
    std::unique_ptr<testing::ServedApp> serving;
};

TEST_F(Preconditions, EachRouteNamesWhatTheCaseLacks) {
    const std::string load_first = Json({{"detail", "Load a volume first."}}).dump();
    for (const auto& row : ROWS) {
        const auto [status, body] = ask(row);
        EXPECT_EQ(status, 400) << row.method << " " << row.path << " with no volume: " << body;
        EXPECT_EQ(body, load_first) << row.method << " " << row.path << " with no volume";
    }
    sessions::session(CASE)->set_volume(
        std::make_shared<sessions::Volume>(testing::filled_volume(16, 16, 16, {0.5, 0.5, 0.5}, 200)));
    const std::string arch_first = Json({{"detail", sessions::NO_ARCH}}).dump();
    for (const auto& row : ROWS) {
        if (row.needs != Needs::arch) continue;
        const auto [status, body] = ask(row);
        EXPECT_EQ(status, 400) << row.method << " " << row.path << " with no arch: " << body;
        EXPECT_EQ(body, arch_first) << row.method << " " << row.path << " with no arch";
    }
}

}  // namespace
}  // namespace qv::app
