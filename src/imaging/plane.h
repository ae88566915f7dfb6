#pragma once
// An oblique plane as the views ask for it, and the single-precision steps by which its pixels are
// placed: the array library's float32 layout, shared by every view that samples such a plane.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::imaging {

// A plane in volume mm: pixel (row j, column i) lies at o + (i - w/2) ph u + (j - h/2) pv v.
struct ObliquePlane {
    double ox = 0, oy = 0, oz = 0, ux = 0, uy = 0, uz = 0, vx = 0, vy = 0, vz = 0, ph = 0, pv = 0;
    std::int64_t w = 1, h = 1;  // brought into 1..the view's largest side
};

// Reads the plane's thirteen fields, "ox" to "h", with a record reader (anything that has
// field(name, value)); every field is required.
template <class Reader>
void read_plane(Reader& r, ObliquePlane& p) {
    r.field("ox", p.ox);
    r.field("oy", p.oy);
    r.field("oz", p.oz);
    r.field("ux", p.ux);
    r.field("uy", p.uy);
    r.field("uz", p.uz);
    r.field("vx", p.vx);
    r.field("vy", p.vy);
    r.field("vz", p.vz);
    r.field("ph", p.ph);
    r.field("pv", p.pv);
    r.field("w", p.w);
    r.field("h", p.h);
}

// The plane's pixel grid in float: w x h pixels (each side brought into 1..max_side), the offsets
// along u of the columns (ii) and along v of the rows (jj), each made float from its double
// product, and origin and directions as floats. Position of (j, i) on axis x: ox + ii[i] ux + jj[j] vx,
// every product and sum in float.
struct PlaneSteps {
    std::size_t w = 1, h = 1;
    std::vector<float> ii, jj;
    float ox = 0, oy = 0, oz = 0, ux = 0, uy = 0, uz = 0, vx = 0, vy = 0, vz = 0;
};
inline PlaneSteps plane_steps(const ObliquePlane& p, std::int64_t max_side) {
    PlaneSteps s;
    s.w = static_cast<std::size_t>(std::clamp<std::int64_t>(p.w, 1, max_side));
    s.h = static_cast<std::size_t>(std::clamp<std::int64_t>(p.h, 1, max_side));
    s.ii.resize(s.w);
    s.jj.resize(s.h);
    for (std::size_t i = 0; i < s.w; ++i) s.ii[i] = static_cast<float>((static_cast<double>(i) - s.w / 2.0) * p.ph);
    for (std::size_t j = 0; j < s.h; ++j) s.jj[j] = static_cast<float>((static_cast<double>(j) - s.h / 2.0) * p.pv);
    s.ox = static_cast<float>(p.ox), s.oy = static_cast<float>(p.oy), s.oz = static_cast<float>(p.oz);
    s.ux = static_cast<float>(p.ux), s.uy = static_cast<float>(p.uy), s.uz = static_cast<float>(p.uz);
    s.vx = static_cast<float>(p.vx), s.vy = static_cast<float>(p.vy), s.vz = static_cast<float>(p.vz);
    return s;
}

}  // namespace qv::imaging
