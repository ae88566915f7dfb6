// Any bytes as a voxel file: a damaged temporary file is refused with an exception, and a file that
// maps reads back whole, every voxel inside the file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include "dicom_engine/sessions/sessions.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path name = qv::fuzz::scratch("input.npy");
    if (!qv::fuzz::write_bytes(name, data, size)) return 0;
    try {
        const qv::AnyArray3 array = qv::sessions::map_voxel_file(name);
        // Touch every voxel: a view reaching past the map faults here.
        std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(*a.data())>;
                if (a.size() * sizeof(T) > size) __builtin_trap();
                const auto* bytes = reinterpret_cast<const volatile unsigned char*>(a.data());
                unsigned char seen = 0;
                for (std::size_t i = 0; i < a.size() * sizeof(T); ++i) seen ^= bytes[i];
                (void)seen;
            },
            array);
    } catch (const std::runtime_error&) {
    } catch (const std::system_error&) {
    }
    return 0;
}
