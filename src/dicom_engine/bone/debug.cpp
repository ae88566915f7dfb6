// The debug dump of the bone route: an axis-aligned crop of the CT around the crown centre as a
// compressed array archive, and the request and answer beside it. Written only while SAVE_DEBUG is on.
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "core/files.h"
#include "core/json.h"
#include "core/numeric.h"
#include "dicom_engine/bone/bone.h"
#include "platform/platform.h"

namespace qv::bone {

namespace {

namespace fs = std::filesystem;

// The window is 50 mm wide along x and y and runs from 40 mm below to 10 mm above the centre along
// z. It follows the volume's own axes: e1, e2 and e3 do not turn it.
constexpr double CROP_HALF_WIDTH_MM = 25.0;
constexpr double CROP_BELOW_MM = 40.0;
constexpr double CROP_ABOVE_MM = 10.0;

// The "<" declares little-endian values, and npy_bytes copies memory unchanged, so the two agree
// on a little-endian host. Any type not listed ends as "<f8", which fits only an 8-byte double: a
// new voxel type needs its own branch.
template <class T> constexpr const char* npy_descr() {
    if constexpr (std::is_same_v<T, std::int16_t>) return "<i2";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "<u2";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "<i4";
    else if constexpr (std::is_same_v<T, float>) return "<f4";
    else return "<f8";
}

// Python's int() of a quotient, limited to 0 .. n: the crop's bounds along one axis.
std::size_t bound(double quotient, std::size_t n) {
    // Negated so that NaN also gives 0, before anything is cast.
    if (!(quotient > 0.0)) return 0;
    // Limited while still a double, so a huge quotient never reaches the integer conversion. With
    // 0.5 mm voxels and a centre at 10 mm, -30 becomes 0 and 70 stays 70.
    const double limited = std::min(quotient, static_cast<double>(n));
    return std::min(static_cast<std::size_t>(qv::trunc_int(limited)), n);
}

// The array file format's version 1.0: magic, header length, a Python dict padded to 64 bytes.
template <class T>
std::string npy_bytes(const Array3<T>& a, std::size_t z0, std::size_t z1, std::size_t y0, std::size_t y1,
                      std::size_t x0, std::size_t x1) {
    const std::size_t nz = z1 - z0, ny = y1 - y0, nx = x1 - x0;
    std::string header = std::string("{'descr': '") + npy_descr<T>() + "', 'fortran_order': False, 'shape': (" +
                         std::to_string(nz) + ", " + std::to_string(ny) + ", " + std::to_string(nx) + "), }";
    const std::size_t prefix = 10;
    // The 10 bytes before the dict count towards the padding. A dict of 70 characters gives (10 +
    // 70 + 1 + 63) / 64 = 2 blocks, or 128 bytes: 47 spaces and the newline fill it up.
    const std::size_t total = ((prefix + header.size() + 1 + 63) / 64) * 64;
    header.append(total - prefix - header.size() - 1, ' ');
    header += '\n';
    // The explicit length is needed because the literal ends in a zero byte, which would otherwise
    // be taken as its end.
    std::string out("\x93NUMPY\x01\x00", 8);
    // The length is stored low byte first and counts padding and newline but not the 10-byte
    // prefix: 118 in the example above.
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>((header.size() >> 8) & 0xff);
    out += header;
    const std::size_t row = nx * sizeof(T);
    out.reserve(out.size() + nz * ny * row);
    for (std::size_t z = z0; z < z1; ++z)
        for (std::size_t y = y0; y < y1; ++y)
            out.append(reinterpret_cast<const char*>(&a(z, y, x0)), row);
    return out;
}

// A deflated archive holding `name`, written beside `target` and moved over it.
void write_archive(const fs::path& target, const std::string& name, const std::string& bytes) {
    const fs::path temporary = target.string() + ".part";
    fs::remove(temporary);
    int error = 0;
    zip_t* archive = zip_open(temporary.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("cannot create " + temporary.string());
    // The final 0 leaves ownership with the caller and nothing is copied: `bytes` must live until
    // zip_close, which does the actual reading and compressing.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    // A successful add hands the source to the archive; only after a failed one is it still ours
    // to free.
    if (index < 0) {
        if (source) zip_source_free(source);
        zip_discard(archive);
        throw std::runtime_error("cannot add " + name + " to " + temporary.string());
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    // A failed close leaves the archive open, so it still has to be discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        fs::remove(temporary);
        throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, target);
}

Json vec_json(const Vec3& v) { return Json::array({v[0], v[1], v[2]}); }

}  // namespace

// Millimetres become voxel indices by division with the spacing alone, so voxel 0 lies at the
// origin. An exception from here reaches bone_route before it has built its response.
void save_debug(const sessions::Volume& volume, const Vec3& center, const Vec3& e1, const Vec3& e2, const Vec3& e3,
                double thr, const Json& result) {
    const auto [sx, sy, sz] = volume.spacing;
    // The shape comes as z, y, x but the spacing as x, y, z.
    const auto [nz, ny, nx] = shape_of(volume.array);
    const std::size_t x0 = bound((center[0] - CROP_HALF_WIDTH_MM) / sx, nx);
    // The end never falls below the start, since npy_bytes subtracts them unsigned and would wrap
    // around.
    const std::size_t x1 = std::max(x0, bound((center[0] + CROP_HALF_WIDTH_MM) / sx, nx));
    const std::size_t y0 = bound((center[1] - CROP_HALF_WIDTH_MM) / sy, ny);
    const std::size_t y1 = std::max(y0, bound((center[1] + CROP_HALF_WIDTH_MM) / sy, ny));
    const std::size_t z0 = bound((center[2] - CROP_BELOW_MM) / sz, nz);
    const std::size_t z1 = std::max(z0, bound((center[2] + CROP_ABOVE_MM) / sz, nz));

    const fs::path folder = platform::current().program_dir() / DEBUG_DIR;
    fs::create_directories(folder);
    const std::string npy =
        std::visit([&](const auto& a) { return npy_bytes(a, z0, z1, y0, y1, x0, x1); }, volume.array);
    write_archive(folder / "crop.npz", "crop.npy", npy);

    Json info = Json::object();
    info["spacing"] = Json::array({sx, sy, sz});
    // Counted in voxels, in the reverse of the array's axis order. With a start of 70 and 0.5 mm
    // spacing, crop column 4 lies at 37 mm.
    info["crop_start_xyz"] = Json::array({x0, y0, z0});
    info["center"] = vec_json(center);
    info["e1"] = vec_json(e1);
    info["e2"] = vec_json(e2);
    info["e3"] = vec_json(e3);
    info["threshold"] = thr;
    info["result"] = result;
    write_atomic(folder / "info.json", dump_python(info));
}

}  // namespace qv::bone
