#pragma once
// The one error type for answers meant for the user. Thrown from anywhere below a route; the HTTP
// layer turns it into {"detail": detail} with the given status, in one place.
#include <stdexcept>
#include <string>

namespace qv {

struct HttpError : std::runtime_error {
    int status;
    std::string detail;
    HttpError(int status_, std::string detail_)
        : std::runtime_error(detail_), status(status_), detail(std::move(detail_)) {}
};

}  // namespace qv
