// The arch routes: the drawn arch and the three reformats, with the checks on request numbers.
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/png.h"
#include "dicom_engine/advanced/advanced.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/volume/volume.h"
#include "http/http.h"

namespace qv::advanced {

namespace {

using http::RecordReader;
using http::Request;
using http::Response;
using Source = RecordReader::Source;

// The reader hands over plain nested lists, so the number of points, the two numbers per point and
// their finiteness are all left to set_arch.
struct ArchRequest {
    std::vector<std::vector<double>> points;
    static void read(RecordReader& r, ArchRequest& self) { r.field("points", self.points); }
};

struct PanoramicParams {
    double thickness = PANORAMIC_THICKNESS;
    static void read(RecordReader& r, PanoramicParams& self) {
        r.from(Source::query);
        r.field("thickness", self.thickness, PANORAMIC_THICKNESS);
    }
};

// Neither the range of the index nor that of the angle is limited here: tangential_image holds the
// index to the arch's samples, so -5 means sample 0, and the angle goes through cosine and sine.
struct TangentialParams {
    std::int64_t index = 0;
    double angle = 0.0;
    double half_width = TANGENTIAL_HALF_WIDTH;
    static void read(RecordReader& r, TangentialParams& self) {
        r.from(Source::query);
        r.field("index", self.index, std::int64_t{0});
        r.field("angle", self.angle, 0.0);
        r.field("half_width", self.half_width, TANGENTIAL_HALF_WIDTH);
    }
};

struct CrossParams {
    std::int64_t index = 0;
    double half_width = CROSS_HALF_WIDTH;
    static void read(RecordReader& r, CrossParams& self) {
        // Read before the switch to the query, because the index is the {index} part of the
        // route's path; moved below r.from it would be looked up in the query string.
        r.field("index", self.index);
        r.from(Source::query);
        r.field("half_width", self.half_width, CROSS_HALF_WIDTH);
    }
};

// A plane needs at least one column, and no jaw needs one wider than the limit.
void check_half_width(double half_width) {
    // This test has to exist on its own: NaN compares false with both limits below and would pass
    // them.
    if (!std::isfinite(half_width)) throw HttpError(400, "The half width must be a finite number.");
    if (half_width <= 0.0) throw HttpError(400, "The half width must be greater than 0 mm.");
    // The plane spans twice this value, so at 0.1 mm voxels the limit of 300 mm gives about 6000
    // columns; those beyond the volume repeat its edge voxels.
    if (half_width > MAX_HALF_WIDTH_MM)
        throw HttpError(400, "The half width can be at most " + std::to_string(static_cast<int>(MAX_HALF_WIDTH_MM)) +
                                 " mm.");
}

Response view(const Image2<float>& image, const Volume& v) {
    return Response::png(encode_png_grey(reformat_view(image, v), volume::VIEW_PNG_LEVEL));
}

Response set_arch(Request&, const ArchRequest& body) {
    const auto v = sessions::require_volume();
    if (body.points.size() < 3) throw HttpError(400, "Add at least 3 points.");
    if (body.points.size() > MAX_POINTS)
        throw HttpError(400, "An arch takes at most " + std::to_string(MAX_POINTS) + " points.");
    std::vector<Point2> points;
    points.reserve(body.points.size());
    for (const auto& p : body.points) {
        // The size is checked before p[0] and p[1] are read, since a shorter list has no such
        // elements.
        if (p.size() != 2) throw HttpError(400, "Each point needs two numbers: x and y.");
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) throw HttpError(400, "The points must be finite numbers.");
        points.push_back({p[0], p[1]});
    }
    double length = 0.0;
    auto made = make_arch(points, v->spacing, length);
    // make_arch gives either a sentence or an arch; the sentence has to be turned into a refusal
    // here, because std::get<Arch> below throws when the variant holds the string.
    if (auto* sentence = std::get_if<std::string>(&made)) throw HttpError(400, *sentence);
    auto arch = std::make_shared<const Arch>(std::move(std::get<Arch>(made)));
    // Written only now, whole: a refused request leaves the case's previous arch in place.
    sessions::session()->set_arch(arch);
    // The four path arrays have one entry per sample, and a position in them is the index the
    // tangential and cross routes take. A 120 mm curve at 0.25 mm voxels gives 480.
    return Response::json(Json{{"samples", arch->x.size()},
                               {"length_mm", length},
                               {"path", Json{{"x", arch->x}, {"y", arch->y}, {"nx", arch->nx}, {"ny", arch->ny}}}});
}

Response panoramic_route(Request&, const PanoramicParams& params) {
    // The shared pointers in `in` keep this volume and arch alive until the picture is encoded,
    // even if the case gets a new arch meanwhile.
    const ArchInputs in = need_arch();
    if (!std::isfinite(params.thickness)) throw HttpError(400, "The thickness must be a finite number.");
    if (std::fabs(params.thickness) > MAX_THICKNESS_MM)
        throw HttpError(400, "The thickness can be at most " + std::to_string(static_cast<int>(MAX_THICKNESS_MM)) +
                                 " mm.");
    // Memory alone bounds the view: one look-up per layer and sample, one pixel per slice and sample.
    const double layers = std::max(1.0, std::trunc(std::fabs(params.thickness) / LAYER_MM));
    // The counts are doubles so that their products cannot wrap round. The default 10 mm gives
    // trunc(33.3) = 33 layers, 66,000 look-ups for 2000 samples; at 100 mm, 333 layers, an arch
    // may have up to 300,300 samples.
    const double samples = static_cast<double>(in.arch->x.size());
    const double slices = static_cast<double>(shape_of(in.volume->array)[0]);
    if (layers * samples > 100'000'000.0 || slices * samples > 200'000'000.0)
        throw HttpError(400, "The panoramic view of this arch would not fit in memory: draw a shorter arch.");
    return view(panoramic_image(*in.volume, *in.arch, params.thickness), *in.volume);
}

Response tangential_route(Request&, const TangentialParams& params) {
    const ArchInputs in = need_arch();
    if (!std::isfinite(params.angle)) throw HttpError(400, "The angle must be a finite number.");
    check_half_width(params.half_width);
    return view(tangential_image(*in.volume, *in.arch, params.index, params.angle, params.half_width), *in.volume);
}

Response cross_route(Request&, const CrossParams& params) {
    const ArchInputs in = need_arch();
    check_half_width(params.half_width);
    return view(cross_image(*in.volume, *in.arch, params.index, params.half_width), *in.volume);
}

}  // namespace

http::Router router() {
    http::Router r;
    r.post<ArchRequest>("/volume/arch", set_arch);
    r.get<PanoramicParams>("/volume/panoramic", panoramic_route);
    r.get<TangentialParams>("/volume/tangential", tangential_route);
    // The name in braces has to match the field name "index" that CrossParams reads.
    r.get<CrossParams>("/volume/cross/{index}", cross_route);
    return r;
}

}  // namespace qv::advanced
