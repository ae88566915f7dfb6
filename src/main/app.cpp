#include "main/app.h"

#include <chrono>
#include <stdexcept>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "dicom_engine/sessions/sessions.h"
#include "platform/platform.h"

// The back-end modules, one include each, in the assembly order below.
#include "dicom_engine/updates/updates.h"
#include "dicom_engine/volume/volume.h"
#include "dicom_engine/advanced/advanced.h"
#include "dicom_engine/auto_arch/auto_arch.h"
#include "dicom_engine/nerve/nerve.h"
#include "dicom_engine/bone/bone.h"
#include "dicom_engine/matching/matching.h"
#include "dicom_engine/segment/segment.h"
#include "dicom_engine/ai_seg/ai_seg.h"
#include "dicom_engine/guide/guide.h"
#include "dicom_engine/cases/cases.h"
#include "dicom_engine/saved/saved.h"
#include "dicom_engine/projects/projects.h"
#include "dicom_engine/home_data/home_data.h"
#include "dicom_engine/ads/ads.h"
#include "dicom_engine/dicom_reader/dicom_reader.h"

namespace qv::app {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

struct WindowRequest {
    std::string path;
    static void read(http::RecordReader& r, WindowRequest& self) { r.field("path", self.path); }
};

// The program folder, or the parent of QV_FRONTEND when that is set: the front end is always the
// folder "frontend" in it.
fs::path base_dir() {
    auto& os = platform::current();
    if (auto named = os.env("QV_FRONTEND"); named && !named->empty()) {
        // "D:\ui\web\" names the folder web as "D:\ui\web" does: its parent is D:\ui.
        fs::path path = platform::path_from_utf8(*named);
        while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
        return path.parent_path();
    }
    return os.program_dir();
}

// Pages carry this run's stamp on their links to the static folders, so a new start never meets
// the browser's copies of an earlier one. The links are those of the pattern
//   (src|href)="(/(?:assets|vendor)/[^"?]+)"
// found by a plain scan: the standard library's regular expressions recurse once per character
// and overflow the stack on a long link, which would end the whole program.
// The position of the closing quote of a link that begins at `at`; 0 when none begins there.
std::size_t link_end(const std::string& page, std::size_t at) {
    for (const char* name : {"src=\"", "href=\""}) {
        std::size_t n = std::char_traits<char>::length(name);
        if (page.compare(at, n, name) != 0) continue;
        std::size_t path = at + n;
        if (page.compare(path, 8, "/assets/") != 0 && page.compare(path, 8, "/vendor/") != 0) return 0;
        std::size_t end = page.find_first_of("\"?", path + 8);
        if (end == std::string::npos || end == path + 8 || page[end] != '"') return 0;
        return end;
    }
    return 0;
}

std::string read_page(const fs::path& file) {
    std::string text = read_file(file);
    if (!is_valid_utf8(text)) throw std::runtime_error("page is not valid UTF-8: " + file.string());
    // Line ends as a text-mode read gives them: CR LF and a lone CR become LF.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::string stamp_links(const std::string& page, const std::string& stamp) {
    std::string out;
    out.reserve(page.size());
    std::size_t copied = 0;
    for (std::size_t at = 0; at < page.size(); ++at) {
        std::size_t end = link_end(page, at);
        if (end == 0) continue;
        // name="path" becomes name="path?v=stamp"; matches never overlap.
        out.append(page, copied, end - copied);
        out += "?v=" + stamp + "\"";
        copied = end + 1;
        at = end;
    }
    out.append(page, copied, std::string::npos);
    return out;
}

http::Response page(const fs::path& frontend, const std::string& name, const std::string& stamp) {
    Response r = Response::html(stamp_links(read_page(frontend / name), stamp));
    r.headers.push_back({"Cache-Control", "no-cache"});
    return r;
}

std::unique_ptr<http::App> build_app() {
    const fs::path frontend = base_dir() / "frontend";
    auto app = std::make_unique<http::App>(TITLE, VERSION);

    sessions::clean_leftovers();
    // A move of the cases folder that the last run did not finish: its cases are listed only once
    // they are all in the folder the settings name.
    saved::finish_interrupted_move();

    // The case middleware: "/c/<id>/rest" is routed as "/rest" with <id> the current case for the
    // whole request (the handler runs on this same thread); any other path runs on "default".
    app->add_middleware([](Request& request, const http::App::Next& next) {
        auto split = sessions::split_case_prefix(request.path);
        if (!split) {
            sessions::CaseScope scope(sessions::DEFAULT_CASE);
            return next(request);
        }
        sessions::CaseScope scope(split->first);
        request.path = split->second;
        request.raw_path = split->second;
        return next(request);
    });

    // ---- Assembly: one line per module router, in this order. -----------------------------
    app->include(updates::router());
    app->include(volume::router());
    app->include(advanced::router());
    app->include(auto_arch::router());
    app->include(nerve::router());
    app->include(bone::router());
    app->include(matching::router());
    app->include(segment::router());
    app->include(ai_seg::router());
    app->include(guide::router());
    app->include(cases::router());
    app->include(saved::router());
    app->include(projects::router());
    app->include(home_data::router());
    app->include(ads::router());
    // ---- End of the assembly. ---------------------------------------------------------------

    app->mount("/vendor", frontend / "vendor");
    app->mount("/assets", frontend / "assets", {{"Cache-Control", "no-cache"}});

    const std::string stamp = std::to_string(platform::current().unix_seconds());

    http::Router own;
    own.get("/viewer", [frontend, stamp](Request&) { return page(frontend, "viewer.html", stamp); });
    own.get("/", [frontend, stamp](Request&) { return page(frontend, "home.html", stamp); });
    own.post<WindowRequest>("/app/window", [](Request& request, const WindowRequest& body) {
        auto open_window = request.app ? request.app->state_function("open_window") : nullptr;
        if (!open_window || !body.path.starts_with("/viewer?")) return Response::json(Json{{"opened", false}});
        open_window(body.path);
        return Response::json(Json{{"opened", true}});
    });
    own.get("/favicon.ico", [frontend](Request&) { return Response::file_at((frontend / "icon.ico").string()); });
    own.get("/health", [](Request&) { return Response::json(Json{{"status", "healthy"}}); });
    app->include(own);
    // POST "/dicom/read" is registered here, after "/health".
    app->include(dicom_reader::router());
    return app;
}

}  // namespace qv::app
