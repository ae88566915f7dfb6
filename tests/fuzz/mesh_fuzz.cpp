// Any bytes as a scan file (STL, PLY or OBJ by the first byte): read as the program reads a scan,
// refused with a sentence for the user, and a mesh that reads has every face on its vertices.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "dicom_engine/matching/matching.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const SUFFIXES[] = {".stl", ".ply", ".obj"};
    const std::string name = qv::fuzz::scratch(std::string("scan") + SUFFIXES[data[0] % 3]).string();
    if (!qv::fuzz::write_bytes(name, data + 1, size - 1)) return 0;
    try {
        const qv::matching::Mesh mesh = qv::matching::read_mesh(name);
        if (mesh.faces)
            for (const auto& face : *mesh.faces)
                for (const std::int64_t corner : face)
                    if (corner < 0 || static_cast<std::size_t>(corner) >= mesh.verts.size()) __builtin_trap();
    } catch (const qv::Refused&) {
    }
    std::remove(name.c_str());
    return 0;
}
