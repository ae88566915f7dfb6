// The AI result turned into segments on the jaw phantom: the bone classes as maxilla and mandible,
// and the teeth from the threshold segmentation of the CT guided by the AI's teeth classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/segment/segment.h"
#include "fixtures/files/temp_folder.h"
#include "fixtures/phantom/phantom.h"
#include "fixtures/volume/volume_fixture.h"
#include "http/serve.h"
#include "http/server.h"
#include "platform/fake_platform.h"

namespace qv::ai_seg {
namespace {

constexpr double CT_VOXEL = 0.25, AI_VOXEL = 0.5;

// What a good network would answer for the phantom on a grid of AI_VOXEL: its teeth by jaw, and
// bone above the middle of the occlusal gap as upper bone, below it as mandible.
LabelVolume ai_labels(const phantom::Phantom& ct) {
    const Json& t = ct.truth;
    const double split = (t["crest_z"]["lower"].get<double>() + t["crest_z"]["upper"].get<double>()) / 2;
    const auto& v = ct.voxels;
    const std::size_t k = static_cast<std::size_t>(AI_VOXEL / CT_VOXEL);
    LabelVolume ai{Array3<std::uint8_t>(v.nz() / k, v.ny() / k, v.nx() / k), {AI_VOXEL, AI_VOXEL, AI_VOXEL}, {0, 0, 0}};
    for (std::size_t z = 0; z < ai.labels.nz(); ++z)
        for (std::size_t y = 0; y < ai.labels.ny(); ++y)
            for (std::size_t x = 0; x < ai.labels.nx(); ++x) {
                const int fdi = ct.tooth_fdi(z * k, y * k, x * k);
                std::uint8_t c = 0;
                if (fdi) c = fdi < 30 ? UPPER_TEETH : LOWER_TEETH;
                else if (v(z * k, y * k, x * k) > 250) c = double(z) * AI_VOXEL < split ? MANDIBLE : UPPER_BONE;
                ai.labels(z, y, x) = c;
            }
    return ai;
}

TEST(ApplyOnThePhantom, MakesMaxillaMandibleAndNumberedTeethWhereTheTeethAre) {
    const testing::TempFolder scratch("qv-ai-apply");
    const fs::path& root = scratch.path();
    testing::FakePlatformScope fake;
    fake->data_dir = root;
    phantom::Params p;
    p.voxel_mm = CT_VOXEL;
    p.tooth_labels = true;
    p.metal_crown = 26;
    p.metal_saturates = true;
    const phantom::Phantom ct = phantom::generate(p);
    auto volume = std::make_shared<sessions::Volume>();
    volume->array = ct.voxels;
    volume->spacing = ct.spacing;
    volume->small = qv::testing::rounded_block_means(ct.voxels);
    volume->small_spacing = {ct.spacing[0] * 4, ct.spacing[1] * 4, ct.spacing[2] * 4};
    volume->source = "apply-phantom";
    volume->file = (root / "apply-phantom.npy").string();
    sessions::session()->set_volume(volume);
    _save(*_key(), ai_labels(ct));

    http::App app("Quorvane", "0.1.10");
    app.include(router());
    test::Serving server(app);
    server.client().set_read_timeout(300, 0);  // a whole teeth segmentation at 0.25 mm
    const auto r = server.client().Post("/segment/ai/apply", "{}", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json body = Json::parse(r->body);
    EXPECT_EQ(body["made"], Json::array({"maxilla", "mandible"}));

    // The teeth are numbered along the automatic arch; what is checked here is that every tooth
    // segment is a tooth of the CT, placed where it stands, and that both jaws are there.
    std::set<int> truth;
    for (const Json& tooth : ct.truth["teeth"]) truth.insert(tooth["fdi"].get<int>());
    std::set<int> found;
    for (const Json& f : body["found"]) found.insert(f.get<int>());
    EXPECT_GE(found.size(), truth.size() - 2) << body["found"].dump();
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](int f) { return f < 30; })) << "upper teeth";
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](int f) { return f > 30; })) << "lower teeth";

    const auto records = segment::with_store([](segment::Store& s) { return s.segs; });
    std::set<int> listed;
    for (const segment::Record& rec : records) {
        if (rec.kind != "tooth") continue;
        listed.insert(*rec.fdi);
        EXPECT_EQ(rec.name, "Tooth " + std::to_string(*rec.fdi));
        // The share of the segment's voxels whose centre falls on a tooth of the phantom.
        const auto& m = *rec.mask;
        const auto& fdi = ct.tooth_fdi;
        std::int64_t set = 0, on_teeth = 0;
        for (std::size_t z = 0; z < m.nz(); ++z)
            for (std::size_t y = 0; y < m.ny(); ++y)
                for (std::size_t x = 0; x < m.nx(); ++x) {
                    if (!m(z, y, x)) continue;
                    ++set;
                    const double c[3] = {rec.first[0] + double(x) * rec.spacing[0], rec.first[1] + double(y) * rec.spacing[1],
                                         rec.first[2] + double(z) * rec.spacing[2]};
                    const auto k = [&](int a, std::size_t n) {
                        return std::min<std::size_t>(n - 1, std::size_t(std::max(0.0, std::floor(c[a] / CT_VOXEL + 0.5))));
                    };
                    on_teeth += fdi(k(2, fdi.nz()), k(1, fdi.ny()), k(0, fdi.nx())) != 0;
                }
        ASSERT_GT(set, 0) << rec.name;
        EXPECT_GT(double(on_teeth), 0.8 * double(set)) << rec.name;
    }
    EXPECT_EQ(listed, found);
    // Bones from the AI grid as they were given.
    for (const segment::Record& rec : records) {
        if (rec.kind != "tooth") {
            EXPECT_EQ(rec.spacing, (Spacing{AI_VOXEL, AI_VOXEL, AI_VOXEL})) << rec.kind;
        }
    }
    sessions::session()->set_volume(nullptr);
}

}  // namespace
}  // namespace qv::ai_seg
