// The discovery module answers no route of its own: case opening and the volume loader call it.
#include "dicom_engine/sources/sources.h"

namespace qv::sources {

http::Router router() {
    set_up();
    return http::Router();
}

}  // namespace qv::sources
