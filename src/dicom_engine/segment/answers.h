#pragma once
// The segment list as the segment routes answer it, for other modules' routes that answer it too:
// JSON of the module's records, apart from the route tables so that any routes target may link it.
#include "core/json_fwd.h"
#include "dicom_engine/segment/segment.h"

namespace qv::segment {

// {"segments": [{"id", "kind", "fdi", "name", "color", "mm3", "version"}, ...], "can_undo"}.
Json list_json(const SegmentList& list);

}  // namespace qv::segment
