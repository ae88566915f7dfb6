// The segment routes: request records, the route table and the answers.
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/png.h"
#include "core/text.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/saved/saved.h"
#include "dicom_engine/segment/answers.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/teeth_seg/teeth_seg.h"
#include "http/http.h"
#include "imaging/nifti.h"
#include "imaging/plane.h"

namespace qv::segment {

namespace {

using http::RecordReader;
using http::Request;
using http::Response;
using Source = http::RecordReader::Source;

// Counted in UTF-8 characters, not bytes; segment_update trims a new name first and then cuts it
// to this length.
constexpr std::size_t NAME_CHARS = 60;

struct BoneRequest {
    std::string kind;
    // A percentage of the way from the volume's `lo` to its `hi`, not a grey value; _grey turns it
    // into one.
    double level = 65.0;
    static void read(RecordReader& r, BoneRequest& self) {
        r.field("kind", self.kind);
        r.field("level", self.level, 65.0);
    }
};

struct ToothClick {
    std::int64_t fdi = 0;
    // Read as a list of any length, so segment_tooth itself has to insist on exactly three finite
    // numbers before it indexes them.
    std::vector<double> p;
    static void read(RecordReader& r, ToothClick& self) {
        r.field("fdi", self.fdi);
        r.field("p", self.p);
    }
};

struct TeethRequest {
    std::vector<int> only;
    static void read(RecordReader& r, TeethRequest& self) { r.field("only", self.only, {}); }
};

struct PlanRequest {
    std::vector<int> teeth;
    static void read(RecordReader& r, PlanRequest& self) { r.field("teeth", self.teeth); }
};

struct UpdateRequest {
    std::int64_t id = 0;
    // Optional so that "not sent" differs from "sent": an absent field leaves the record as it is,
    // while a blank name asks for the default one.
    std::optional<std::string> name, color;
    static void read(RecordReader& r, UpdateRequest& self) {
        r.field("id", self.id);
        r.field("name", self.name, std::nullopt);
        r.field("color", self.color, std::nullopt);
    }
};

struct IdRequest {
    std::int64_t id = 0;
    static void read(RecordReader& r, IdRequest& self) { r.field("id", self.id); }
};

struct BrushRequest {
    std::optional<std::int64_t> id;
    // The inner grouping carries no meaning of its own: stroke_of joins all the numbers and cuts
    // them into triples again.
    std::vector<std::vector<double>> points;
    double radius = 1.5;
    bool erase = false;
    static void read(RecordReader& r, BrushRequest& self) {
        r.field("id", self.id, std::nullopt);
        r.field("points", self.points);
        r.field("radius", self.radius, 1.5);
        r.field("erase", self.erase, false);
    }
};

struct AtParams {
    double x = 0, y = 0, z = 0;
    static void read(RecordReader& r, AtParams& self) {
        r.from(Source::query);
        r.field("x", self.x);
        r.field("y", self.y);
        r.field("z", self.z);
    }
};

struct MaskParams {
    std::int64_t sid = 0;
    static void read(RecordReader& r, MaskParams& self) { r.field("sid", self.sid); }
};

struct OverlayParams {
    imaging::ObliquePlane plane;
    // Comma-separated segment ids, taken apart by hidden_ids; when the field is absent, no segment
    // is hidden.
    std::string hide;
    static void read(RecordReader& r, OverlayParams& self) {
        r.from(Source::query);
        imaging::read_plane(r, self.plane);
        r.field("hide", self.hide, std::string());
    }
};

struct TrainingRequest {
    // A missing field counts as a refusal, and segment_save_training then stops before it reads
    // the volume or the store.
    bool consent = false;
    static void read(RecordReader& r, TrainingRequest& self) { r.field("consent", self.consent, false); }
};

// The first `n` characters of UTF-8 text (the framework hands over valid UTF-8 only).
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character already counted, so skipping them makes
        // `chars` count characters by their first byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut falls just before the first byte of character n + 1, so a multi-byte character
        // is not split. With n = 2, "éab" (four bytes) stops at i = 3 and gives "éa".
        if (chars++ == n) return text.substr(0, i);
    }
    return text;
}

