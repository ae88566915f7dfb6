#pragma once
// The nerve canal's answers as JSON, made by its routes.
#include <array>
#include <vector>

#include "core/json.h"
#include "dicom_engine/nerve/nerve.h"

namespace qv::nerve {

// Nerve points [{"p": [x, y, z], "i": sample, "s": arch position}, ...] of trace points.
Json nerve_points(const std::vector<std::array<double, 4>>& points, const Arch& arch);
// {"found": true, "side", "points"} or {"found": false, "message"}.
Json detection_json(const Detection& detection);
// {"sides": {side: {"foramen", "points"}}}, in the order of the canals.
Json sides_json(const std::vector<SideCanal>& canals);

}  // namespace qv::nerve
