#pragma once
// The DirectML execution provider exists only in the Windows build of the inference library.
#include "dicom_engine/ai_models/ai_models.h"

struct OrtApi;
struct OrtSessionOptions;

namespace qv::ai_models {

// Appends DirectML with the provider's options to a session being built. Throws std::runtime_error
// when the library refuses it, and always where DirectML does not exist.
void append_directml(const OrtApi& api, OrtSessionOptions* options, const Provider& provider);

}  // namespace qv::ai_models
