// The room check a CT load asks before reading: temporary disk first, then free memory.
#include <cstdio>

#include "dicom_engine/sessions/sessions.h"
#include "platform/platform.h"

namespace qv::sessions {

namespace {

std::string gigabytes_sentence(const char* format, std::uint64_t bytes) {
    char text[256];
    std::snprintf(text, sizeof text, format, static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

std::optional<std::uint64_t> available_ram() { return platform::current().available_ram(); }

std::optional<std::string> room_problem(std::uint64_t voxels) {
    fs::path folder = temp_dir();
    fs::create_directories(folder);
    // Four bytes a voxel and a tenth more, truncated as the whole number of bytes.
    auto need = static_cast<std::uint64_t>(static_cast<double>(voxels * 4) * 1.1);
    if (platform::current().free_disk(folder) < need)
        return gigabytes_sentence("Not enough disk space: this CT needs about %.1f GB free.", need);
    if (auto ram = available_ram(); ram && *ram < need)
        return gigabytes_sentence(
            "Not enough free memory to read this CT: it needs about %.1f GB. Close another case or program, "
            "then try again.",
            need);
    return std::nullopt;
}

}  // namespace qv::sessions
