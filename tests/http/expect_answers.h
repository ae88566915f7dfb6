#pragma once
// A table of requests and the answers they must get, checked against a server under test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace qv::test {

// POST of a JSON body that must answer `status`; its parsed body (null, with a failure, when there is
// no answer).
inline Json post_expecting(httplib::Client& client, const std::string& path, const Json& body, int status = 200) {
    auto r = client.Post(path, body.dump(), "application/json");
    if (!r) {
        ADD_FAILURE() << path << ": no answer";
        return Json();
    }
    EXPECT_EQ(r->status, status) << path << " answered " << r->body;
    return Json::parse(r->body);
}

// A request of a table (a GET, or a POST of an empty text body) and the answer it must get, to the
// letter.
struct ExpectedAnswer {
    std::string method, path;
    int status;
    std::string body;
};

inline void expect_answers(httplib::Client& client, const std::vector<ExpectedAnswer>& table) {
    for (const auto& c : table) {
        auto r = c.method == "GET" ? client.Get(c.path.c_str()) : client.Post(c.path.c_str(), "", "text/plain");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    }
}

}  // namespace qv::test