// The name a segment falls back to when it is renamed to blank. It rests on kind and number alone:
// tooth 36 gives "Tooth 36", a kind in the bone table gives that table's name, and other kinds
// give "Drawn".
std::string default_name(const Record& r) {
    if (r.kind == "tooth") return "Tooth " + std::to_string(r.fdi.value_or(0));
    if (const BoneKind* b = bone_kind(r.kind)) return b->name;
    return "Drawn";
}

// "#" and six hexadecimal digits, stored in lower case; none when the text is no colour.
std::optional<std::string> colour_of(const std::string& text) {
    const std::string c = strip(text);
    // The length is tested after trimming, so " #FFcc00 " passes and becomes "#ffcc00", while the
    // short form "#fc0" is refused.
    if (c.size() != 7 || c[0] != '#') return std::nullopt;
    std::string out = "#";
    for (std::size_t i = 1; i < 7; ++i) {
        const char ch = c[i];
        // The cast matters: where char is signed, a non-ASCII byte is negative, and passing that
        // to isxdigit is undefined.
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// The stroke's numbers read as consecutive (x, y, z) triples.
BrushStroke stroke_of(const BrushRequest& req) {
    // Has to come before the clamp below: comparisons with NaN are false, so min and max would let
    // it through. An infinite radius needs no such test, because the clamp brings it to a limit.
    if (std::isnan(req.radius)) throw HttpError(400, "The brush radius must be a number.");
    BrushStroke s;
    s.id = req.id;
    s.radius = std::min(std::max(req.radius, BRUSH_MIN_MM), BRUSH_MAX_MM);
    s.erase = req.erase;
    std::vector<double> numbers;
    // Flattening means the total alone decides: [[1,2],[3,4,5,6]] is read as (1,2,3) and (4,5,6),
    // while four numbers in all are refused. An empty list passes and gives a stroke without
    // points.
    for (const auto& point : req.points) numbers.insert(numbers.end(), point.begin(), point.end());
    if (numbers.size() % 3 != 0) throw HttpError(400, "Each stroke point needs three numbers: x, y and z.");
    for (double v : numbers)
        if (!std::isfinite(v)) throw HttpError(400, "The stroke points must be finite numbers.");
    // The divisibility test above guarantees that i + 1 and i + 2 exist for each i reached here.
    for (std::size_t i = 0; i < numbers.size(); i += 3) s.points.push_back({numbers[i], numbers[i + 1], numbers[i + 2]});
    return s;
}

// The ids named in `hide`: pieces that are, once trimmed, a run of decimal digits.
std::vector<std::int64_t> hidden_ids(const std::string& hide) {
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    // `<=` lets the piece after a final comma be visited too; it is empty and adds nothing. "3,
    // 12,x" gives 3 and 12, and "x" is passed over without an error.
    while (start <= hide.size()) {
        std::size_t end = hide.find(',', start);
        if (end == std::string::npos) end = hide.size();
        const std::string piece = strip(std::string_view(hide).substr(start, end - start));
        // Any number of up to 18 digits fits in 64 bits, so std::stoll below cannot throw for
        // range; longer pieces are ignored. A sign is not a digit, so "-3" is ignored as well.
        bool digits = !piece.empty() && piece.size() <= 18;
        for (char c : piece) digits = digits && c >= '0' && c <= '9';
        if (digits) ids.push_back(std::stoll(piece));
        start = end + 1;
    }
    return ids;
}

Response list_answer(const SegmentList& list) { return Response::json(list_json(list)); }

// The tooth segments of the store, in its order, as the bone masks carve them out.
bone_seg::Carving _teeth_masks(const Store& s) {
    bone_seg::Carving teeth;
    for (const Record& r : s.segs)
        if (r.kind == "tooth") teeth.push_back(r.placed());
    return teeth;
}

// The store is entered twice, first to copy the tooth masks and at the end to add the result, so
// the long mask computation between the two does not hold it.
Response segment_bone(Request&, const BoneRequest& req) {
    if (!bone_kind(req.kind)) throw HttpError(400, "Unknown bone.");
    // One snapshot serves the threshold, the arch and the mask, so they all describe the same
    // volume even if another is loaded meanwhile.
    const Ct ct = take_ct();
    const double grey = _grey(*ct.volume, req.level);
    const bone_seg::Carving teeth = with_store(ct.volume.get(), [](Store& s) { return _teeth_masks(s); });
    bone_seg::BoneMask bone;
    // A custom threshold uses neither the arch nor the teeth, so the arch detection is run for the
    // two jaws alone.
    if (req.kind == "custom") {
        bone = bone_seg::custom(ct.full, ct.spacing, grey);
    } else {
        const auto arch = arch_curve(ct);
        bone = req.kind == "mandible" ? bone_seg::mandible(ct.full, ct.spacing, ct.small, grey, arch, teeth)
                                      : bone_seg::maxilla(ct.full, ct.spacing, ct.small, grey, arch, teeth);
    }
    // The result holds either a mask or a text saying why there is none. The text must be ruled
    // out first, since std::get on the next line throws when the mask is not the one held.
    if (const auto* message = std::get_if<std::string>(&bone)) throw HttpError(422, *message);
    const PlacedMask& mask = std::get<PlacedMask>(bone);
    Json answer = with_store(ct.volume.get(), [&](Store& s) -> Json {
        // Adding and listing happen in one visit to the store, so the list sent back already
        // contains the segment that `id` names.
        const auto id = add(s, req.kind, mask);
        if (!id) throw HttpError(422, "Nothing was found at this threshold.");
        Json j = list_json(list_segments(s));
        j["id"] = *id;
        return j;
    });
    return Response::json(answer);
}

// The AI label volume of the loaded volume when its job has finished; asked at call time only.
std::optional<teeth_seg::AiLabels> _ai() {
    const auto done = ai_seg::done_result();
    if (!done) return std::nullopt;
    return teeth_seg::AiLabels{done->labels, done->spacing, {done->first[0], done->first[1], done->first[2]}};
}

Response segment_tooth(Request&, const ToothClick& req) {
    if (!valid_fdi(req.fdi)) throw HttpError(400, "Choose a tooth in the chart first.");
    // The click is read as one point: anything but three finite numbers would place the box nowhere.
    if (req.p.size() != 3 || !std::all_of(req.p.begin(), req.p.end(), [](double v) { return std::isfinite(v); }))
        throw HttpError(400, "The click must be given as three finite numbers: x, y and z.");
    // Narrowed after valid_fdi has seen the full 64-bit value; the other way round, a huge number
    // could wrap onto a valid tooth.
    const int fdi = int(req.fdi);
    const Ct ct = take_ct();
    std::optional<PlacedMask> mask = teeth_seg::one_tooth(ct.full, ct.spacing, ct.small, fdi, {req.p[0], req.p[1], req.p[2]});
    if (!mask) throw HttpError(422, "No tooth found there: click on the crown of the tooth.");
    // Refinement is an extra: without a finished AI result, the mask from one_tooth is stored as
    // it is.
    if (const auto ai = _ai()) {
        Array3<std::int32_t> labels(mask->array.nz(), mask->array.ny(), mask->array.nx());
        // refine_with_ai works on labels, not on a yes/no mask, so each set voxel takes the
        // tooth's number and the rest 0; for tooth 36 the volume holds just 36 and 0.
        for (std::size_t i = 0; i < labels.size(); ++i) labels.data()[i] = mask->array.data()[i] ? fdi : 0;
        const Array3<std::int32_t> refined = teeth_seg::refine_with_ai(std::move(labels), *ai, mask->spacing, mask->first);
        PlacedMask m{Mask3(refined.nz(), refined.ny(), refined.nx()), mask->spacing, mask->first};
        bool any = false;
        // One expression writes the voxel and records whether anything was set. Voxels that come
        // back with another label are dropped, because this request is for a single tooth.
        for (std::size_t i = 0; i < refined.size(); ++i) any |= (m.array.data()[i] = refined.data()[i] == fdi);
        // If the refinement leaves no voxel of this tooth, the mask found from the click is kept.
        if (any) mask = std::move(m);
    }
    Json answer = with_store(ct.volume.get(), [&](Store& s) {
        // A tooth already stored under this number is replaced and keeps its id, name and colour.
        const auto id = add(s, "tooth", *mask, fdi);
        Json j = list_json(list_segments(s));
        j["id"] = id ? Json(*id) : Json(nullptr);
        return j;
    });
    return Response::json(answer);
}

Json all_teeth_answer(const std::vector<int>& only) {
    const Ct ct = take_ct();
    // Kept in a local because store_all_teeth receives a pointer to its content, which must live
    // until that call returns; the pointer is null when there is no AI result.
    const auto ai = _ai();
    const std::vector<int> found = store_all_teeth(ct, only, ai ? &*ai : nullptr);
    return with_store(ct.volume.get(), [&](Store& s) {
        Json j = list_json(list_segments(s));
        j["found"] = found;
        return j;
    });
}

Response segment_all_teeth(Request&, const TeethRequest& req) { return Response::json(all_teeth_answer(req.only)); }

// Widens the planned teeth to their neighbours and segments those in one run. Numbers that are not
// valid teeth are passed over rather than refused.
Response segment_plan(Request&, const PlanRequest& req) {
    std::vector<int> wanted;
    for (int t : req.teeth)
        if (valid_fdi(t))
            for (int n : neighbours(t)) wanted.push_back(n);
    // std::unique removes adjacent repeats only, so the sort must come first: 36, 35, 37, 36
    // becomes 35, 36, 36, 37 and then 35, 36, 37.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // With no neighbour wanted, the current list is returned without taking the CT, and the answer
    // has no "found" entry.
    if (wanted.empty()) return list_answer(with_store([](Store& s) { return list_segments(s); }));
    return Response::json(all_teeth_answer(wanted));
}

Response segment_list(Request&) {
    return list_answer(with_store([](Store& s) { return list_segments(s); }));
}

Response segment_update(Request&, const UpdateRequest& req) {
    return list_answer(with_store([&](Store& s) {
        // Throws for an unknown id before anything is changed. The reference points into the
        // store, so it must not outlive this callback.
        Record& r = _get(s, req.id);
        if (req.name) {
            // Trimming before cutting keeps leading blanks from using up the 60 characters.
            const std::string name = first_chars(strip(*req.name), NAME_CHARS);
            r.name = name.empty() ? default_name(r) : name;
        }
        if (req.color) {
            auto colour = colour_of(*req.color);
            if (!colour) throw HttpError(400, "A colour is written #RRGGBB.");
            // The version is left alone here; add and undo renew it when they put another mask in
            // place.
            r.color = *colour;
        }
        return list_segments(s);
    }));
}

Response segment_delete(Request&, const IdRequest& req) {
    return list_answer(with_store([&](Store& s) {
        // Called for its exception: once it returns, the search below is certain to find the
        // record, so `at` can be dereferenced.
        _get(s, req.id);
        auto at = std::find_if(s.segs.begin(), s.segs.end(), [&](const Record& r) { return r.id == req.id; });
        // The record is moved out before erase destroys it, and then handed to the undo history,
        // which can put it back with its id and mask.
        Record removed = std::move(*at);
        s.segs.erase(at);
        _push_undo(s, Deleted{std::move(removed)});
        return list_segments(s);
    }));
}

Response segment_clear(Request&) {
    return list_answer(with_store([](Store& s) {
        s.segs.clear();
        // The history goes too, so clearing cannot be undone and no entry is left that refers to a
        // removed segment. The id counter is not reset, so ids from before are not given out
        // again.
        s.undo.clear();
        return list_segments(s);
    }));
}

Response segment_undo(Request&) {
    return list_answer(with_store([](Store& s) {
        undo(s);
        return list_segments(s);
    }));
}

Response segment_brush(Request&, const BrushRequest& req) {
    // The stroke is checked and clamped before the store is entered, so a malformed one changes
    // nothing.
    const BrushStroke stroke = stroke_of(req);
    // Holding the shared pointer keeps the volume alive for the raw pointers passed to with_store
    // and brush.
    const auto volume = sessions::current_volume();
    Json answer = with_store(volume.get(), [&](Store& s) {
        const BrushResult done = brush(s, volume.get(), stroke);
        Json j = list_json(list_segments(s));
        j["id"] = done.id ? Json(*done.id) : Json(nullptr);
        j["changed"] = done.changed;
        return j;
    });
    return Response::json(answer);
}

Response segment_at_route(Request&, const AtParams& q) {
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z))
        throw HttpError(400, "The point must be given as finite numbers.");
    return Response::json(with_store([&](Store& s) {
        const Record* r = segment_at(s, {q.x, q.y, q.z});
        // A miss is an ordinary answer, not an error: `id` is null and there is no `name`.
        return r ? Json{{"id", r->id}, {"name", r->name}} : Json{{"id", nullptr}};
    }));
}

