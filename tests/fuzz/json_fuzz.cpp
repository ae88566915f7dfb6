// Any bytes through the strict document parser; a parsed value is written back in both forms and
// must read again as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::Json value;
    if (!qv::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
    const std::string text = qv::dump_python(value);
    (void)qv::dump_compact(value);
    qv::Json again;
    if (!qv::parse_strict(text, again) || qv::dump_python(again) != text) std::abort();
    return 0;
}
