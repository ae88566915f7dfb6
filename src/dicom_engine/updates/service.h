#pragma once
// What the update routes, the download thread and the announcement store share: the service they
// talk to, the TLS client settings of every request to it, and the update state record.
//
// The program runs with Service::built_in() and the one process-wide Updater. Tests build routers
// on a Service of their own (a local server, a test signing key, short time-outs) and a fresh
// Updater; nothing in the running program can swap the built-in values.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "dicom_engine/updates/updates.h"
#include "http/client.h"

namespace qv::updates {

struct Service {
    std::string url;                          // SERVER_URL
    std::string public_key = PUBLIC_KEY;
    fs::path root;                            // ROOT: where installers are downloaded
    std::optional<fs::path> bundle;           // the shipped CA bundle, trusted alone when present
    std::chrono::milliseconds timeout{30000};  // per connection attempt and per read

    // SERVER_URL, the built-in key, "updates" in the per-user data folder, the bundle beside the
    // program when it is there.
    static Service built_in();
};

// A new TLS context for one request: the bundle alone, else the system's store. Throws when the
// bundle is present but cannot be loaded.
http::TlsRoots _tls(const Service& service);

// The request settings of the service: User-Agent "Quorvane", a new TLS context per request, the
// service's time-out; redirects followed only to https addresses when `https_only`.
http::GetOptions request_options(const Service& service, bool https_only);
// GET `url` with those settings and redirects followed only to https addresses; `sink` receives the
// body as it arrives (false ends the transfer). Throws http::FetchError.
void fetch(const Service& service, const std::string& url, const http::BodySink& sink);
// The first `limit` + 1 bytes of a body at most, the rest never received, so that a caller can
// tell a body over its limit.
std::string read_at_most(const Service& service, const std::string& url, std::size_t limit, bool https_only);

// The update state record: `state` and the keys the state carries, in this order.
struct Record {
    std::string state = "idle";
    std::optional<std::string> version = {}, notes = {};
    std::optional<int> progress = {};
    std::optional<std::string> error = {};
};

// _lock, _state, _release and _queued.
struct Updater {
    std::recursive_mutex lock;
    Record state;
    std::optional<Release> release;
    bool queued = false;
};
// The program's one update state.
Updater& process_updater();

void install_after_exit(const Service& service, Updater& updater);
// The body of the download thread.
void download(const Service& service, Updater& updater, Release release);

}  // namespace qv::updates
