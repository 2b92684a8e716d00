#include "service/hub/http/http2/request_head.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace marrowfen::hub {
namespace {

// What a head keeps is what a waiting stream is charged for: the values it keeps, and nothing of
// the fields it passes over or of later copies of a field it already has.
TEST(Http2RequestHead, CountsTheBytesOfTheValuesItKeeps) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Fields fields;
        std::size_t kept;
    };
    const std::vector<Case> cases{
        {"pseudo-header fields", {{":method", "GET"}, {":scheme", "http"}, {":path", "/ping"}}, 3 + 5},
        {"first of each field", {{"origin", "o1"}, {"origin", "o22"}, {"content-type", "abc"}}, 2 + 3},
        {"authority and host", {{":authority", "a:1"}, {"host", "hh"}, {"host", "hhh"}}, 3 + 2},
        {"fields it passes over", {{"x-bomb", std::string(4000, 'a')}, {"content-length", "12"}}, 0},
        {"sec-fetch-site", {{"sec-fetch-site", "none"}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2RequestHead head;
        for (const auto& [name, value] : c.fields) head.add_field(name, value);
        EXPECT_EQ(head.kept_bytes(), c.kept);
    }
}

}  // namespace
}  // namespace marrowfen::hub
