// The segment list as JSON, for the segment routes and the AI routes that answer it too.
#include "dicom_engine/segment/answers.h"

#include "core/json.h"

namespace qv::segment {

namespace {

Json item_json(const Item& item) {
    return Json{{"id", item.id},
                {"kind", item.kind},
                {"fdi", item.fdi ? Json(*item.fdi) : Json(nullptr)},
                {"name", item.name},
                {"color", item.color},
                {"mm3", item.mm3},
                {"version", item.version}};
}

}  // namespace

Json list_json(const SegmentList& list) {
    Json segments = Json::array();
    for (const Item& item : list.segments) segments.push_back(item_json(item));
    return Json{{"segments", std::move(segments)}, {"can_undo", list.can_undo}};
}

}  // namespace qv::segment
