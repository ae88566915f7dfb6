// Routes of project files: export of the case document the front end holds, with what it names on
// disk, and import of a project file into a folder of its own.
#include <map>
#include <stdexcept>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/numeric.h"
#include "dicom_engine/projects/projects.h"
#include "dicom_engine/saved/saved.h"
#include "http/http.h"

namespace qv::projects {

namespace {

using http::Request;
using http::Response;
using saved::path_from_text;
using saved::path_text;

// Serves the export and import of project files. Export gathers the files that the document names,
// notes an "@project/" token for each packed path, swaps the tokens into a copy of the document
// and hands both to write_project. Import runs the other way: unpack_project fills a new folder,
// then real turns the tokens into paths below it. Both rewrite the document through map_texts, so
// a path is found at whatever depth it stands.
struct ExportRequest {
    std::string dest;
    http::JsonObject data;
    static void read(http::RecordReader& r, ExportRequest& self) {
        r.field("dest", self.dest);
        r.field("data", self.data);
    }
};

struct ImportRequest {
    std::string path;
    static void read(http::RecordReader& r, ImportRequest& self) { r.field("path", self.path); }
};

using Table = std::map<std::string, std::string>;

// An object member, or null when absent.
Json member(const Json& object, const char* key) {
    // Answering null for a non-object lets lookups be chained: member(member(data, "ct"), "path")
    // is null when "ct" is absent.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// A copy of `value` with every text at any depth passed through `change`; object keys, numbers,
// booleans and null stay as they are.
template <class Change>
Json map_texts(const Json& value, const Change& change) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) out[key] = map_texts(item, change);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(map_texts(item, change));
        return out;
    }
    if (value.is_string()) return change(value.get_ref<const std::string&>());
    return value;
}

// Replaces a text only when the whole of it matches a key after _norm. With the key "c:/ct",
// "C:\CT\" becomes "@project/ct", while "C:\CT\1.dcm" stays as it is.
Json _swap(const Json& value, const Table& table) {
    return map_texts(value, [&](const std::string& text) -> Json {
        auto it = table.find(_norm(text));
        return it != table.end() ? it->second : text;
    });
}

// Lists each scan path once, those of the case before those of its design. The order matters,
// because export_project uses the position as the number in "scans/<n>/".
std::vector<std::string> _scan_paths(const Json& data) {
    std::vector<std::string> paths;
    std::vector<std::string> seen;
    auto take = [&](const Json& list) {
        if (!truthy(list) || !list.is_array()) return;
        for (const Json& item : list) {
            if (!item.is_object()) continue;
            Json path = member(item, "path");
            if (!path.is_string() || path.get_ref<const std::string&>().empty()) continue;
            // Duplicates are judged by the normal form, as in the table, but the first spelling is
            // kept because the disk may tell letter cases apart.
            std::string norm = _norm(path.get<std::string>());
            if (std::find(seen.begin(), seen.end(), norm) != seen.end()) continue;
            seen.push_back(norm);
            paths.push_back(path.get<std::string>());
        }
    };
    take(member(data, "scans"));
    Json design = member(data, "design");
    if (truthy(design)) take(member(design, "scans"));
    return paths;
}

bool something_at(const fs::path& path) {
    // With an error code the test does not throw; a path that cannot be examined counts as absent.
    std::error_code error;
    return fs::exists(path, error);
}

