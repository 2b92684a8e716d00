/*
 * Runs two request checks against tables of inputs: whether a host text names this machine, and
 * whether a request is let through given its host, origin and fetch-site values. An empty optional
 * as result means the request passes, otherwise it holds the reason for refusal. The tables also
 * fix the order of the checks, with a foreign host reported ahead of anything the other two values
 * say.
 */
#include "service/hub/api/request_guard.hpp"

#include <gtest/gtest.h>

namespace marrowfen::hub {
namespace {

TEST(RequestGuard, LocalHostNames) {
    // Letter case, one trailing dot and a port are all tolerated, and the port may be empty after
    // its colon.
    const char* local[] = {
        "127.0.0.1",  "localhost",       "LOCALHOST",       "LocalHost",     "localhost.",
        "127.0.0.1.", "127.0.0.1:47890", "localhost:47890", "localhost.:80", "localhost:",
    };
    for (const char* host : local) EXPECT_TRUE(is_local_host(host)) << host;

    const char* foreign[] = {
        "",
        "evil.example",
        "localhost.evil.example",
        "evil-localhost",
        "localhostx",
        "localhost..",
        ".localhost",
        "127.0.0.2",
        "127.0.0.1.evil.example",
        "127.1",
        "0x7f.0.0.1",
        "[::1]",
        "[::1]:47890",
        "::1",
        "localhost:abc",
        "localhost:47890:1",
        "localhost :47890",
        " localhost",
        "user@localhost",
    };
    for (const char* host : foreign) EXPECT_FALSE(is_local_host(host)) << '"' << host << '"';
    // The explicit length of 10 keeps the NUL behind the nine letters in the view. Built from the
    // pointer alone, the view would end at "localhost" and be accepted.
    EXPECT_FALSE(is_local_host(std::string_view("localhost\0", 10)));
}

TEST(RequestGuard, RefusesForeignHostsFirstThenPageRequests) {
    using R = std::optional<GuardRefusal>;
    const R host = GuardRefusal::host_not_allowed;
    const R cross = GuardRefusal::cross_origin;
    const R pass = std::nullopt;
    // Absent and empty differ: a missing origin passes while "" is refused. For the fetch site
    // only the exact text "none" passes, so "None" is refused too.
    const struct {
        std::optional<std::string_view> host, origin, sec_fetch_site;
        R expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, pass},  // HTTP/1.0 without Host
        {"localhost", std::nullopt, std::nullopt, pass},
        {"127.0.0.1:47890", std::nullopt, "none", pass},  // typed into the address bar
        {"evil.example", std::nullopt, std::nullopt, host},
        {"evil.example", "http://evil.example", "cross-site", host},
        {"localhost", "http://evil.example", std::nullopt, cross},
        {"localhost", "null", std::nullopt, cross},
        {"localhost", "", std::nullopt, cross},
        {std::nullopt, "http://localhost:47890", std::nullopt, cross},
        {"localhost", std::nullopt, "cross-site", cross},
        {"localhost", std::nullopt, "same-site", cross},
        {"localhost", std::nullopt, "same-origin", cross},
        {"localhost", std::nullopt, "", cross},
        {"localhost", std::nullopt, "None", cross},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_request_guard(c.host, c.origin, c.sec_fetch_site), c.expected)
            << c.host.value_or("(none)") << " / " << c.origin.value_or("(none)") << " / "
            << c.sec_fetch_site.value_or("(none)");
    }
}

}  // namespace
}  // namespace marrowfen::hub
