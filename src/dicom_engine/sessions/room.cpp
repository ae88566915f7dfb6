// The room check a CT load asks before reading: temporary disk first, then free memory.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dicom_engine/sessions/sessions.h"
#include "platform/platform.h"

namespace qv::sessions {

namespace {

// An amount of bytes as the sentences give it: in GB to a tenth, or in whole MB (at least one) below
// 1 GB, where a tenth of a GB would read "0.0 GB" for a small CT.
std::string amount(double bytes) {
    char text[64];
    if (bytes < 1e9) std::snprintf(text, sizeof text, "%.0f MB", std::max(bytes / 1e6, 1.0));
    else std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

}  // namespace

std::optional<std::uint64_t> available_ram() { return platform::current().available_ram(); }

namespace {

// Four bytes a voxel and a tenth more, truncated as the whole number of bytes. Counted in double
// precision: a header's claim times four can pass 2^64, which would wrap to a small need.
double bytes_needed(std::uint64_t voxels) { return std::floor(static_cast<double>(voxels) * 4.0 * 1.1); }

std::optional<std::string> memory_sentence(double need) {
    if (auto ram = available_ram(); ram && static_cast<double>(*ram) < need)
        return "Not enough free memory to read this CT: it needs about " + amount(need) +
               ". Close another case or program, then try again.";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> room_problem(std::uint64_t voxels) {
    fs::path folder = temp_dir();
    fs::create_directories(folder);
    const double need = bytes_needed(voxels);
    if (static_cast<double>(platform::current().free_disk(folder)) < need)
        return "Not enough disk space: this CT needs about " + amount(need) + " free.";
    return memory_sentence(need);
}

std::optional<std::string> memory_problem(std::uint64_t voxels) { return memory_sentence(bytes_needed(voxels)); }

}  // namespace qv::sessions
