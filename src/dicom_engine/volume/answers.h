#pragma once
// The volume's answers as JSON, made by its routes.
#include "core/json.h"
#include "dicom_engine/volume/volume.h"

namespace qv::volume {

// {"size": [x, y, z], "spacing_mm": [x, y, z], "patient": {...}}.
Json load_json(const Loaded& loaded);

}  // namespace qv::volume
