// Routes of the practice's records: clinics, a saved case's clinic and account, kept guides and
// reports with their export, and the logo.
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/unicode.h"
#include "dicom_engine/cases/cases.h"
#include "dicom_engine/home_data/home_data.h"
#include "dicom_engine/saved/saved.h"
#include "http/http.h"

namespace qv::home_data {

namespace {

using http::Request;
using http::Response;
using saved::path_from_text;
using saved::path_text;

// ---- Shared --------------------------------------------------------------------------------------

std::mutex& _lock() {
    // Guards each read-change-write of the clinics file in add, change and delete. Without it two
    // requests could start from the same list, and the later write would drop the earlier change.
    static std::mutex lock;
    return lock;
}

bool regular_file(const fs::path& path) {
    // The overload with an error code does not throw: a path that cannot be examined simply counts
    // as no regular file.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

void _write_json(const fs::path& path, const Json& data) {
    // The folder is made here because data_dir() only names it, so the first write of a new
    // installation would otherwise have nowhere to go.
    fs::create_directories(path.parent_path());
    saved::write_document(path, data);
}

// ---- Clinics -------------------------------------------------------------------------------------

struct ClinicNew {
    std::string name;
    double price = 0;
    static void read(http::RecordReader& r, ClinicNew& self) {
        r.field("name", self.name);
        r.field("price", self.price, 0.0);
    }
};

struct ClinicChange {
    // Optional fields keep "not sent" apart from a sent value, so change_clinic leaves an absent
    // field as it was while a price of 0 still counts as a change.
    std::optional<std::string> name;
    std::optional<double> price;
    static void read(http::RecordReader& r, ClinicChange& self) {
        r.field("name", self.name, std::nullopt);
        r.field("price", self.price, std::nullopt);
    }
};

// The kept clinics, in file order; none when the file exists but cannot be read as a clinic list.
std::optional<Json> load_clinics() {
    const fs::path file = _clinics_file();
    std::error_code error;
    // The status is that of a link itself, not of its target. A dangling link therefore counts as
    // existing and goes on to the read below, instead of passing for an empty list.
    if (!fs::exists(fs::symlink_status(file, error))) return Json::array();
    Json parsed;
    try {
        if (!parse_strict(read_file(file), parsed)) return std::nullopt;
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    if (!parsed.is_object()) return std::nullopt;
    auto it = parsed.find("clinics");
    // An object without "clinics" is a valid empty list that may be added to; a "clinics" of
    // another type is unreadable and blocks changes.
    if (it == parsed.end()) return Json::array();
    if (!it->is_array()) return std::nullopt;
    // Only objects with a truthy "id" are kept. The callers index a const clinic with ["id"],
    // which needs the key to be there; they still test for a string because an id could be a
    // number.
    Json kept = Json::array();
    for (const Json& item : *it)
        if (item.is_object() && item.contains("id") && truthy(item["id"])) kept.push_back(item);
    return kept;
}

// For callers that only look: an unreadable file shows as no clinics. Whoever writes the list back
// must go through clinics_to_change instead.
Json read_clinics() { return load_clinics().value_or(Json::array()); }

// The list for a change: an existing file that cannot be read is refused, never replaced by a list
// of the one clinic being written.
Json clinics_to_change() {
    auto clinics = load_clinics();
    if (!clinics) throw HttpError(500, "The clinics file cannot be read.");
    return *clinics;
}

std::string lower_name(const Json& clinic) {
    auto it = clinic.find("name");
    // A clinic without a text name gets a marker that starts with a control character, so it does
    // not match a name typed in the ordinary way.
    return it != clinic.end() && it->is_string() ? py_lower(it->get<std::string>()) : std::string("\x01no name");
}

Response list_clinics(Request&) { return Response::json({{"clinics", read_clinics()}}); }

Response add_clinic(Request&, const ClinicNew& body) {
    // Name and price are checked before the lock is taken, so a refused request neither waits for
    // the file nor reads it.
    const std::string name = _clean_name(body.name);
    const std::int64_t price = whole_amount(body.price);
    std::lock_guard hold(_lock());
    Json clinics = clinics_to_change();
    const std::string lowered = py_lower(name);
    // The same name in another letter case returns the clinic already listed, with its stored
    // price; the price just sent is not applied. Posting the same clinic twice thus adds it once.
    for (const Json& clinic : clinics)
        if (lower_name(clinic) == lowered) return Response::json(clinic);
    using namespace std::chrono;
    // The id is "k" and the milliseconds since 1970 in hexadecimal: 1000 ms would give "k3e8".
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(ms));
    std::string id = std::string("k") + hex;
    // Two clinics added within one millisecond, or a clock set back, can give an id already in the
    // list. Each round then appends one "x" until the id is free, since cases refer to a clinic by
    // id alone.
    auto taken = [&](const std::string& candidate) {
        for (const Json& clinic : clinics)
            if (clinic["id"].is_string() && clinic["id"].get<std::string>() == candidate) return true;
        return false;
    };
    while (taken(id)) id += "x";
    Json clinic = {{"id", id}, {"name", name}, {"price", price}};
    clinics.push_back(clinic);
    _write_json(_clinics_file(), {{"clinics", clinics}});
    return Response::json(clinic);
}

Response change_clinic(Request& request, const ClinicChange& body) {
    const std::string& id = request.path_params.at("clinic_id");
    std::lock_guard hold(_lock());
    Json clinics = clinics_to_change();
    // Points into `clinics`, so nothing may be added to or removed from that array while the
    // pointer is in use.
    Json* found = nullptr;
    for (Json& clinic : clinics)
        if (clinic["id"].is_string() && clinic["id"].get<std::string>() == id) {
            found = &clinic;
            break;
        }
    if (!found) throw HttpError(404, "This clinic is not in the list.");
    // All changes are made to the list in memory. A refused price or name throws before
    // _write_json, so the file never receives half of a change.
    std::optional<std::int64_t> price;
    if (body.price) price = whole_amount(*body.price);
    if (body.name) {
        const std::string name = _clean_name(*body.name);
        const std::string lowered = py_lower(name);
        // The clinic itself is left out of the comparison; otherwise it could not be given its own
        // name in other letter case.
        for (const Json& clinic : clinics)
            if (&clinic != found && lower_name(clinic) == lowered) throw HttpError(400, "Another clinic already has this name.");
        (*found)["name"] = name;
    }
    if (price) (*found)["price"] = *price;
    Json answer = *found;
    _write_json(_clinics_file(), {{"clinics", clinics}});
    return Response::json(answer);
}

Response delete_clinic(Request& request) {
    const std::string& id = request.path_params.at("clinic_id");
    int in_use = 0;
    // Cases hold only the clinic's id, so removing a clinic still in use would leave them pointing
    // at nothing. With three such cases the request is refused and the sentence names the 3.
    const Json listed = saved::list_cases();
    for (const Json& item : listed["cases"])
        if (item["clinic"].is_string() && item["clinic"].get<std::string>() == id) ++in_use;
    if (in_use > 0)
        throw HttpError(400, "This clinic has " + std::to_string(in_use) + " case(s). Move them to another clinic first.");
    std::lock_guard hold(_lock());
    Json clinics = clinics_to_change();
    // An id that is not in the list removes nothing and still answers "deleted", so a repeated
    // request is no error.
    Json kept = Json::array();
    for (const Json& clinic : clinics)
        if (!(clinic["id"].is_string() && clinic["id"].get<std::string>() == id)) kept.push_back(clinic);
    _write_json(_clinics_file(), {{"clinics", kept}});
    return Response::json({{"deleted", true}});
}

// ---- Case documents ------------------------------------------------------------------------------

// A case document that exists but cannot be read as an object is never replaced.
Json read_document(const fs::path& path) {
    Json document;
    try {
        document = saved::read_json(path);
    } catch (const fs::filesystem_error&) {
        throw HttpError(500, "This saved case file cannot be read.");
    } catch (const saved::BadDocument&) {
        throw HttpError(500, "This saved case file cannot be read.");
    }
    // Valid JSON such as an array or a number is refused too, because the callers go on to set
    // keys on the document.
    if (!document.is_object()) throw HttpError(500, "This saved case file cannot be read.");
    return document;
}

// Reads the case, lets `change` edit it in memory and writes it back, all under the cases lock, so
// simultaneous changes of account and clinic do not undo each other. If `change` throws, the file
// stays as it was. Unlike _record, it does not start a case that has no file.
template <class Change>
Json _update_case(const std::string& case_id, Change change) {
    const fs::path path = saved::case_file(case_id);
    std::lock_guard hold(saved::cases_lock());
    if (!regular_file(path)) throw HttpError(404, "Save the case first.");
    Json document = read_document(path);
    change(document);
    _write_json(path, document);
    return document;
}

struct Account {
    std::optional<double> amount;
    bool paid = false;
    static void read(http::RecordReader& r, Account& self) {
        r.field("amount", self.amount, std::nullopt);
        r.field("paid", self.paid, false);
    }
};

struct ClinicOfCase {
    std::optional<std::string> clinic;
    static void read(http::RecordReader& r, ClinicOfCase& self) { r.field("clinic", self.clinic, std::nullopt); }
};

Response set_account(Request& request, const Account& body) {
    // An amount left out is stored as null, which stays distinct from an amount of 0. A given one
    // is rounded half to even, so 2.5 becomes 2 and 3.5 becomes 4.
    Json amount = nullptr;
    if (body.amount) amount = whole_amount(*body.amount);
    Json account = {{"amount", amount}, {"paid", body.paid}};
    // The whole "account" object is replaced, not merged: a request that leaves out `paid` sets it
    // back to false.
    _update_case(request.path_params.at("case_id"), [&](Json& document) { document["account"] = account; });
    return Response::json(account);
}

Response set_case_clinic(Request& request, const ClinicOfCase& body) {
    // Null and the empty string skip the check, which is how a case is taken off its clinic. Both
    // are stored as sent.
    if (body.clinic && !body.clinic->empty()) {
        bool listed = false;
        for (const Json& clinic : read_clinics())
            listed = listed || (clinic["id"].is_string() && clinic["id"].get<std::string>() == *body.clinic);
        if (!listed) throw HttpError(404, "This clinic is not in the list.");
    }
    Json value = body.clinic ? Json(*body.clinic) : Json(nullptr);
    _update_case(request.path_params.at("case_id"), [&](Json& document) { document["clinic"] = value; });
    return Response::json({{"clinic", value}});
}

// ---- Kept guides and reports ---------------------------------------------------------------------

struct GuideMade {
    std::string path;
    // Used by _record only when the case has no content yet.
    std::optional<http::JsonObject> meta;
    static void read(http::RecordReader& r, GuideMade& self) {
        r.field("path", self.path);
        r.field("meta", self.meta, std::nullopt);
    }
};

// Appends `item` to the case's list named `kind` and returns it. The read, the append and the
// write share one hold of the cases lock, so two files kept at once both stay listed.
Json _record(const std::string& case_id, const std::string& kind, const Json& item, const Json& meta) {
    const fs::path path = saved::case_file(case_id);
    std::lock_guard hold(saved::cases_lock());
    Json document = regular_file(path) ? read_document(path) : Json::object();
    // A guide or report can be kept before the case was ever saved. The document then starts with
    // these few keys from `meta`; a case that already has content keeps its own values.
    if (document.empty() && meta.is_object()) {
        for (const char* key : {"patient", "ct", "scans", "teeth", "clinic"})
            if (meta.contains(key)) document[key] = meta[key];
        document["updated"] = saved::local_stamp();
    }
    // Indexing a missing key creates it as null, which the next line turns into an empty list. A
    // value of another type is refused rather than overwritten.
    Json& list = document[kind];
    if (list.is_null()) list = Json::array();
    if (!list.is_array()) throw HttpError(500, "This saved case file cannot be read.");
    // New entries go at the end, so the positions that export_file takes as `index` stay valid for
    // earlier ones.
    list.push_back(item);
    _write_json(path, document);
    return item;
}

Response add_guide(Request& request, const GuideMade& body) {
    const fs::path stl = path_from_text(body.path);
    if (holds_nul(body.path) || cases::lower_suffix(stl) != ".stl" || !regular_file(stl)) throw HttpError(400, "The guide's STL was not found.");
    const std::string& case_id = request.path_params.at("case_id");
    const fs::path folder = case_files(case_id);
    fs::create_directories(folder);
    // The file is read once, so the kept copy and the triangle count come from the same bytes even
    // if the source changes meanwhile.
    const std::string bytes = read_file(stl);
    // The copy is written before the case mentions it. If recording fails, a file is left without
    // an entry, whereas the other order could leave an entry without its file.
    const std::string file = keep_copy(folder, "guide", ".stl", bytes);
    // A binary STL has an 80-byte header, a 4-byte count and 50 bytes per triangle: 684 bytes give
    // (684 - 84) / 50 = 12. Below 84 bytes the unsigned subtraction would wrap round, hence the 0.
    const std::int64_t triangles = bytes.size() < 84 ? 0 : static_cast<std::int64_t>((bytes.size() - 84) / 50);
    Json entry = {{"file", file}, {"name", path_text(stl.filename())}, {"made", saved::local_stamp()}, {"triangles", triangles}};
    return Response::json(_record(case_id, "guides", entry, body.meta ? body.meta->value : Json(nullptr)));
}

Response add_report(Request& request) {
    auto parsed = parse_python_json(request.body);
    if (auto* failure = std::get_if<JsonSyntaxError>(&parsed)) throw std::runtime_error("report body: " + failure->message);
    const Json& body = std::get<Json>(parsed);
    const Json html = body.is_object() && body.contains("html") ? body["html"] : Json(nullptr);
    // The type is tested first because get_ref throws on a value that is not a string.
    if (!html.is_string() || !is_report(html.get_ref<const std::string&>())) throw HttpError(400, "This is not a report.");
    const std::string& case_id = request.path_params.at("case_id");
    const fs::path folder = case_files(case_id);
    fs::create_directories(folder);
    const std::string file = keep_copy(folder, "report", ".html", with_crlf(html.get_ref<const std::string&>()));
    // `body` is known to be an object here, since a string was found under its "html".
    const bool summary = body.contains("summary") && truthy(body["summary"]);
    Json entry = {{"file", file}, {"name", summary ? "CT summary" : "Implant planning report"}, {"made", saved::local_stamp()}};
    return Response::json(_record(case_id, "reports", entry, body.contains("meta") ? body["meta"] : Json(nullptr)));
}

// ---- Export --------------------------------------------------------------------------------------

struct Export {
    std::string kind;
    // Zero-based position in the case's "guides" or "reports" list.
    std::int64_t index = 0;
    static void read(http::RecordReader& r, Export& self) {
        r.field("kind", self.kind);
        r.field("index", self.index);
    }
};

struct Kind {
    const char* beginning;
    const char* ext;
    const char* title;
    const char* label;
    const char* pattern;
};

Response export_file(Request& request, const Export& body) {
    // `kind` serves below as a key of the case document, so only the two list names may pass.
    if (body.kind != "guides" && body.kind != "reports") throw HttpError(400, "Unknown file kind.");
    const bool guide = body.kind == "guides";
    const Kind kind = guide ? Kind{"Surgical guide", ".stl", "Export the surgical guide", "STL file", "*.stl"}
                            : Kind{"Report", ".pdf", "Export the report as PDF", "PDF file", "*.pdf"};
    const std::string& case_id = request.path_params.at("case_id");
    const fs::path path = saved::case_file(case_id);
    if (!regular_file(path)) throw HttpError(404, "Saved case not found.");
    Json document = saved::read_json(path);
    Json list = document.is_object() && document.contains(body.kind) ? document[body.kind] : Json(nullptr);
    if (!truthy(list)) list = Json::array();
    // The sign is tested before the cast, as -1 would turn into a huge unsigned number. With three
    // entries, 0 to 2 are accepted.
    if (body.index < 0 || static_cast<std::size_t>(body.index) >= list.size()) throw HttpError(404, "This file is not in the case.");
    const std::string file = list.at(static_cast<std::size_t>(body.index)).at("file").get<std::string>();
    const fs::path kept = case_files(case_id) / path_from_text(file);
    // The stored name is joined to the case's folder, so it must be one plain file name.
    // Separators and ".." would lead out of that folder: "../x.stl" is refused for its slash.
    if (file.empty() || holds_nul(file) || file == "." || file == ".." || file.find_first_of("/\\") != std::string::npos || !regular_file(kept))
        throw HttpError(404, "The kept copy of this file is missing.");

    Json again = saved::read_json(path);
    std::string patient;
    if (again.is_object() && again.contains("patient") && again["patient"].is_object()) {
        // The conditional yields a temporary Json, which the const reference keeps alive to the
        // end of the block.
        const Json& name = again["patient"].contains("name") ? again["patient"]["name"] : Json(nullptr);
        if (name.is_string()) patient = name.get<std::string>();
    }
    cases::Chosen chosen = cases::file_dialog("save", kind.title, {{kind.label, kind.pattern}}, true,
                                          suggested_name(kind.beginning, patient, kind.ext));
    // Without a chosen path the answer is a null path, not an error, and nothing is written.
    if (chosen.kind != cases::Chosen::Kind::text || chosen.paths.front().empty()) return Response::json({{"path", nullptr}});
    const std::string target = cases::with_suffix(chosen.paths.front(), kind.ext);
    refuse_nul(target, RefusalKind::bad_input, "Could not write the file: embedded null byte");
    // A guide is copied byte for byte, and the option is needed because copy_file fails on an
    // existing target by default. A report is kept as HTML and becomes a PDF only here.
    if (guide) fs::copy_file(kept, path_from_text(target), fs::copy_options::overwrite_existing);
    else html_to_pdf(kept, path_from_text(target));
    return Response::json({{"path", target}});
}

// ---- Logo ----------------------------------------------------------------------------------------

Response get_logo(Request&) {
    // Having no logo is an ordinary state, so it answers 204 without a body instead of an error.
    if (!regular_file(LOGO())) {
        Response none;
        none.status = 204;
        return none;
    }
    // "no-cache" makes the browser ask again before it reuses its copy, so a replaced logo shows
    // although its address is unchanged.
    return Response::bytes(read_file(LOGO()), "image/png", {{"Cache-Control", "no-cache"}});
}

Response set_logo(Request& request) {
    const std::string& body = request.body;
    // An empty body is the request to remove the logo; it succeeds as well when there is none.
    if (body.empty()) {
        if (regular_file(LOGO())) fs::remove(LOGO());
        return Response::json({{"logo", false}});
    }
    // Exactly 4,194,304 bytes still pass. Only the first four bytes are compared with the PNG
    // signature; the picture is not decoded.
    if (body.size() > LOGO_BYTES || !body.starts_with("\x89PNG")) throw HttpError(400, "The logo must be a PNG under 4 MB.");
    fs::create_directories(LOGO().parent_path());
    // Through "logo.tmp", like every other file the program keeps: a crash or a full disk during
    // the upload leaves the earlier logo whole.
    try {
        write_atomic(LOGO(), body);
    } catch (const fs::filesystem_error& e) {
        // Only a full disk gets its own sentence; other file errors go on unchanged.
        if (disk_full(e.code())) throw HttpError(507, "Not enough free disk space to save the logo.");
        throw;
    }
    return Response::json({{"logo", true}});
}

}  // namespace

http::Router router() {
    // For the routes whose handlers take the bytes of the body themselves: a report's JSON and a
    // logo's PNG. The other routes with a body name the record type that is handed to their
    // handler.
    const http::RouteOptions raw_body{http::Flow::serialised, std::size_t{64} << 20};
    http::Router r;
    r.get("/clinics",                               list_clinics);
    r.post<ClinicNew>("/clinics",                   add_clinic);
    r.post<ClinicChange>("/clinics/{clinic_id}",    change_clinic);
    r.post("/clinics/{clinic_id}/delete",           delete_clinic);
    r.post<Account>("/cases/{case_id}/account",     set_account);
    r.post<ClinicOfCase>("/cases/{case_id}/clinic", set_case_clinic);
    r.post<GuideMade>("/cases/{case_id}/guides",    add_guide);
    r.post("/cases/{case_id}/reports",              add_report, raw_body);
    r.post<Export>("/cases/{case_id}/export",       export_file);
    r.get("/settings/logo",                         get_logo);
    r.post("/settings/logo",                        set_logo, raw_body);
    return r;
}

}  // namespace qv::home_data
