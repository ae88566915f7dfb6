// DirectML through the library's generic provider call, which takes the provider's options as texts.
#include "dicom_engine/ai_models/onnxruntime.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "dicom_engine/ai_models/directml.h"

namespace qv::ai_models {

// The two arrays hold bare pointers into provider.options, so that list has to stay unchanged
// until the library call has returned.
void append_directml(const OrtApi& api, OrtSessionOptions* options, const Provider& provider) {
    std::vector<const char*> keys, values;
    for (const auto& [key, value] : provider.options) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    if (OrtStatus* status = api.SessionOptionsAppendExecutionProvider(options, "DML", keys.data(), values.data(),
                                                                       keys.size())) {
        // The text is copied into a string first, because the message pointer belongs to the
        // status and dies with ReleaseStatus.
        std::string message = api.GetErrorMessage(status);
        api.ReleaseStatus(status);
        throw std::runtime_error(message);
    }
}

}  // namespace qv::ai_models
