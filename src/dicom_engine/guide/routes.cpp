// The guide's routes: the request records, the byte volume of a build, the overlay PNG and the
// saving of the guide's mesh.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/png.h"
#include "dicom_engine/guide/guide.h"
#include "http/http.h"

namespace qv::guide {

using http::RecordReader;
using http::Request;
using http::Response;

namespace {

// The build request's JSON, read into the module's plain records.
struct SleeveRecord {
    Sleeve value;
    // Fields read without a third argument have no default here, so all four sleeve sizes are
    // asked of the request.
    static void read(RecordReader& r, SleeveRecord& self) {
        r.field("inner", self.value.inner);
        r.field("outer", self.value.outer);
        r.field("height", self.value.height);
        r.field("offset", self.value.offset);
    }
};

struct ImplantRecord {
    GuideImplant value;
    static void read(RecordReader& r, ImplantRecord& self) {
        // The nested object is read through its own record and then copied, since GuideImplant
        // holds the plain Sleeve and knows nothing of JSON.
        SleeveRecord sleeve;
        r.field("tooth", self.value.tooth);
        r.field("platform", self.value.platform);
        r.field("e3", self.value.e3);
        r.field("sleeve", sleeve);
        self.value.sleeve = sleeve.value;
    }
};

struct BuildRecord {
    GuideRequest value;
    // Matrix, outline, thickness and offset pass a default and may be left out. The 3.0 and 0.0
    // repeat the defaults in GuideRequest, so keep them equal.
    static void read(RecordReader& r, BuildRecord& self) {
        GuideRequest& v = self.value;
        std::vector<ImplantRecord> implants;
        r.field("scan", v.scan);
        r.field("matrix", v.matrix, std::nullopt);
        r.field("path", v.path);
        r.field("outline", v.outline, std::vector<std::vector<double>>{});
        r.field("implants", implants);
        r.field("thickness", v.thickness, 3.0);
        r.field("offset", v.offset, 0.0);
        // Implants are unwrapped in the request's order.
        for (const ImplantRecord& implant : implants) v.implants.push_back(implant.value);
    }
};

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

// The build runs before the session is touched, so a refused request leaves the previous guide in
// place. The reply is made from the local pointer, so its bytes and headers describe the same
// guide even if another request replaces the last one meanwhile.
Response guide_build(Request&, const BuildRecord& record) {
    auto guide = std::make_shared<const Guide>(build(record.value));
    set_last_guide(guide);
    return Response::bytes(guide_bytes(*guide), "application/octet-stream", guide_headers(*guide));
}

Response guide_clear(Request&) {
    set_last_guide(nullptr);
    return Response::json(Json{{"ok", true}});
}

Response guide_overlay(Request&, const OverlayParams& params) {
    // Holding the shared pointer keeps this guide alive through the drawing, even if it is cleared
    // meanwhile. With no guide the pointer is null and overlay_image returns a fully transparent
    // picture, so the route still answers with a PNG.
    const auto guide = last_guide();
    const auto image = overlay_image(guide.get(), params.plane);
    Response r = Response::png(encode_png_rgba(image.pixels.data()->data(), image.rows, image.cols, 6));
    // The same plane gives a different picture after each build or clear, so a cached one would
    // show an old guide.
    r.headers.push_back({"Cache-Control", "no-store"});
    return r;
}

// The request body is the STL itself, so the target path has to travel in the query.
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
    r.post<BuildRecord>("/guide/build",     guide_build);
    r.post("/guide/clear",                  guide_clear);
    r.get<OverlayParams>("/guide/overlay",  guide_overlay);
    // Saving must stay serialised: save_guide deletes leftover temporary names beside its target,
    // and a second save running at once could lose the file it is still writing.
    r.post("/guide/save",                   guide_save, {http::Flow::serialised, MESH_BODY_LIMIT});
    return r;
}

}  // namespace qv::guide
