#pragma once
// Points and directions in requests, in mm of the CT's space: the one rule every route reads them by.
#include <string_view>
#include <vector>

#include "core/vec3.h"

namespace qv::http {

// Far beyond any scanner's field of view; a coordinate past it would size sampling grids without bound.
constexpr double MAX_COORDINATE_MM = 1.0e6;

// The position in the request field `name`: three numbers, each finite and within MAX_COORDINATE_MM,
// or 400 "The field <name> must hold three numbers." / "... must hold finite numbers.". Where
// `longer_allowed`, numbers after the third are ignored.
Vec3 point_field(const std::vector<double>& v, std::string_view name, bool longer_allowed = false);
// A direction or axis: three finite numbers of any size, since it is only ever used divided by its
// length (the same sentences). Its caller says what a zero length means.
Vec3 direction_field(const std::vector<double>& v, std::string_view name);

}  // namespace qv::http
