// NIfTI-1 files written without ITK, so that every write can be checked and the compression can
// run on every core; the header repeats what ITK's NIfTI writer puts there.
#include "imaging/nifti.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/gzip.h"

namespace qv::imaging {

namespace {

static_assert(std::endian::native == std::endian::little, "NIfTI files are written little-endian from memory");

constexpr std::size_t HEADER_BYTES = 348;
constexpr std::size_t VOXELS_AT = 352;  // the header, then four zero bytes: no extensions
constexpr std::int16_t UINT8 = 2, INT16 = 4;
// Deflate packs at most 1032 bytes into one.
constexpr std::uint64_t MOST_INFLATED_PER_BYTE = 1032;

template <class T>
void put(std::string& h, std::size_t at, T value) {
    std::memcpy(h.data() + at, &value, sizeof value);
}
template <class T>
T get(std::string_view h, std::size_t at) {
    T value;
    std::memcpy(&value, h.data() + at, sizeof value);
    return value;
}

// ITK's writer turns an LPS origin into the RAS offsets of the header: x and y negated, after the
// origin has passed through a sum that makes -0 into +0.
float ras(double lps, bool negate) {
    const double normal = lps + 0.0;
    return static_cast<float>(negate ? -normal : normal);
}

constexpr std::size_t DESCRIPTION_AT = 148, DESCRIPTION_BYTES = 80;

std::string header(std::int16_t datatype, std::int16_t bitpix, const NiftiGrid& grid) {
    const auto& [size, spacing, first, description] = grid;
    if (description.size() >= DESCRIPTION_BYTES || description.find('\0') != std::string::npos)
        throw std::invalid_argument("a NIfTI description holds at most 79 bytes, none NUL");
    std::string h(VOXELS_AT, '\0');
    put<std::int32_t>(h, 0, static_cast<std::int32_t>(HEADER_BYTES));
    h[38] = 'r';  // regular
    put<std::int16_t>(h, 40, 3);
    for (int a = 0; a < 3; ++a) {
        if (size[a] < 1 || size[a] > 32767) throw std::invalid_argument("a NIfTI axis holds 1 to 32767 voxels");
        put<std::int16_t>(h, 42 + 2 * a, static_cast<std::int16_t>(size[a]));
    }
    for (int a = 3; a < 7; ++a) put<std::int16_t>(h, 42 + 2 * a, 1);
    put<std::int16_t>(h, 70, datatype);
    put<std::int16_t>(h, 72, bitpix);
    put<float>(h, 76, 1.0f);  // qfac
    for (int a = 0; a < 3; ++a) put<float>(h, 80 + 4 * a, static_cast<float>(spacing[a]));
    put<float>(h, 108, static_cast<float>(VOXELS_AT));
    put<float>(h, 112, 1.0f);  // scl_slope
    h[123] = 2;                // xyzt_units: mm
    std::memcpy(h.data() + DESCRIPTION_AT, description.data(), description.size());
    put<std::int16_t>(h, 252, 1);  // qform_code: scanner
    put<std::int16_t>(h, 254, 1);  // sform_code: scanner
    // The identity direction in LPS is a half turn about z in RAS: quaternion (0, 0, 1).
    put<float>(h, 264, 1.0f);
    const float offset[3] = {ras(first[0], true), ras(first[1], true), ras(first[2], false)};
    for (int a = 0; a < 3; ++a) put<float>(h, 268 + 4 * a, offset[a]);
    for (int row = 0; row < 3; ++row) {
        const float diagonal = static_cast<float>(spacing[row]);
        put<float>(h, 280 + 16 * row + 4 * row, row < 2 ? -diagonal : diagonal);
        put<float>(h, 280 + 16 * row + 12, offset[row]);
    }
    std::memcpy(h.data() + 344, "n+1", 4);
    return h;
}

template <class T>
std::string file_bytes(const Placed<T>& image, std::int16_t datatype, const std::string& description) {
    const Array3<T>& a = image.array;
    std::string raw = header(datatype, static_cast<std::int16_t>(8 * sizeof(T)),
                             {{a.nx(), a.ny(), a.nz()}, image.spacing, image.first, description});
    raw.append(reinterpret_cast<const char*>(a.data()), a.size() * sizeof(T));
    // zlib's fastest level: a CT crop's file is 3 % larger than at ITK's default level 6, and made in
    // a quarter of the time; the inflated bytes are the same at every level.
    return gzip(raw, 1);
}

}  // namespace

std::string nifti_gz(const Placed<std::uint8_t>& image, const std::string& description) {
    return file_bytes(image, UINT8, description);
}
std::string nifti_gz(const Placed<std::int16_t>& image, const std::string& description) {
    return file_bytes(image, INT16, description);
}

std::optional<Placed<std::uint8_t>> read_nifti_gz(const std::filesystem::path& file, const AcceptGrid& accept) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::error_code ec;
    const std::uint64_t stored = std::filesystem::file_size(file, ec);
    if (ec) return std::nullopt;
    NiftiGrid grid;
    auto& [size, spacing, first, description] = grid;
    const BodySize body = [&](std::string_view h) -> std::optional<std::size_t> {
        if (get<std::int16_t>(h, 40) != 3) return std::nullopt;
        std::uint64_t count = 1;
        for (int a = 0; a < 3; ++a) {
            const std::int16_t n = get<std::int16_t>(h, 42 + 2 * a);
            if (n < 1) return std::nullopt;
            size[a] = static_cast<std::size_t>(n);
            count *= size[a];
            spacing[a] = get<float>(h, 80 + 4 * a);
            if (!std::isfinite(spacing[a]) || !(spacing[a] > 0)) return std::nullopt;
        }
        first = {-static_cast<double>(get<float>(h, 268)), -static_cast<double>(get<float>(h, 272)),
                 static_cast<double>(get<float>(h, 276))};
        for (double f : first)
            if (!std::isfinite(f)) return std::nullopt;
        const std::string_view stated = h.substr(DESCRIPTION_AT, DESCRIPTION_BYTES);
        description = std::string(stated.substr(0, stated.find('\0')));
        if (description.size() >= DESCRIPTION_BYTES) return std::nullopt;
        if (h != header(UINT8, 8, grid)) return std::nullopt;
        if (count > MOST_INFLATED_PER_BYTE * stored) return std::nullopt;
        if (!accept(grid)) return std::nullopt;
        return static_cast<std::size_t>(count);
    };
    const ReadSome read = [&](char* buffer, std::size_t n) -> std::size_t {
        in.read(buffer, static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount());
    };
    const auto bytes = gunzip_exactly(read, VOXELS_AT, body);
    if (!bytes || in.bad()) return std::nullopt;
    Placed<std::uint8_t> image{Array3<std::uint8_t>(size[2], size[1], size[0]), spacing, first};
    std::memcpy(image.array.data(), bytes->data() + VOXELS_AT, image.array.size());
    return image;
}

}  // namespace qv::imaging