Response segment_mask(Request&, const MaskParams& q) {
    // The copied record shares ownership of its mask, so the bytes can be built after the store is
    // released, even if the segment is deleted meanwhile.
    const Record r = with_store([&](Store& s) { return _get(s, q.sid); });
    const Mask3& m = *r.mask;
    std::string body(m.size(), '\0');
    const std::uint8_t* in = m.data();
    // Any non-zero voxel becomes 255, so the client receives just two values, one byte per voxel.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = in[i] ? char(255) : char(0);
    const auto mm = [](const std::array<double, 3>& v) {
        return format_fixed(v[0], 6) + "," + format_fixed(v[1], 6) + "," + format_fixed(v[2], 6);
    };
    // The body is bare voxels, so its shape and place travel in the headers, in x, y, z order: a
    // mask of 10 by 20 by 30 sends 6000 bytes and "10,20,30". Caching is off because a segment
    // keeps its id when its mask is replaced.
    return Response::bytes(std::move(body), "application/octet-stream",
                           {{"X-Dims", std::to_string(m.nx()) + "," + std::to_string(m.ny()) + "," + std::to_string(m.nz())},
                            {"X-Spacing", mm(r.spacing)},
                            {"X-Origin", mm(r.first)},
                            {"Cache-Control", "no-store"}});
}

