#pragma once
// Updates of the program: the routes under "/updates", which only the program's own pages on this
// machine may call, and the installer hand-off at exit.
#include "http/http.h"

namespace qv::updates {

// The unit's router: prefix "/updates", local_request checked before every route.
qv::http::Router router();

// Refuses (HttpError 403) a request that does not come from the program's own pages on this machine:
// "Local requests only" when the Host is not 127.0.0.1 or localhost (any port), "Cross-origin update
// requests are forbidden" when a non-empty Origin is not "http://" + the Host, "Cross-site update
// requests are forbidden" when Sec-Fetch-Site is "cross-site".
void local_request(const qv::http::Request& request);

// Whether the application that serves the request allows installing updates (its "desktop_updates"
// state value; missing reads as false).
bool desktop_updates(const qv::http::Request& request);

// Called once after the server has stopped, as the program's last step. Nothing is queued in this
// build, so it returns at once.
void install_after_exit();

}  // namespace qv::updates
