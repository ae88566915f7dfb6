#pragma once
// The load answer as the volume routes give it, for other modules' routes and tests that check it.
#include "core/json.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

// {"size": [x, y, z], "spacing_mm": [x, y, z], "patient": {...}}.
Json load_json(const Loaded& loaded);

}  // namespace qv::volume