Response segment_overlay(Request&, const OverlayParams& q) {
    const imaging::ObliquePlane& f = q.plane;
    const Plane p{{f.ox, f.oy, f.oz}, {f.ux, f.uy, f.uz}, {f.vx, f.vy, f.vz}, f.ph, f.pv, f.w, f.h};
    // Origin, both directions and both steps are all tested here, before any drawing is done with
    // them.
    for (double v : {p.o[0], p.o[1], p.o[2], p.u[0], p.u[1], p.u[2], p.v[0], p.v[1], p.v[2], p.ph, p.pv})
        if (!std::isfinite(v)) throw HttpError(400, "The plane must be given as finite numbers.");
    const std::vector<std::int64_t> hidden = hidden_ids(q.hide);
    // Records share their masks, so the copy is cheap and the drawing runs without the lock.
    const std::vector<Record> visible = with_store([&](Store& s) {
        std::vector<Record> out;
        for (const Record& r : s.segs)
            if (std::find(hidden.begin(), hidden.end(), r.id) == hidden.end()) out.push_back(r);
        return out;
    });
    const Rgba image = overlay(visible, p);
    Response answer = Response::png(encode_png_rgba(image.pixels.data(), image.rows, image.cols, -1));
    // The picture depends on the store as well as on the query, so the same address can give a
    // different image after an edit.
    answer.headers.push_back({"Cache-Control", "no-store"});
    return answer;
}

