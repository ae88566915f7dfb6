// The discovery records as JSON, in the order of their keys in every answer that gives them.
#include "dicom_engine/sources/answers.h"

#include "core/json.h"
#include "core/text.h"

namespace qv::sources {

Json to_json(const VolumeEntry& entry) {
    // Only the path goes through valid_utf8, since a file path can hold bytes that are not UTF-8;
    // the other fields go in unchanged.
    return Json{{"path", valid_utf8(entry.path)},
                {"slices", entry.slices},
                {"date", entry.date},
                {"description", entry.description},
                {"size", entry.size}};
}

Json to_json(const std::vector<VolumeEntry>& entries) {
    // Starts as an explicit array, so that no entries still give an empty array; the order of the
    // input is kept.
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(to_json(entry));
    return out;
}

Json to_json(const Patient& patient) {
    return Json{{"name", patient.name},         {"id", patient.id},
                {"birth", patient.birth},       {"study_date", patient.study_date},
                {"modality", patient.modality}, {"device", patient.device}};
}

Json to_json(const Progress::View& progress) {
    // The name gets the same UTF-8 treatment as an entry's path.
    return Json{{"active", progress.active},
                {"done", progress.done},
                {"total", progress.total},
                {"name", valid_utf8(progress.name)}};
}

}  // namespace qv::sources
