#pragma once
// The byte volume: the binary answer in which the CT's 3-D view, the segment masks and the guide
// mask are sent. One unsigned byte per sample, the grid's first axis fastest, with the grid in three
// headers. Only the headers' text is made here; a route puts them on its answer.
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"

namespace qv::imaging {

struct ByteVolume {
    std::array<std::size_t, 3> dims{};  // (D1, D2, D3) sample counts, first axis fastest in `bytes`
    Spacing spacing{};                  // mm between neighbouring samples along each axis
    std::array<double, 3> origin{};     // volume mm (x, y, z) of the centre of sample (0, 0, 0)
    std::string bytes;                  // D1 * D2 * D3 bytes
};

// "D1,D2,D3" in decimal.
std::string dims_header(const std::array<std::size_t, 3>& dims);
// Three lengths in mm, each the shortest text that reads back as the same double ("1.0", "0.25").
std::string mm_header(const std::array<double, 3>& values);

// "X-Dims", "X-Spacing", "X-Origin" and "Cache-Control: no-store", in that order.
std::vector<std::pair<std::string, std::string>> byte_volume_headers(const ByteVolume& volume);

inline constexpr const char* BYTE_VOLUME_TYPE = "application/octet-stream";

}  // namespace qv::imaging
