#include "http/points.h"

#include <cmath>
#include <string>

#include "core/errors.h"

namespace qv::http {

Vec3 point_field(const std::vector<double>& v, std::string_view name, bool longer_allowed) {
    const std::string field = "The field " + std::string(name);
    if (v.size() < 3 || (!longer_allowed && v.size() != 3)) throw HttpError(400, field + " must hold three numbers.");
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(v[i]) || std::fabs(v[i]) > MAX_COORDINATE_MM)
            throw HttpError(400, field + " must hold finite numbers.");
    return {v[0], v[1], v[2]};
}

}  // namespace qv::http
