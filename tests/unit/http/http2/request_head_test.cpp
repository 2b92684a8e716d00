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
        {"authority and host", {{":authority", "a:1"}, {"host", "hh"}, {"host", "hhh"}}, 3},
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

// The guard sees the host that HTTP/1 would choose of the same fields: the first, unless a later
// one is foreign. A host field that names another host than :authority makes the request malformed.
TEST(Http2RequestHead, ChoosesTheHostAsHttp1DoesAndFlagsAContradiction) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Fields fields;
        std::optional<std::string> host;
        bool contradicts;
    };
    const std::vector<Case> cases{
        {"authority alone", {{":authority", "a:1"}}, "a:1", false},
        {"host field alone", {{"host", "h:2"}, {"host", "h:3"}}, "h:2", false},
        {"host fields, a foreign one later",
         {{"host", "localhost"}, {"host", "evil.example"}},
         "evil.example",
         false},
        {"authority and the same host",
         {{":authority", "127.0.0.1:47890"}, {"host", "127.0.0.1:47890"}},
         "127.0.0.1:47890",
         false},
        {"letter case does not count",
         {{":authority", "LocalHost"}, {"host", "localhost"}},
         "LocalHost",
         false},
        {"authority and another host",
         {{":authority", "127.0.0.1"}, {"host", "evil.example"}},
         "evil.example",
         true},
        {"authority and another local host",
         {{":authority", "127.0.0.1"}, {"host", "localhost"}},
         "127.0.0.1",
         true},
        {"neither", {{":path", "/ping"}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http2RequestHead head;
        for (const auto& [name, value] : c.fields) head.add_field(name, value);
        EXPECT_EQ(head.route_head().host, c.host);
        EXPECT_EQ(head.host_contradicts_authority(), c.contradicts);
    }
}

}  // namespace
}  // namespace marrowfen::hub
