// Any bytes as a voxel file: a damaged temporary file is refused with an exception, and a file that
// maps reads back whole, every voxel inside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include "dicom_engine/sessions/sessions.h"

namespace {

const std::string& scratch_file() {
    static const std::string name = [] {
        const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(folder) + "/qv-fuzz-npy-" + std::to_string(getpid()) + ".npy";
    }();
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& name = scratch_file();
    {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) return 0;
        const bool written = std::fwrite(data, 1, size, f) == size;
        if (std::fclose(f) != 0 || !written) return 0;
    }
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
