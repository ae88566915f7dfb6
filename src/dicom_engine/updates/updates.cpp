#include "dicom_engine/updates/updates.h"

#include "core/errors.h"
#include "http/server.h"

namespace qv::updates {

using qv::http::Request;
using qv::http::Response;

void local_request(const Request& request) {
    std::string host = request.header("host").value_or("");
    std::string name = host.substr(0, host.find(':'));
    if (name != "127.0.0.1" && name != "localhost") throw HttpError(403, "Local requests only");
    if (auto origin = request.header("origin"); origin && !origin->empty() && *origin != "http://" + host)
        throw HttpError(403, "Cross-origin update requests are forbidden");
    if (request.header("sec-fetch-site") == std::optional<std::string>("cross-site"))
        throw HttpError(403, "Cross-site update requests are forbidden");
}

bool desktop_updates(const Request& request) {
    if (!request.app) return false;
    auto value = request.app->state("desktop_updates");
    return value && value->is_boolean() && value->get<bool>();
}

void install_after_exit() {}

namespace {

Response status_route(Request&) { return Response::json(Json{{"state", "idle"}}); }

Response queue_install(Request& request) {
    if (!desktop_updates(request))
        throw HttpError(409, "Installation is available in the installed Windows application only.");
    // Nothing can have been downloaded and verified in this build.
    throw HttpError(409, "Download and verify the update first.");
}

}  // namespace

qv::http::Router router() {
    qv::http::Router r("/updates", {local_request});
    r.get("/status",   status_route);
    r.post("/install", queue_install);
    return r;
}

}  // namespace qv::updates
