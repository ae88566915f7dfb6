#pragma once
// The session table as the closing of a case and the tests see it.
#include <string>

namespace qv::sessions::detail {

// Drops the session of `id`; the next access makes a blank one. True when there was one.
bool remove_session(const std::string& id);

}  // namespace qv::sessions::detail
