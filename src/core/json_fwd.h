#pragma once
// The JSON value type named without the JSON library, for headers that only pass a document through;
// the code that reads or builds one includes core/json.h.
#include <nlohmann/json_fwd.hpp>

namespace qv {
using Json = nlohmann::ordered_json;
}
