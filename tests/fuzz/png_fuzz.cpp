// Any bytes through the PNG decoder: a refusal is an exception, never a crash or an allocation of
// what the header merely claims.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t rows = 0, cols = 0;
    try {
        const std::string rgba = qv::decode_png_rgba(std::string(reinterpret_cast<const char*>(data), size), rows, cols);
        if (rgba.size() != rows * cols * 4) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
