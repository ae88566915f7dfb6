#pragma once
// A route timed through the real server, as the front end calls it.
#include <httplib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"

namespace qv::bench {

// The body of a first, untimed post of the JSON `body` to `path`, which warms what the timed posts
// then find; none, with the answer printed, when it is not 200.
inline std::optional<std::string> warm_post(httplib::Client& client, const char* path, const std::string& body) {
    auto warm = client.Post(path, body, "application/json");
    if (!warm || warm->status != 200) {
        std::fprintf(stderr, "%s failed: %s\n", path, warm ? warm->body.c_str() : "no answer");
        return std::nullopt;
    }
    return warm->body;
}

// Wall milliseconds of each of `runs` posts of the JSON `body` to `path`, in order; none when any of
// them is not answered with 200, since the time of a refusal says nothing of the route's work.
inline std::optional<std::vector<double>> post_times_ms(httplib::Client& client, const char* path, const std::string& body,
                                                        int runs) {
    bool answered = true;
    std::vector<double> times = times_ms(runs, [&] {
        auto answer = client.Post(path, body, "application/json");
        answered = answered && answer && answer->status == 200;
    });
    if (!answered) return std::nullopt;
    return times;
}

}  // namespace qv::bench
