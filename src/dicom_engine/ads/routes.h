#pragma once
// The announcement routes on a store of the caller's, for tests and benchmarks that bring their own
// folder and service.
#include "dicom_engine/ads/store.h"

namespace qv::http {
class Router;
}

namespace qv::ads {

http::Router router(const Store& store);

}  // namespace qv::ads
