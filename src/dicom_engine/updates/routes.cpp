// The routes under "/updates": status, check, download, install and cancel, each behind the local
// request guard.
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "dicom_engine/updates/routes.h"
#include "http/server.h"

namespace qv::updates {

using http::Request;
using http::Response;

namespace {

constexpr const char* CHECK_FAILED = "Could not securely check for updates. Check your connection and try again.";

// An unset optional leaves its key out altogether instead of sending null, so the keys present
// vary with the state.
Json to_json(const Record& record) {
    Json out = {{"state", record.state}};
    if (record.version) out["version"] = *record.version;
    if (record.notes) out["notes"] = *record.notes;
    if (record.progress) out["progress"] = *record.progress;
    if (record.error) out["error"] = *record.error;
    return out;
}

Response copy_of(Updater& updater) {
    std::lock_guard lock(updater.lock);
    return Response::json(to_json(updater.state));
}

// The release the service offers, none when it offers none; throws on any failure.
std::optional<Release> latest(const Service& service) {
    // read_at_most hands back up to one byte more than the limit, which is how the next line
    // recognises a body that was cut off.
    std::string body = read_at_most(service, service.url + "/api/updates/latest", MAX_ENVELOPE, true);
    if (body.size() > MAX_ENVELOPE) throw Refused("Release information too large");
    if (!is_valid_utf8(body)) throw Refused("Release information is not UTF-8");
    auto parsed = parse_python_json(body);
    if (!std::holds_alternative<Json>(parsed)) throw Refused("Release information is not JSON");
    const Json& envelope = std::get<Json>(parsed);
    if (!envelope.is_object()) throw Refused("Release information is not a JSON object");
    auto it = envelope.find("release");
    // A missing, null or empty "release" is a normal answer meaning nothing is offered, not a
    // failure.
    if (it == envelope.end() || !truthy(*it)) return std::nullopt;
    if (!it->is_string()) throw Refused("The release is not a text");
    return verify_manifest(it->get<std::string>(), service.public_key);
}

// The lock is held to claim the "checking" state and again to publish the result, but not during
// the network request, so the status route can answer meanwhile.
Response check(const Service& service, Updater& updater, Request& request) {
    {
        std::lock_guard lock(updater.lock);
        const std::string& now = updater.state.state;
        // In these states a new check would overwrite the progress or the finished download, so
        // the present record is answered unchanged. The other states, "error" included, may start
        // a check.
        if (now == "checking" || now == "downloading" || now == "ready" || now == "queued")
            return Response::json(to_json(updater.state));
        updater.state = Record{.state = "checking"};
    }
    const std::string program = request.app ? request.app->version() : std::string();
    try {
        std::optional<Release> release = latest(service);
        // Versions compare number by number, so 1.10.0 is newer than 1.9.5. With no release
        // offered, the program's own version is not parsed at all.
        bool newer = release && version(release->version) > version(program);
        std::lock_guard lock(updater.lock);
        // The release is stored even when it is not newer; start_download still refuses it,
        // because the state is then "current" and not "available".
        updater.release = release;
        updater.state = newer ? Record{.state = "available", .version = release->version,
                                       .notes = release->notes.value_or("")}
                              : Record{.state = "current", .version = program};
    } catch (const std::exception&) {
        // Every failure looks alike to the user; the earlier release record stays.
        std::lock_guard lock(updater.lock);
        updater.state = Record{.state = "error", .error = CHECK_FAILED};
    }
    return copy_of(updater);
}

// The test for "available" and the change to "downloading" happen under one lock, so of two
// simultaneous requests only one starts a thread and the other gets the 409. The thread copies the
// service and the release but refers to the updater, which must therefore outlive it.
Response start_download(const Service& service, Updater& updater) {
    std::lock_guard lock(updater.lock);
    if (updater.state.state != "available" || !updater.release) throw HttpError(409, "Check for an update first.");
    // Only the state and progress change, so the version and notes found by the check stay in the
    // record.
    updater.state.state = "downloading";
    updater.state.progress = 0;
    // The thread's first use of the lock waits for this route to answer.
    std::thread([service, &updater, release = *updater.release] { download(service, updater, release); }).detach();
    return Response::json(to_json(updater.state));
}

// Whether the application that serves the request allows installing updates (its "desktop_updates"
// state value; missing reads as false).
bool desktop_updates(const Request& request) {
    if (!request.app) return false;
    auto value = request.app->state("desktop_updates");
    return value && value->is_boolean() && value->get<bool>();
}

// Starts nothing itself: it sets the flag that install_after_exit looks at once the server has
// ended.
Response queue_install(const Service& service, Updater& updater, Request& request) {
    if (!desktop_updates(request))
        throw HttpError(409, "Installation is available in the installed Windows application only.");
    std::lock_guard lock(updater.lock);
    if (updater.state.state != "ready" || !updater.release) throw HttpError(409, "Download and verify the update first.");
    try {
        // The file is hashed again because it may have changed on disk since the download. The
        // lock stays held meanwhile, so the state cannot change between this check and the
        // queueing.
        validate_file(installer(service.root, *updater.release), *updater.release);
    } catch (const std::exception&) {
        throw HttpError(409, "Installer verification failed. Please download again.");
    }
    updater.queued = true;
    updater.state.state = "queued";
    return Response::json(to_json(updater.state));
}

// Returns the state to "ready", since the downloaded installer stays on disk and can be queued
// again. When nothing is queued, the record is answered as it is.
Response cancel_install(Updater& updater) {
    std::lock_guard lock(updater.lock);
    if (updater.queued) {
        updater.queued = false;
        updater.state.state = "ready";
    }
    return Response::json(to_json(updater.state));
}

}  // namespace

void local_request(const Request& request) {
    std::string host = request.header("host").value_or("");
    // Cuts the port off for the name test only. The Origin is compared with the full Host, so a
    // page on another port of the same machine is refused. A missing Host reads as empty and is
    // refused too.
    std::string name = host.substr(0, host.find(':'));
    if (name != "127.0.0.1" && name != "localhost") throw HttpError(403, "Local requests only");
    if (auto origin = request.header("origin"); origin && !origin->empty() && *origin != "http://" + host)
        throw HttpError(403, "Cross-origin update requests are forbidden");
    // A missing header compares unequal to the text and passes, so clients that do not send it are
    // not shut out.
    if (request.header("sec-fetch-site") == std::optional<std::string>("cross-site"))
        throw HttpError(403, "Cross-site update requests are forbidden");
}

// Each handler holds its own copy of the service but only a pointer to the updater, so the updater
// must live longer than the router and any download it starts.
http::Router router(const Service& service, Updater& updater) {
    Updater* u = &updater;
    http::Router r("/updates", {local_request});
    r.get("/status",    [u](Request&) { return copy_of(*u); });
    r.post("/check",    [service, u](Request& request) { return check(service, *u, request); });
    r.post("/download", [service, u](Request&) { return start_download(service, *u); });
    r.post("/install",  [service, u](Request& request) { return queue_install(service, *u, request); });
    r.post("/cancel",   [u](Request&) { return cancel_install(*u); });
    return r;
}

// Uses the same process-wide updater as install_after_exit without arguments, which is how an
// install queued through these routes is found at exit.
http::Router router() { return router(Service::built_in(), process_updater()); }

}  // namespace qv::updates
