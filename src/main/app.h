#pragma once
// Assembles the web application: the case middleware, every module's router in the program's order,
// the front end's folders and the application's own routes.
#include <filesystem>
#include <memory>
#include <string>

#include "http/server.h"

namespace qv::app {

inline constexpr const char* TITLE = "Quorvane";
inline constexpr const char* VERSION = "0.1.10";

// Builds the application; throws std::runtime_error (naming the folder) when a front-end folder is
// missing, before anything else is started.
std::unique_ptr<http::App> build_app();

// A front-end page as served: every src="/assets/..." or href="/vendor/..." link (double quotes, no
// query yet) gets "?v=<stamp>".
std::string stamp_links(const std::string& page, const std::string& stamp);
// The answer for the page `name` of the front-end folder: HTML, "Cache-Control: no-cache", read anew
// at every request (throws when missing or not UTF-8).
http::Response page(const std::filesystem::path& frontend, const std::string& name, const std::string& stamp);

}  // namespace qv::app
