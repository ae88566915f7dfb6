// Routes of the saved-case store and of the cases folder setting.
#include <mutex>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "dicom_engine/saved/saved.h"
#include "http/http.h"

namespace qv::saved {

namespace {

using http::Request;
using http::Response;

struct DirRequest {
    std::string path;
    bool move = false;
    static void read(http::RecordReader& r, DirRequest& self) {
        r.field("path", self.path);
        r.field("move", self.move, false);
    }
};

struct SaveRequest {
    http::JsonObject data;
    static void read(http::RecordReader& r, SaveRequest& self) { r.field("data", self.data); }
};

bool regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

Response get_cases_dir(Request&) {
    return Response::json({{"path", path_text(cases_dir())}, {"default", path_text(DEFAULT_DIR())}});
}

Response set_cases_dir(Request&, const DirRequest& body) {
    FolderChange change = change_cases_dir(body.path, body.move);
    return Response::json({{"path", change.path}, {"moved", change.moved}, {"kept", change.kept}});
}

Response list_route(Request&) { return Response::json(list_cases()); }

Response get_case(Request& request) {
    fs::path path = case_file(request.path_params.at("case_id"));
    if (!regular_file(path)) throw HttpError(404, "Saved case not found.");
    try {
        return Response::json(read_json(path));
    } catch (const fs::filesystem_error&) {
    } catch (const BadDocument&) {
    }
    throw HttpError(500, "This saved case file cannot be read.");
}

Response save_case(Request& request, const SaveRequest& body) {
    const std::string& id = request.path_params.at("case_id");
    case_file(id);
    std::lock_guard hold(cases_lock());
    // Looked up again under the lock: a change of the cases folder that ran in between has moved
    // the document, and a save into the old folder would start from nothing and go unlisted.
    fs::path path = case_file(id);
    fs::create_directories(path.parent_path());
    Json document = Json::object();
    if (regular_file(path)) {
        try {
            document = read_json(path);
        } catch (const fs::filesystem_error&) {
            // A locked or vanished file may still hold the case: never overwrite what we could not read.
            throw HttpError(500, "This saved case file cannot be read.");
        } catch (const BadDocument&) {
            document = nullptr;
        }
        if (!document.is_object()) {
            // Replaced below, but the damaged text is kept beside it for whoever can mend it.
            fs::path copy = path;
            copy += ".bad";
            // Whatever lies at the copy's name goes first: copying over a link would write into
            // the file it points to.
            fs::remove(copy);
            fs::copy_file(path, copy);
            document = Json::object();
        }
    }
    for (const auto& [key, value] : body.data.value.items()) document[key] = value;
    std::string stamp = local_stamp();
    document["updated"] = stamp;
    write_document(path, document);
    return Response::json({{"updated", stamp}});
}

Response delete_case(Request& request) {
    const std::string& id = request.path_params.at("case_id");
    case_file(id);
    std::lock_guard hold(cases_lock());
    fs::path path = case_file(id);  // under the lock, as the save does
    if (regular_file(path)) fs::remove(path);
    std::error_code ignored;
    fs::path bad = path;
    bad += ".bad";
    fs::remove(bad, ignored);
    // A save killed part way leaves its temporary; nothing would ever write over it again.
    fs::remove(replaced_extension(path, ".tmp"), ignored);
    fs::remove_all(cases_dir() / "_data" / "files" / id, ignored);
    return Response::json({{"deleted", true}});
}

}  // namespace

http::Router router() {
    http::Router r;
    r.get("/settings/cases-dir",          get_cases_dir);
    r.post<DirRequest>("/settings/cases-dir", set_cases_dir);
    r.get("/cases/list",                  list_route);
    r.get("/cases/{case_id}",             get_case);
    // A case document carries the whole design: the large body cap of documents.
    r.post<SaveRequest>("/cases/{case_id}", save_case, {http::Flow::worker, http::DOCUMENT_BODY_CAP});
    r.post("/cases/{case_id}/delete",     delete_case);
    return r;
}

}  // namespace qv::saved