Response segment_save_training(Request&, const TrainingRequest& req) {
    if (!req.consent) throw HttpError(400, "Confirm the patient agreed to the use of the scan for training.");
    // One snapshot for the store and the CT, so the masks and the voxels are of the same volume.
    const auto volume = sessions::current_volume();
    // Copies of the records are enough, since they share their masks; the sample is then built
    // without holding the store.
    const std::vector<Record> teeth = with_store(volume.get(), [](Store& s) {
        std::vector<Record> out;
        for (const Record& r : s.segs)
            if (r.kind == "tooth") out.push_back(r);
        return out;
    });
    if (teeth.empty()) throw HttpError(400, "Segment some teeth first.");
    if (!volume) throw HttpError(400, sessions::NO_VOLUME);
    const TrainingSample sample = training_sample(teeth, volume->array, volume->spacing);

    namespace fs = std::filesystem;
    const fs::path root = saved::cases_dir() / "ai_training";
    // Twelve digits of a random identifier name the folder, so the name says nothing about the
    // scan.
    const fs::path folder = root / uuid4_hex().substr(0, 12);
    fs::create_directories(folder);
    // The sample keeps nothing of the patient but the voxels: not even where the crop lay.
    const Point3 origin{0.0, 0.0, 0.0};
    // Our own writer: every write is checked, and the compression runs on every core.
    write_file(folder / "image.nii.gz", imaging::nifti_gz(imaging::Placed<std::int16_t>{sample.image, sample.spacing, origin}));
    // Written with the image's spacing and origin, so that labels and voxels line up when both are
    // opened.
    write_file(folder / "labels.nii.gz", imaging::nifti_gz(imaging::Placed<std::uint8_t>{sample.labels, sample.spacing, origin}));
    const Json info{{"spacing_mm", {sample.spacing[0], sample.spacing[1], sample.spacing[2]}},
                    {"teeth", sample.teeth},
                    {"labels", "FDI numbers, 0 = not tooth"}};
    write_file(folder / "info.json", dump_python_indented(info, 1));
    std::int64_t cases = 0;
    // Counted from the disk after the new folder was made, so this sample is included. The
    // error_code form makes an entry that cannot be examined count as 0 instead of failing a
    // request whose files are already written.
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        std::error_code error;
        cases += entry.is_directory(error);
    }
    return Response::json(Json{{"folder", saved::path_text(folder)},
                               {"teeth", static_cast<std::int64_t>(teeth.size())},
                               {"cases", cases}});
}

}  // namespace

// The type in angle brackets is the record whose `read` fills the handler's second argument;
// routes without one have handlers that take the request alone.
http::Router router() {
    http::Router r;
    r.post<BoneRequest>("/segment/bone",     segment_bone);
    r.post<ToothClick>("/segment/tooth",     segment_tooth);
    r.post<TeethRequest>("/segment/all-teeth", segment_all_teeth);
    r.post<PlanRequest>("/segment/plan",     segment_plan);
    r.get("/segment/list",            segment_list);
    r.post<UpdateRequest>("/segment/update", segment_update);
    r.post<IdRequest>("/segment/delete",     segment_delete);
    r.post("/segment/clear",          segment_clear);
    r.post("/segment/undo",           segment_undo);
    r.post<BrushRequest>("/segment/brush",   segment_brush);
    r.get<AtParams>("/segment/at",           segment_at_route);
    // The name in braces has to match the field MaskParams reads, "sid".
    r.get<MaskParams>("/segment/mask/{sid}", segment_mask);
    r.get<OverlayParams>("/segment/overlay", segment_overlay);
    r.post<TrainingRequest>("/segment/save-training", segment_save_training);
    return r;
}

}  // namespace qv::segment
