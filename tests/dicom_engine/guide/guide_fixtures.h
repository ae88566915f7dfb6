#pragma once
// Scans made in code for the guide: height fields written as binary STL files in a folder that
// lives as long as the fixture.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "fixtures/files/temp_folder.h"

namespace qv::guide::testing {

namespace fs = std::filesystem;

// A temporary folder whose files the guide functions take by their text path.
struct Folder : qv::testing::TempFolder {
    Folder() : TempFolder("qv-guide") {}
    using TempFolder::path;
    std::string path(const std::string& name) const { return (*this / name).string(); }
};

using Tri = std::array<std::array<float, 3>, 3>;

inline std::string stl_bytes(const std::vector<Tri>& tris) {
    std::string out(80, '\0');
    const auto n = static_cast<std::uint32_t>(tris.size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    for (const Tri& t : tris) {
        const float normal[3] = {0, 0, 0};
        out.append(reinterpret_cast<const char*>(normal), 12);
        for (const auto& c : t) out.append(reinterpret_cast<const char*>(c.data()), 12);
        out.append(2, '\0');
    }
    return out;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The surface z = f(x, y) over [x0, x1] x [y0, y1] on a square grid of `step` mm, two triangles a cell.
inline std::vector<Tri> height_field(double x0, double x1, double y0, double y1, double step,
                                     const std::function<double(double, double)>& f) {
    std::vector<Tri> tris;
    const int nx = static_cast<int>(std::lround((x1 - x0) / step)), ny = static_cast<int>(std::lround((y1 - y0) / step));
    auto corner = [&](int i, int j) {
        const double x = x0 + i * step, y = y0 + j * step;
        return std::array<float, 3>{static_cast<float>(x), static_cast<float>(y), static_cast<float>(f(x, y))};
    };
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            tris.push_back({corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)});
            tris.push_back({corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)});
        }
    return tris;
}

// A flat plate at z = 0, 40 x 40 mm centred on the origin.
inline std::vector<Tri> flat_plate() {
    return height_field(-20, 20, -20, 20, 1.0, [](double, double) { return 0.0; });
}

// Points on a horseshoe of radius 25 mm round (0, 10), from angle 200 to 340 degrees (the front
// teeth toward -y), where the arch's crowns stand.
inline std::array<double, 2> arch_point(double degrees) {
    const double a = degrees * M_PI / 180.0;
    return {25.0 * std::cos(a), 10.0 + 25.0 * std::sin(a)};
}

// Crowns as 4 mm high bumps (radius 4 mm) every 15 degrees along the horseshoe, on gum at z = 0.
inline std::vector<Tri> arch_of_bumps() {
    std::vector<std::array<double, 2>> crowns;
    for (double d = 190; d <= 350.1; d += 15) crowns.push_back(arch_point(d));
    return height_field(-35, 35, -25, 20, 0.5, [crowns](double x, double y) {
        double z = 0.0;
        for (const auto& c : crowns) {
            const double r2 = (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]);
            z = std::max(z, 4.0 * std::exp(-r2 / 8.0));
        }
        return z;
    });
}

// A guide request on `scan` along -z with the given implants ([x, y] platforms at z = -5, axis +z,
// sleeve 2.2 / 5.0 mm, 5 mm high, its top 10 mm above the platform).
inline Json request(const std::string& scan, const std::vector<std::array<double, 2>>& sites) {
    Json implants = Json::array();
    int tooth = 36;
    for (const auto& s : sites)
        implants.push_back({{"tooth", std::to_string(tooth++)},
                            {"platform", {s[0], s[1], -5.0}},
                            {"e3", {0.0, 0.0, 1.0}},
                            {"sleeve", {{"inner", 2.2}, {"outer", 5.0}, {"height", 5.0}, {"offset", 10.0}}}});
    return {{"scan", scan}, {"path", {0.0, 0.0, -1.0}}, {"implants", implants}};
}

}  // namespace qv::guide::testing

#include "dicom_engine/guide/guide.h"

namespace qv::guide::testing {

// The same request as a record.
inline GuideRequest record(const std::string& scan, const std::vector<std::array<double, 2>>& sites) {
    GuideRequest r;
    r.scan = scan;
    r.path = {0.0, 0.0, -1.0};
    int tooth = 36;
    for (const auto& s : sites)
        r.implants.push_back({std::to_string(tooth++), {s[0], s[1], -5.0}, {0.0, 0.0, 1.0}, {2.2, 5.0, 5.0, 10.0}});
    return r;
}

// Whether the guide has material at the volume mm point q (outside its box: no).
inline bool guide_at(const Guide& g, const Vec3& q) {
    const Vec3 o = g.origin_mm();
    const Vec3 d{q[0] - o[0], q[1] - o[1], q[2] - o[2]};
    const auto dims = g.dims();
    std::array<std::int64_t, 3> idx{};
    const std::array<Vec3, 3> axes{g.u, g.v, g.w};
    for (int k = 0; k < 3; ++k) {
        idx[k] = std::llround((d[0] * axes[k][0] + d[1] * axes[k][1] + d[2] * axes[k][2]) / g.h);
        if (idx[k] < 0 || idx[k] >= static_cast<std::int64_t>(dims[k])) return false;
    }
    return g.mask(idx[2], idx[1], idx[0]) != 0;
}

}  // namespace qv::guide::testing
