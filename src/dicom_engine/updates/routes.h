#pragma once
// What the update routes share with the program's other routes and tests: the guard of every update
// route and the routes built on a service and an update state of the caller's.
#include "dicom_engine/updates/updates.h"

namespace qv::http {
class Router;
struct Request;
}

namespace qv::updates {

// Refuses (HttpError 403) a request that does not come from the program's own pages on this machine:
// "Local requests only" when the Host is not 127.0.0.1 or localhost (any port), "Cross-origin update
// requests are forbidden" when a non-empty Origin is not "http://" + the Host, "Cross-site update
// requests are forbidden" when Sec-Fetch-Site is "cross-site".
void local_request(const http::Request& request);

// The routes under "/updates" on `service`, keeping their state in `updater`.
http::Router router(const Service& service, Updater& updater);

}  // namespace qv::updates
