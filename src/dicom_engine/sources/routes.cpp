// The discovery module answers no route of its own: case opening and the volume loader call it, and
// give its records in their answers.
#include "dicom_engine/sources/sources.h"
#include "http/http.h"

namespace qv::sources {

http::Router router() {
    set_up();
    return http::Router();
}

}  // namespace qv::sources
