/*
 * Writes a volume's grid as header texts, three values joined by commas without blanks, so dims of
 * 512, 512 and 300 give "512,512,300".
 */
#include "imaging/byte_volume.h"

#include "core/text.h"

namespace qv::imaging {

std::string dims_header(const std::array<std::size_t, 3>& dims) {
    return std::to_string(dims[0]) + "," + std::to_string(dims[1]) + "," + std::to_string(dims[2]);
}

std::string mm_header(const std::array<double, 3>& values) {
    return float_repr(values[0]) + "," + float_repr(values[1]) + "," + float_repr(values[2]);
}

// Reads only the grid; the length of bytes is not compared with dims here.
std::vector<std::pair<std::string, std::string>> byte_volume_headers(const ByteVolume& volume) {
    return {{"X-Dims", dims_header(volume.dims)},
            {"X-Spacing", mm_header(volume.spacing)},
            {"X-Origin", mm_header(volume.origin)},
            {"Cache-Control", "no-store"}};
}

}  // namespace qv::imaging
