// No DirectML outside Windows: the library never lists it here, so this is never reached in use.
#include <stdexcept>

#include "dicom_engine/ai_models/directml.h"

namespace qv::ai_models {

void append_directml(const OrtApi&, OrtSessionOptions*, const Provider&) {
    throw std::runtime_error("DirectML is only available on Windows");
}

}  // namespace qv::ai_models
