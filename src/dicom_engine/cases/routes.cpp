// Routes of case opening: the file windows, the inspection of a chosen CT input with the unpack
// progress, closing a case, scan files and their colour images, and the mesh upload.
#include <cmath>
#include <stdexcept>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/numeric.h"
#include "dicom_engine/cases/cases.h"
#include "http/http.h"
#include "dicom_engine/saved/saved.h"
#include "dicom_engine/sessions/sessions.h"
#include "dicom_engine/sources/answers.h"
#include "dicom_engine/sources/sources.h"

namespace qv::cases {

namespace {

using http::Request;
using http::Response;
using saved::path_from_text;
using saved::path_text;
using saved::plain_path;

// Body of both save dialogs. The two fields default to an empty text; pick_stl_save puts its own
// title in place of an empty one, and pick_project_save uses only the name.
struct NameRequest {
    std::string name, title;
    static void read(http::RecordReader& r, NameRequest& self) {
        r.field("name", self.name, "");
        r.field("title", self.title, "");
    }
};

struct PathRequest {
    std::string folder_path;
    static void read(http::RecordReader& r, PathRequest& self) { r.field("folder_path", self.folder_path); }
};

// A value other than "upper" or "lower", the empty default included, means that several scans may
// be chosen.
struct JawQuery {
    std::string jaw;
    static void read(http::RecordReader& r, JawQuery& self) { r.field("jaw", self.jaw, ""); }
};

struct ScanQuery {
    std::string path;
    static void read(http::RecordReader& r, ScanQuery& self) { r.field("path", self.path); }
};

// Read twice for one upload: by check_mesh_name before the body arrives and by save_stl
// afterwards.
struct MeshQuery {
    std::string path;
    bool unique = false;
    static void read(http::RecordReader& r, MeshQuery& self) {
        r.field("path", self.path);
        r.field("unique", self.unique, false);
    }
};

// Nothing chosen is an ordinary answer with a null path, not an error.
Response path_answer(const std::optional<std::string>& path) {
    return Response::json({{"path", path ? Json(*path) : Json(nullptr)}});
}

// Folder and save dialogs answer a text; anything else counts as nothing chosen.
std::optional<std::string> chosen_text(const Chosen& chosen) {
    // The kind is tested first because front() needs a non-empty list, which only a text
    // guarantees. An empty text counts as cancelled.
    if (chosen.kind == Chosen::Kind::text && !chosen.paths.front().empty()) return chosen.paths.front();
    return std::nullopt;
}

// Open dialogs for one file: the first path of whatever came back.
std::optional<std::string> first_path(const Chosen& chosen) {
    // The kind is not looked at, so a single text and a list of one both work.
    if (chosen.paths.empty()) return std::nullopt;
    return chosen.paths.front();
}

Response folder_dialog(const std::string& title, bool new_folder) {
    return path_answer(chosen_text(file_dialog("folder", title, {}, true, "", new_folder)));
}

// The suffix is added after the window closes: "guide" becomes "guide.stl", while "Guide.STL"
// stays as typed. A cancelled window skips this step and answers null.
Response save_dialog(const std::string& title, const FileTypes& types, const std::string& name,
                     const std::string& suffix) {
    auto text = chosen_text(file_dialog("save", title, types, true, name));
    if (text) text = with_suffix(*text, suffix);
    return path_answer(text);
}

Response pick_folder(Request&) { return folder_dialog("Choose a DICOM folder", false); }

Response pick_ct_file(Request&) {
    FileTypes types;
    // The dialog takes pairs, so the label and patterns of each open type are copied over; the
    // last argument, false, limits the choice to one file.
    for (const auto& type : sources::OPEN_TYPES) types.emplace_back(type.label, type.patterns);
    return path_answer(first_path(file_dialog("open", "Choose a DICOM file, DICOMDIR, or ZIP / RAR archive", types, false)));
}

Response pick_store(Request&) { return folder_dialog("Choose the folder where saved cases are kept", true); }

Response pick_stl_save(Request&, const NameRequest& body) {
    return save_dialog(body.title.empty() ? "Save the surgical guide as" : body.title, STL_FILE_TYPES, body.name, ".stl");
}

Response pick_export_folder(Request&) { return folder_dialog("Choose a folder for the STL files", true); }

Response pick_project_save(Request&, const NameRequest& body) {
    return save_dialog("Save the project as", PROJECT_TYPES, body.name, ".qvcase");
}

Response pick_project(Request&) { return path_answer(first_path(file_dialog("open", "Open a project", PROJECT_TYPES, false))); }

// One unsuitable file refuses the whole choice, so the answer never lists part of it. A cancelled
// window gives an empty list.
Response pick_scans(Request& request) {
    const auto query = http::read_params<JawQuery>(request);
    const bool one_jaw = query.jaw == "upper" || query.jaw == "lower";
    const std::string title = one_jaw ? "Choose the " + query.jaw + " jaw scan" : "Choose scan files";
    Chosen chosen = file_dialog("open", title, SCAN_FILE_TYPES, !one_jaw);
    Json files = Json::array();
    for (const std::string& text : chosen.paths) {
        fs::path path = path_from_text(text);
        std::string suffix = lower_suffix(path);
        if (holds_nul(text) || !SCAN_TYPES.count(suffix))
            throw HttpError(400, path_text(path.filename()) + " is not an STL, PLY or OBJ file.");
        // The suffix check above guarantees a leading dot here, so ".stl" gives "stl" and then
        // "STL".
        std::string kind = suffix.substr(1);
        // toupper is undefined for negative values, which a plain char may hold; hence the cast to
        // unsigned char.
        for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // This form of file_size throws when the file cannot be examined, for instance when it has
        // gone since it was chosen. 5500000 bytes divided by 1048576 are listed as 5.2.
        const double bytes = static_cast<double>(fs::file_size(path));
        files.push_back({{"path", plain_path(text)},
                         {"name", path_text(path.filename())},
                         {"kind", kind},
                         {"size_mb", py_round(bytes / 1048576.0, 1)}});
    }
    return Response::json({{"files", files}});
}

// A wrong suffix and a missing file get the same 404, so only scan types are served from here.
// With the error code passed in, is_regular_file answers false on failure instead of throwing.
Response scan_file(Request&, const ScanQuery& query) {
    fs::path path = path_from_text(query.path);
    refuse_nul(query.path, RefusalKind::not_found, "Scan file not found: " + path_text(path.filename()));
    std::error_code error;
    if (!SCAN_TYPES.count(lower_suffix(path)) || !fs::is_regular_file(path, error))
        throw HttpError(404, "Scan file not found: " + path_text(path.filename()));
    return Response::file_at(query.path, "application/octet-stream");
}

// The last return serves .jpg and .jpeg, the only other suffixes texture_of can give.
std::string image_type(const fs::path& image) {
    std::string suffix = lower_suffix(image);
    if (suffix == ".png") return "image/png";
    if (suffix == ".bmp") return "image/bmp";
    return "image/jpeg";
}

// The path is the scan's, not the image's; the image is looked up from the scan on each request.
// The two 404 texts tell a missing scan from a scan without an image.
Response scan_texture(Request&, const ScanQuery& query) {
    refuse_nul(query.path, RefusalKind::not_found, "Scan file not found.");
    fs::path path = path_from_text(query.path);
    std::error_code error;
    if (!SCAN_TYPES.count(lower_suffix(path)) || !fs::is_regular_file(path, error))
        throw HttpError(404, "Scan file not found.");
    auto image = texture_of(path);
    if (!image) throw HttpError(404, "This scan has no colour image.");
    return Response::file_at(path_text(*image), image_type(*image));
}

// The query and the name are checked before a body that may be large is taken in.
void check_mesh_name(const Request& request) { check_stl_name(http::read_params<MeshQuery>(request).path); }

// The answer carries the path really written, which with unique set can differ from the one asked
// for, such as "guide (2).stl".
Response save_stl(Request& request) {
    auto query = http::read_params<MeshQuery>(request);
    SavedMesh saved = save_mesh(query.path, request.body, query.unique);
    return Response::json({{"path", plain_path(path_text(saved.path))}, {"triangles", saved.triangles}});
}

// The progress is read once, so the answer is built from a single reading. The percentage stays
// null while nothing is unpacked or the total is still 0, which also avoids dividing by zero; 1 of
// 3 gives 33.
Response unpack_progress(Request&) {
    auto now = sources::progress.read();
    Json percent = nullptr;
    if (now.active && now.total != 0)
        percent = static_cast<std::int64_t>(rint(100.0 * static_cast<double>(now.done) / static_cast<double>(now.total)));
    return Response::json({{"active", now.active}, {"name", now.name}, {"percent", percent}});
}

Response close_case(Request&) {
    sessions::close_current();
    return Response::json({{"closed", true}});
}

// Whether `path` is `root` or lies below it, compared part by part; the relative parts when so.
std::optional<std::vector<std::string>> parts_below(const fs::path& path, const fs::path& root) {
    // Comparing whole parts keeps "/data/case10" from counting as below "/data/case1", which a
    // text prefix test would accept. A path shorter than the root ends the loop with no result;
    // equal paths give an empty list.
    auto p = path.begin(), r = root.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return std::nullopt;
    std::vector<std::string> parts;
    for (; p != path.end(); ++p) parts.push_back(path_text(*p));
    return parts;
}

// Short label for one volume in the choice list. With the root "/tmp/x", "/tmp/x/CT/S1" gives
// "CT/S1", the root itself gives "x", and an entry outside the root keeps its full text. Both
// sides pass through plain_path first so that they are compared in the same form.
std::string where(const std::string& entry, const fs::path& root) {
    fs::path plain_entry = path_from_text(plain_path(entry));
    fs::path plain_root = path_from_text(plain_path(path_text(root)));
    auto parts = parts_below(plain_entry, plain_root);
    if (!parts) return entry;
    if (parts->empty()) return path_text(plain_root.filename());
    std::string joined;
    for (const std::string& part : *parts) joined += (joined.empty() ? "" : "/") + part;
    return joined;
}

bool is_archive(const fs::path& path) {
    std::string suffix = lower_suffix(path);
    for (const auto& archive : sources::ARCHIVES)
        if (suffix == archive) return true;
    return false;
}

// Settles which volume an input means. A folder that itself holds enough slices is taken as it is;
// otherwise volumes_for searches the input. Several volumes give a "choose" list and no geometry;
// one volume gives its description, read from its first file.
Json inspect_series(const std::string& folder) {
    refuse_nul(folder, RefusalKind::bad_input, "Folder not found.");
    const fs::path p = path_from_text(folder);
    std::error_code error;
    if (!fs::exists(p, error)) throw HttpError(400, "Folder not found.");
    const std::string p_text = plain_path(folder);

    std::vector<sources::VolumeEntry> found;
    // A file, such as an archive, has no direct series and so goes on to the search below.
    sources::Names direct = fs::is_directory(p, error) ? sources::series_in(p) : sources::Names{};
    if (direct.size() >= static_cast<std::size_t>(sources::MIN_SLICES)) {
        sources::VolumeEntry entry;
        entry.path = p_text;
        entry.slices = static_cast<int>(direct.size());
        found.push_back(std::move(entry));
    } else {
        found = sources::volumes_for(p);
    }

    if (found.size() > 1) {
        // The labels are made relative to the root the input's volumes were unpacked to, so they
        // show the inner folders.
        const fs::path root = sources::unpacked_root(p);
        Json choose = Json::array();
        for (const auto& entry : found) {
            Json item = sources::to_json(entry);
            item["where"] = where(entry.path, root);
            choose.push_back(std::move(item));
        }
        return Json{{"choose", choose}, {"from", p_text}};
    }

    // The list must hold an entry here, as front() needs one.
    const sources::VolumeEntry& volume = found.front();
    const fs::path vol = path_from_text(volume.path);
    // A volume may be a single file, which is then read itself. For a folder, the first file of
    // its series stands for the whole in the grid and patient details below.
    fs::path first = vol;
    if (fs::is_directory(vol, error)) {
        sources::Names names = sources::series_in(vol);
        if (names.empty()) throw std::runtime_error("the found volume holds no series: " + volume.path);
        first = path_from_text(names.front());
    }
    const imaging::Geometry grid = sources::file_header(first).information.geometry;

    const fs::path plain_p = path_from_text(p_text);
    // The name shown depends on what was chosen. If the volume is the input itself, its own name
    // is used; a folder that merely contains the volume gives the folder's name; an archive gives
    // its name without the last suffix, so "scan.zip" gives "scan"; another file gives the name of
    // the folder it lies in.
    std::string name = path_text(path_from_text(plain_path(volume.path)).filename());
    if (plain_path(volume.path) != p_text) {
        if (fs::is_directory(p, error)) name = path_text(plain_p.filename());
        else if (is_archive(p)) name = path_text(plain_p.stem());
        else name = path_text(plain_p.parent_path().filename());
    }
    return Json{{"path", plain_path(volume.path)},
                {"name", name},
                {"slices", volume.slices},
                {"width", static_cast<std::int64_t>(grid.size[0])},
                {"height", static_cast<std::int64_t>(grid.size[1])},
                {"pixel_mm", {py_round(std::fabs(grid.spacing[0]), 3), py_round(std::fabs(grid.spacing[1]), 3)}},
                {"patient", sources::to_json(sources::read_patient(first))}};
}

Response inspect(Request&, const PathRequest& body) { return Response::json(inspect_series(body.folder_path)); }

}  // namespace

http::Router router() {
    http::Router r;
    r.post("/files/pick-folder",              pick_folder);
    r.post("/files/pick-ct-file",             pick_ct_file);
    r.get("/case/unpack-progress",            unpack_progress);
    r.post("/files/pick-store",               pick_store);
    r.post<NameRequest>("/files/pick-stl-save", pick_stl_save);
    r.post("/files/pick-export-folder",       pick_export_folder);
    // The last option runs check_mesh_name ahead of the body, so a wrong name is refused before up
    // to 2 GiB are taken in.
    r.post("/files/save-stl",                 save_stl, {http::Flow::serialised, MESH_BODY_LIMIT, check_mesh_name});
    r.post<NameRequest>("/files/pick-project-save", pick_project_save);
    r.post("/files/pick-project",             pick_project);
    r.post("/files/pick-scans",               pick_scans);
    r.get<ScanQuery>("/scan/file",            scan_file);
    r.get<ScanQuery>("/scan/texture",         scan_texture);
    r.post("/case/close",                     close_case);
    r.post<PathRequest>("/case/inspect",      inspect);
    return r;
}

}  // namespace qv::cases
