// The guide's routes: the request records, the byte volume of a build, the overlay PNG and the
// saving of the guide's mesh.
#include <string>

#include "core/json.h"
#include "core/png.h"
#include "dicom_engine/guide/guide.h"
#include "http/http.h"

namespace qv::guide {

using http::RecordReader;
using http::Request;
using http::Response;

void Sleeve::read(RecordReader& r, Sleeve& self) {
    r.field("inner", self.inner);
    r.field("outer", self.outer);
    r.field("height", self.height);
    r.field("offset", self.offset);
}

void GuideImplant::read(RecordReader& r, GuideImplant& self) {
    r.field("tooth", self.tooth);
    r.field("platform", self.platform);
    r.field("e3", self.e3);
    r.field("sleeve", self.sleeve);
}

void GuideRequest::read(RecordReader& r, GuideRequest& self) {
    r.field("scan", self.scan);
    r.field("matrix", self.matrix, std::nullopt);
    r.field("path", self.path);
    r.field("outline", self.outline, std::vector<std::vector<double>>{});
    r.field("implants", self.implants);
    r.field("thickness", self.thickness, 3.0);
    r.field("offset", self.offset, 0.0);
}

namespace {

struct OverlayParams {
    OverlayPlane plane;
    static void read(RecordReader& r, OverlayParams& self) {
        r.from(RecordReader::Source::query);
        imaging::read_plane(r, self.plane);
    }
};

struct SaveQuery {
    std::string path;
    static void read(RecordReader& r, SaveQuery& self) {
        r.from(RecordReader::Source::query);
        r.field("path", self.path);
    }
};

Response guide_build(Request&, const GuideRequest& req) {
    auto guide = std::make_shared<const Guide>(build(req));
    set_last_guide(guide);
    return Response::bytes(guide_bytes(*guide), "application/octet-stream", guide_headers(*guide));
}

Response guide_clear(Request&) {
    set_last_guide(nullptr);
    return Response::json(Json{{"ok", true}});
}

Response guide_overlay(Request&, const OverlayParams& params) {
    const auto guide = last_guide();
    const auto image = overlay_image(guide.get(), params.plane);
    Response r = Response::png(encode_png_rgba(image.pixels.data()->data(), image.rows, image.cols, 6));
    r.headers.push_back({"Cache-Control", "no-store"});
    return r;
}

Response guide_save(Request& request) {
    const auto query = http::read_params<SaveQuery>(request);
    const auto triangles = save_guide(query.path, request.body);
    return Response::json(Json{{"path", query.path}, {"triangles", triangles}});
}

}  // namespace

// A guide mesh of every triangle of the largest grid stays far below this.
constexpr std::size_t MESH_BODY_LIMIT = std::size_t{2} << 30;

http::Router router() {
    http::Router r;
    r.post<GuideRequest>("/guide/build",    guide_build);
    r.post("/guide/clear",                  guide_clear);
    r.get<OverlayParams>("/guide/overlay",  guide_overlay);
    r.post("/guide/save",                   guide_save, {http::Flow::serialised, MESH_BODY_LIMIT});
    return r;
}

}  // namespace qv::guide
