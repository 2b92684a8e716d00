#include "service/hub/http/http2/request_head.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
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

// The routes see :authority as the host; a host field only stands in where there is none.
TEST(Http2RequestHead, TakesTheHostFromTheAuthorityFirst) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Fields fields;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases{
        {"authority alone", {{":authority", "a:1"}}, "a:1"},
        {"host field alone", {{"host", "h:2"}, {"host", "h:3"}}, "h:2"},
        {"authority before host", {{":authority", "a:1"}, {"host", "h:2"}}, "a:1"},
        {"host before authority", {{"host", "h:2"}, {":authority", "a:1"}, {":authority", "a:9"}}, "a:1"},
        {"neither", {{":path", "/ping"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2RequestHead head;
        for (const auto& [name, value] : c.fields) head.add_field(name, value);
        EXPECT_EQ(head.route_head().host, c.host);
    }
}

}  // namespace
}  // namespace marrowfen::hub