Response export_project(Request&, const ExportRequest& body) {
    const Json& data = body.data.value;
    Json ct_value = member(member(data, "ct"), "path");
    // The order matters: the type is checked before the text is read, and the text is checked for
    // null bytes before it reaches the file system.
    if (!ct_value.is_string() || ct_value.get_ref<const std::string&>().empty() ||
        holds_nul(ct_value.get_ref<const std::string&>()) || !something_at(path_from_text(ct_value.get<std::string>())))
        throw HttpError(400, "The CT of this case was not found, so it cannot be put in the project.");
    const std::string ct_text = ct_value.get<std::string>();
    const fs::path ct = path_from_text(ct_text);
    refuse_nul(body.dest, RefusalKind::bad_input, "Could not write the project: embedded null byte");
    const fs::path destination = project_destination(path_from_text(body.dest));

    Table table;
    std::vector<Member> members;
    std::error_code error;
    if (fs::is_regular_file(ct, error)) {
        // "/d/vol.nii" is packed as "ct/vol.nii", and its text in the document becomes
        // "@project/ct/vol.nii".
        const std::string name = "ct/" + path_text(ct.filename());
        table[_norm(ct_text)] = TOKEN + name;
        members.push_back({ct, name});
    } else {
        // The token has no trailing slash, since _norm drops it from the key as well.
        table[_norm(ct_text)] = TOKEN + "ct";
        members = walk(ct, "ct/", destination);
    }

    Json missing = Json::array();
    std::vector<std::string> scans = _scan_paths(data);
    // Missing scans use up their number too: if the second of three is gone, the folders are
    // "scans/0" and "scans/2".
    for (std::size_t n = 0; n < scans.size(); ++n) {
        const fs::path scan = path_from_text(scans[n]);
        const std::string prefix = "scans/" + std::to_string(n);
        if (holds_nul(scans[n])) {
            missing.push_back(path_text(scan.filename()));
        } else if (fs::is_directory(scan, error)) {
            table[_norm(scans[n])] = TOKEN + prefix;
            auto inside = walk(scan, prefix + "/", destination);
            members.insert(members.end(), inside.begin(), inside.end());
        } else if (fs::is_regular_file(scan, error)) {
            const std::string name = prefix + "/" + path_text(scan.filename());
            table[_norm(scans[n])] = TOKEN + name;
            members.push_back({scan, name});
            // Side files travel with the scan but get no token of their own.
            auto side = _beside(scan, prefix + "/");
            members.insert(members.end(), side.begin(), side.end());
        } else {
            // A missing scan does not stop the export. Its path stays unchanged in the document,
            // and its file name is reported.
            missing.push_back(path_text(scan.filename()));
        }
    }

    Json packed = _swap(data, table);
    // Added after the swap, so the names listed here are not themselves looked up in the table. An
    // earlier "project" entry is replaced.
    packed["project"] = {{"missing_scans", missing}};
    write_project(destination, dump_python(packed, false), members);
    // Read after write_project has moved the finished file into place. 1,572,864 bytes give 1.5;
    // "files" counts the packed members without case.json.
    const double bytes = static_cast<double>(fs::file_size(destination));
    return Response::json({{"path", saved::plain_path(path_text(destination))},
                           {"files", members.size()},
                           {"size_mb", py_round(bytes / 1048576.0, 1)},
                           {"missing_scans", missing}});
}

// The reverse of _swap: "@project/ct/vol.nii" becomes the plain path of "ct/vol.nii" below
// `folder`. Texts that do not start with the token pass unchanged, and one bad token refuses the
// whole document.
Json real(const Json& value, const fs::path& folder) {
    const fs::path root = fs::absolute(folder).lexically_normal();
    return map_texts(value, [&](const std::string& text) -> Json {
        if (!text.starts_with(TOKEN)) return text;
        const std::string rest = text.substr(TOKEN.size());
        // A token stands for a member, so it reaches no farther than a member may: the document
        // comes from the archive, and a path it names outside the folder would be opened as the
        // case's own.
        if (!place_inside(rest, root)) throw Refused(RefusalKind::bad_input, PROJECT_DAMAGED);
        return saved::plain_path(path_text(folder / path_from_text(rest)));
    });
}

Response import_project(Request&, const ImportRequest& body) {
    const fs::path file = path_from_text(body.path);
    std::error_code error;
    if (holds_nul(body.path) || !fs::is_regular_file(file, error)) throw HttpError(400, "Project file not found.");
    // This only chooses the name; unpack_project creates the folder and fails if it has been taken
    // by then.
    const fs::path folder = project_folder(saved::cases_dir() / "projects", file);
    unpack_project(file, folder);
    Json document;
    // The unpacking only made sure that a member has this name, so its content is checked here.
    // The unpacked folder remains if this throws.
    if (!parse_strict(read_file(folder / "case.json"), document) || !document.is_object())
        throw std::runtime_error("the project's case.json is not a JSON object");
    Json resolved = real(document, folder);
    // The entry describes the export, not the case, so the caller does not receive it.
    resolved.erase("project");
    return Response::json({{"data", resolved}, {"folder", saved::plain_path(path_text(folder))}});
}

}  // namespace

http::Router router() {
    http::Router r;
    r.post<ExportRequest>("/project/export", export_project);
    r.post<ImportRequest>("/project/import", import_project);
    return r;
}

}  // namespace qv::projects
