/*
 * Turns a request's number list into a Vec3 or throws HttpError 400; positions and directions
 * share one check, differing in size bound and whether extra numbers pass.
 */
#include "http/points.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/errors.h"

namespace qv::http {

namespace {

Vec3 three_numbers(const std::vector<double>& v, std::string_view name, bool longer_allowed, double largest) {
    const std::string field = "The field " + std::string(name);
    if (v.size() < 3 || (!longer_allowed && v.size() != 3)) throw HttpError(400, field + " must hold three numbers.");
    // The finiteness test is needed beside the bound: NaN > largest is false, so the comparison
    // alone would accept NaN.
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > largest) throw HttpError(400, field + " must hold finite numbers.");
    return {v[0], v[1], v[2]};
}

}  // namespace

Vec3 point_field(const std::vector<double>& v, std::string_view name, bool longer_allowed) {
    return three_numbers(v, name, longer_allowed, MAX_COORDINATE_MM);
}

Vec3 direction_field(const std::vector<double>& v, std::string_view name) {
    return three_numbers(v, name, false, std::numeric_limits<double>::max());
}

}  // namespace qv::http
