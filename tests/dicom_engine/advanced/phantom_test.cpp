// The reformats on the jaw phantom through the real server: image sizes from the arch and the
// spacing, and the mandible where the truth puts it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "core/png.h"
#include "dicom_engine/advanced/advanced.h"
#include "dicom_engine/sessions/sessions.h"
#include "fixtures/app/module_routes.h"
#include "fixtures/phantom/phantom.h"
#include "http/serve.h"
#include "http/server.h"

namespace qv::advanced {
namespace {

using test::Serving;

struct Grey {
    std::size_t rows = 0, cols = 0;
    std::string rgba;
    int at(std::size_t r, std::size_t c) const { return static_cast<unsigned char>(rgba[(r * cols + c) * 4]); }
};

class PhantomReformats : public qv::testing::ModuleRoutes {
protected:
    PhantomReformats() : ModuleRoutes(router()) {}

    // Loads the phantom and draws its arch from the truth's centreline, a point every 10 mm of arc,
    // from the patient's right. Returns the arch's sample count.
    std::size_t load(double voxel_mm, double z_voxel_mm, Serving& s) {
        phantom::Params params;
        params.voxel_mm = voxel_mm;
        params.z_voxel_mm = z_voxel_mm;
        params.noise = false;
        phantom::Phantom p = phantom::generate(params);
        truth = p.truth;
        auto v = std::make_shared<sessions::Volume>();
        v->array = p.voxels;
        v->spacing = p.spacing;
        v->lo = 0;  // soft tissue black, cancellous bone mid grey
        v->hi = 1000;
        nz = p.voxels.nz();
        sessions::session()->set_volume(v);
        Json points = Json::array();
        const auto& x = truth["arch"]["x"];
        const auto& y = truth["arch"]["y"];
        for (std::size_t k = 0; k < x.size(); k += 10)
            points.push_back({x[k].get<double>() / p.spacing[0], y[k].get<double>() / p.spacing[1]});
        auto r = s.client().Post("/volume/arch", Json{{"points", points}}.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200);
        return r ? Json::parse(r->body)["samples"].get<std::size_t>() : 0;
    }

    Grey get(Serving& s, const std::string& path) {
        Grey g;
        auto r = s.client().Get(path);
        EXPECT_TRUE(r && r->status == 200) << path;
        if (r && r->status == 200) g.rgba = decode_png_rgba(r->body, g.rows, g.cols);
        return g;
    }

    Json truth;
    std::size_t nz = 0;
};

TEST_F(PhantomReformats, SizesFollowTheArchAndTheSpacing) {
    Serving s(app);
    struct Case {
        double voxel, z_voxel;
        double rows_per_slice;
    };
    for (const Case c : {Case{0.5, 0.5, 1.0}, Case{0.5, 1.0, 2.0}}) {
        const std::size_t n = load(c.voxel, c.z_voxel, s);
        const auto rows = static_cast<std::size_t>(static_cast<double>(nz) * c.rows_per_slice);
        const Grey pano = get(s, "/volume/panoramic");
        EXPECT_EQ(pano.cols, n) << "one column per arch sample";
        EXPECT_EQ(pano.rows, rows) << "z spacing " << c.z_voxel << " mm";
        const Grey cross = get(s, "/volume/cross/" + std::to_string(n / 2));
        EXPECT_EQ(cross.cols, 100u) << "2 x 25 mm at 0.5 mm";
        EXPECT_EQ(cross.rows, rows);
        const Grey wide = get(s, "/volume/tangential?half_width=12.2&angle=30");
        EXPECT_EQ(wide.cols, 49u) << "ceil(24.4 / 0.5)";
        EXPECT_EQ(wide.rows, rows);
    }
}

TEST_F(PhantomReformats, ShowTheMandibleAtItsHeight) {
    Serving s(app);
    const std::size_t n = load(0.5, 0.5, s);
    const double inferior = truth["mandible"]["inferior_z"], crest = truth["mandible"]["crest_z"];
    auto row_of = [&](double z_mm) { return nz - 1 - static_cast<std::size_t>(z_mm / 0.5); };
    const double body = (inferior + crest) / 2 + 3;  // above the canal
    const Grey pano = get(s, "/volume/panoramic");
    for (std::size_t k = 0; k < n; k += n / 8) {
        EXPECT_GT(pano.at(row_of(body), k), 100) << "bone at z " << body << " mm, sample " << k;
        EXPECT_LT(pano.at(row_of(inferior - 3), k), 20) << "soft tissue under the mandible, sample " << k;
    }
    // The cross-section through the front sample: bone about the arch sample (column 50), soft tissue
    // 10 mm to either side of it.
    const Grey cross = get(s, "/volume/cross/" + std::to_string(n / 2));
    EXPECT_GT(cross.at(row_of(body), 50), 100);
    EXPECT_LT(cross.at(row_of(body), 30), 20) << "10 mm outside, toward the cheek";
    EXPECT_LT(cross.at(row_of(body), 70), 20) << "10 mm inside, toward the tongue";
}

}  // namespace
}  // namespace qv::advanced
