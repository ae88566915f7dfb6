#pragma once
// The answers of the discovery records, for the routes that give them (case opening, the volume
// loader). Part of the module's routes target.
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
