// Routes of the volume module: request records, the route table and the answers.
#include "core/errors.h"
#include "core/json.h"
#include "core/png.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/answers.h"
#include "dicom_engine/volume/volume.h"
#include "http/http.h"

namespace qv::volume {

namespace {

// Dereferences `loaded.patient` without a test, so the caller must pass a Loaded whose patient is
// set. It stands outside the unnamed namespace because routes.h declares it for other modules.
Json load_json(const Loaded& loaded) {
    return Json{{"size", Json::array({loaded.size[0], loaded.size[1], loaded.size[2]})},
                {"spacing_mm", Json::array({loaded.spacing[0], loaded.spacing[1], loaded.spacing[2]})},
                {"patient", sources::to_json(*loaded.patient)}};
}

using http::Request;
using http::Response;
using Source = http::RecordReader::Source;

struct LoadRequest {
    std::string folder_path;
    static void read(http::RecordReader& r, LoadRequest& self) { r.field("folder_path", self.folder_path); }
};

// The length of `point` is not checked while reading; density_route does that before indexing it.
struct HuRequest {
    std::vector<double> point;
    double radius = 1.0;
    static void read(http::RecordReader& r, HuRequest& self) {
        r.field("point", self.point);
        r.field("radius", self.radius, 1.0);
    }
};

// The field names match the `{plane}` and `{index}` placeholders of the slice path in router(), so
// a rename has to be made in both places.
struct SliceParams {
    std::string plane;
    std::int64_t index = 0;
    static void read(http::RecordReader& r, SliceParams& self) {
        r.field("plane", self.plane);
        r.field("index", self.index);
    }
};

struct ObliqueParams {
    ObliquePlane plane;
    static void read(http::RecordReader& r, ObliqueParams& self) {
        // The source is set before read_plane runs, so that the plane's fields are looked up in
        // the query.
        r.from(Source::query);
        imaging::read_plane(r, self.plane);
    }
};

// `thr` is a percentage of the way from the volume's `lo` to its `hi`: with lo -1000 and hi 1000,
// 45 gives a level of -100. Each default stands both in the member and in read(), and the two must
// stay equal.
struct RenderParams {
    double yaw = 0, pitch = 0, thr = 45;
    static void read(http::RecordReader& r, RenderParams& self) {
        r.from(Source::query);
        r.field("yaw", self.yaw, 0.0);
        r.field("pitch", self.pitch, 0.0);
        r.field("thr", self.thr, 45.0);
    }
};

struct StepParams {
    std::int64_t step = 4;
    static void read(http::RecordReader& r, StepParams& self) {
        r.from(Source::query);
        // The braces give the default the field's own 64-bit type; a bare 4 would be an int.
        r.field("step", self.step, std::int64_t{4});
    }
};

Response load_route(Request&, const LoadRequest& body) { return Response::json(load_json(load_volume(body.folder_path))); }

Response slice_route(Request&, const SliceParams& params) {
    // One snapshot for the whole request: a reload swapping the case's volume cannot pull it away.
    const auto v = sessions::require_volume();
    // Left unset here: each branch below either assigns it or throws. The match is exact and
    // case-sensitive, so "Axial" is answered with 404.
    Plane plane;
    if (params.plane == "axial") plane = Plane::axial;
    else if (params.plane == "coronal") plane = Plane::coronal;
    else if (params.plane == "sagittal") plane = Plane::sagittal;
    else throw HttpError(404, "Unknown plane.");
    return Response::png(encode_png_grey(slice_image(*v, plane, params.index), VIEW_PNG_LEVEL));
}

Response oblique_route(Request&, const ObliqueParams& params) {
    const auto v = sessions::require_volume();
    return Response::png(encode_png_grey(oblique_image(*v, params.plane), VIEW_PNG_LEVEL));
}

Response density_route(Request&, const HuRequest& body) {
    const auto v = sessions::require_volume();
    // Must come before the indexing below, which would read past the end of a shorter vector.
    // Extra numbers are ignored: [1, 2, 3, 9] is measured at 1, 2, 3.
    if (body.point.size() < 3) throw HttpError(400, "The point needs three numbers: x, y and z.");
    const Density d = density(*v, {body.point[0], body.point[1], body.point[2]}, body.radius);
    return Response::json({{"mean", d.mean}, {"sd", d.sd}, {"voxels", d.voxels}});
}

Response render_route(Request&, const RenderParams& params) {
    const auto v = sessions::require_volume();
    // render3d takes whole turns off with fmod, which copes with any finite angle but turns an
    // infinite one into NaN. A NaN threshold would fail every voxel comparison there and give a
    // black picture.
    if (!std::isfinite(params.yaw) || !std::isfinite(params.pitch) || !std::isfinite(params.thr))
        throw HttpError(400, "The angles and the threshold must be finite numbers.");
    return Response::png(encode_png_grey(render3d(*v, params.yaw, params.pitch, params.thr), -1));
}

Response vtkdata_route(Request&, const StepParams& params) {
    const auto v = sessions::require_volume();
    ByteVolume bytes = vtkdata(*v, params.step);
    // Built in its own statement before the move below: the order in which call arguments are
    // evaluated is not fixed, so the headers could otherwise be made from an emptied volume.
    auto headers = imaging::byte_volume_headers(bytes);
    return Response::bytes(std::move(bytes.bytes), imaging::BYTE_VOLUME_TYPE, std::move(headers));
}

}  // namespace

// The record named in each template argument must be the type of its handler's second parameter.
http::Router router() {
    http::Router r;
    r.post<LoadRequest>("/volume/load", load_route);
    r.get<SliceParams>("/volume/slice/{plane}/{index}", slice_route);
    r.get<ObliqueParams>("/volume/oblique", oblique_route);
    r.post<HuRequest>("/volume/hu", density_route);
    r.get<RenderParams>("/volume/render3d", render_route);
    r.get<StepParams>("/volume/vtkdata", vtkdata_route);
    return r;
}

}  // namespace qv::volume
