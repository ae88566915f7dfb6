#pragma once
// Assembles the web application: the case middleware, every module's router in the program's order,
// the front end's folders and the application's own routes.
#include <filesystem>
#include <memory>

#include "http/server.h"

namespace qv::app {

inline constexpr const char* TITLE = "Quorvane";
inline constexpr const char* VERSION = "0.1.10";

// Builds the application; throws std::runtime_error (naming the folder) when a front-end folder is
// missing, before anything else is started.
std::unique_ptr<http::App> build_app();

}  // namespace qv::app
