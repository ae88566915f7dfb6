#pragma once
// The answers of the discovery records, for the routes that give them (case opening, the volume
// loader): JSON of the module's records, in a target of their own that any routes target may link.
#include <vector>

#include "core/json_fwd.h"
#include "dicom_engine/sources/sources.h"

namespace qv::sources {

// {"path", "slices", "date", "description", "size"} in that order.
Json to_json(const VolumeEntry& entry);
Json to_json(const std::vector<VolumeEntry>& entries);
// {"name", "id", "birth", "study_date", "modality", "device"} in that order.
Json to_json(const Patient& patient);
// {"active", "done", "total", "name"} in that order.
Json to_json(const Progress::View& progress);

}  // namespace qv::sources
