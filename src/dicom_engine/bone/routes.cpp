// The bone assessment's routes: request records, the checks on request numbers, and the answers.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "dicom_engine/bone/bone.h"
#include "dicom_engine/sessions/sessions.h"
#include "http/http.h"
#include "http/points.h"

namespace qv::bone {

namespace {

using http::RecordReader;
using http::Request;
using http::Response;

// The vectors arrive as plain lists and become Vec3 only in bone_route, through the checks below.
// A missing threshold stays empty, which asks for the automatic one.
struct BoneRequest {
    std::vector<double> center, e1, e2, e3;
    std::optional<double> threshold;
    static void read(RecordReader& r, BoneRequest& self) {
        r.field("center", self.center);
        r.field("e1", self.e1);
        r.field("e2", self.e2);
        r.field("e3", self.e3);
        r.field("threshold", self.threshold, std::optional<double>{});
    }
};

// No e1 is read here, since implant_check works from the platform point, e2 and e3 alone.
struct ImplantRequest {
    std::vector<double> platform, e2, e3;
    double diameter = 0.0, length = 0.0;
    std::optional<double> threshold;
    static void read(RecordReader& r, ImplantRequest& self) {
        r.field("platform", self.platform);
        r.field("e2", self.e2);
        r.field("e3", self.e3);
        r.field("diameter", self.diameter);
        r.field("length", self.length);
        r.field("threshold", self.threshold, std::optional<double>{});
    }
};

struct SinusRequest {
    std::vector<double> platform, e2, e3;
    double diameter = 0.0, length = 0.0, lateral = 0.0, apical = 0.0;
    static void read(RecordReader& r, SinusRequest& self) {
        r.field("platform", self.platform);
        r.field("e2", self.e2);
        r.field("e3", self.e3);
        r.field("diameter", self.diameter);
        r.field("length", self.length);
        // Both margins fall back to 0.0 and then pass through the same finite check as values that
        // were sent.
        r.field("lateral", self.lateral, 0.0);
        r.field("apical", self.apical, 0.0);
    }
};

// Request numbers size the work and end up in the answer: each is refused with a sentence before
// anything is sampled when it is not a usable value.
Vec3 axis_of(const std::vector<double>& v, const char* name) {
    const Vec3 a = http::direction_field(v, name);
    // Only an exactly zero vector is refused by this test; a very short one passes it.
    if (a[0] == 0.0 && a[1] == 0.0 && a[2] == 0.0)
        throw HttpError(400, std::string("The axis ") + name + " has zero length and cannot span the section.");
    return a;
}

// Tests for NaN and infinity only: zero and negative numbers go through. The limit on large sizes
// is a separate test in sinus_route.
double size_of(double v, const char* name) {
    if (!std::isfinite(v)) throw HttpError(400, std::string("The ") + name + " must be a finite number.");
    return v;
}

// An empty threshold passes unchanged, so the automatic choice stays distinct from any number.
std::optional<double> threshold_of(const std::optional<double>& t) {
    if (t && !std::isfinite(*t)) throw HttpError(400, "The threshold must be a finite number.");
    return t;
}

Json point_json(const Vec3& p) { return Json::array({p[0], p[1], p[2]}); }

// The answer has two shapes. Without a result it holds only found, threshold and warnings, so a
// reader must look at `found` before any measurement. The threshold is written in both shapes
// because bone_route reads it back.
Json measurement_json(const Measurement& m) {
    Json out = Json::object();
    out["found"] = m.found;
    out["threshold"] = m.threshold;
    if (!m.found) {
        out["warnings"] = m.warnings;
        return out;
    }
    out["height_mm"] = m.height_mm;
    out["crest_depth_mm"] = m.crest_depth_mm;
    out["crest"] = point_json(m.crest);
    out["end"] = point_json(m.end);
    Json widths = Json::array();
    for (const Width& w : m.widths) {
        Json entry = Json::object();
        entry["level_mm"] = w.level_mm;
        entry["width_mm"] = w.width_mm;
        entry["buccal"] = point_json(w.buccal);
        entry["lingual"] = point_json(w.lingual);
        widths.push_back(std::move(entry));
    }
    out["widths"] = std::move(widths);
    // A missing value is sent as null and not left out, so the key is present in every found
    // answer; sinus_floor does the same.
    out["min_width_mm"] = m.min_width_mm ? Json(*m.min_width_mm) : Json(nullptr);
    out["density_mean"] = m.density_mean;
    out["density_sd"] = m.density_sd;
    out["misch_class"] = m.misch_class;
    out["sinus_floor"] = m.sinus_floor ? point_json(*m.sinus_floor) : Json(nullptr);
    // Sent as an empty list whatever the measurement holds.
    out["gaps"] = Json::array();
    out["warnings"] = m.warnings;
    return out;
}

// Checks the request numbers, measures, and then adds to the measurement's own JSON. That same
// JSON goes into the debug dump, so the dump shows exactly what the client received.
Response bone_route(Request&, const BoneRequest& q) {
    // Asked for first, so a missing volume is reported before any complaint about the numbers.
    const auto volume = sessions::require_volume();
    const Vec3 center = http::point_field(q.center, "center");
    const Vec3 e1 = axis_of(q.e1, "e1"), e2 = axis_of(q.e2, "e2"), e3 = axis_of(q.e3, "e3");
    const std::optional<double> threshold = threshold_of(q.threshold);
    Json answer = measurement_json(measure(*volume, center, e1, e2, e3, threshold));
    // Judged by the request and not by the result: true whenever no threshold was sent.
    answer["threshold_auto"] = !threshold.has_value();
    // The threshold is taken from the answer because the request's own may be empty. The dump runs
    // before the response is built and throws when a file cannot be written, which then ends the
    // request.
    if (SAVE_DEBUG) save_debug(*volume, center, e1, e2, e3, answer["threshold"].get<double>(), answer);
    return Response::json(answer);
}

Response implant_check_route(Request&, const ImplantRequest& q) {
    const auto volume = sessions::require_volume();
    const Vec3 platform = http::point_field(q.platform, "platform");
    const Vec3 e2 = axis_of(q.e2, "e2"), e3 = axis_of(q.e3, "e3");
    // The section ends 40 mm deep whatever the size: no number here sizes the work.
    const double diameter = size_of(q.diameter, "implant diameter");
    if (!std::isfinite(q.length)) throw HttpError(400, "The implant length must be a finite number.");
    // The threshold check is an argument, so it runs, and may refuse, before implant_check starts.
    const WallCheck w = implant_check(*volume, platform, e2, e3, diameter, q.length, threshold_of(q.threshold));
    Json out = Json::object();
    out["found"] = w.found;
    out["threshold"] = w.threshold;
    if (w.found) {
        // Each side can lack a distance even when the check as a whole succeeded; that side is
        // then null.
        out["buccal_min_mm"] = w.buccal_min_mm ? Json(*w.buccal_min_mm) : Json(nullptr);
        out["lingual_min_mm"] = w.lingual_min_mm ? Json(*w.lingual_min_mm) : Json(nullptr);
        out["length_outside_bone_mm"] = w.length_outside_bone_mm;
    }
    return Response::json(out);
}

// Unlike the other two routes it takes no threshold. All four sizes are checked as finite before
// the sample count is worked out from them.
Response sinus_route(Request&, const SinusRequest& q) {
    const auto volume = sessions::require_volume();
    const Vec3 platform = http::point_field(q.platform, "platform");
    const Vec3 e2 = axis_of(q.e2, "e2"), e3 = axis_of(q.e3, "e3");
    const double diameter = size_of(q.diameter, "implant diameter");
    const double length = size_of(q.length, "implant length");
    const double lateral = size_of(q.lateral, "lateral margin");
    const double apical = size_of(q.apical, "apical margin");
    // Written as a negated "at most" so that a count that is NaN is refused as well; a plain
    // "greater than" would let it through. It must stay ahead of implant_sinus, which does the
    // search this limit guards.
    if (!(sinus_samples(diameter, length, lateral, apical) <= MAX_SINUS_SAMPLES))
        throw HttpError(400, "The implant and its zone are too large to search for the sinus: check their sizes.");
    const SinusDistance s = implant_sinus(*volume, platform, e2, e3, diameter, length, lateral, apical);
    Json out = Json::object();
    out["found"] = s.found;
    // Both gaps are left out, not sent as null, when no sinus was found.
    if (s.found) {
        out["gap"] = s.gap;
        out["zone_gap"] = s.zone_gap;
    }
    return Response::json(out);
}

}  // namespace

// The record type named in each post call must match the second parameter of its handler. Clients
// depend on these paths.
http::Router router() {
    http::Router r;
    r.post<BoneRequest>("/volume/bone", bone_route);
    r.post<ImplantRequest>("/volume/implant_check", implant_check_route);
    r.post<SinusRequest>("/implant/sinus", sinus_route);
    return r;
}

}  // namespace qv::bone
