// The automatic arch's route: the proposal answers 200 whether or not a jaw was found.
#include "dicom_engine/auto_arch/auto_arch.h"
#include "http/http.h"

namespace qv::auto_arch {

namespace {

http::Response auto_arch_route(http::Request&) { return http::Response::json(to_json(auto_arch())); }

}  // namespace

http::Router router() {
    http::Router r;
    r.get("/volume/auto_arch", auto_arch_route);
    return r;
}

}  // namespace qv::auto_arch
