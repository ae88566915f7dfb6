#pragma once
// The nerve routes' answers that tests read without a server: the JSON lives on the routes side so
// that nerve.h stays free of it.
#include <array>
#include <vector>

#include "core/json_fwd.h"
#include "dicom_engine/nerve/nerve.h"

namespace qv::nerve {

// Nerve points [{"p": [x, y, z], "i": sample, "s": arch position}, ...] of trace points.
Json nerve_points(const std::vector<std::array<double, 4>>& points, const Arch& arch);

}  // namespace qv::nerve
