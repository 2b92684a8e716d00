#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace marrowfen::e2e {

enum class HttpVersion { http1_0, http1_1, http2_prior_knowledge };

struct HttpRequest {
    HttpVersion version = HttpVersion::http1_1;
    std::string method = "GET";
    std::string target = "/";
    std::optional<std::string> body;
    std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl would send
    std::string host = "127.0.0.1";    // what the URL names, and so the Host / :authority
};

struct HttpAnswer {
    long status = 0;                        // 0 when the exchange failed
    std::string error;                      // curl's text when it failed
    long version = 0;                       // 10, 11 or 20
    std::vector<std::string> header_lines;  // as received, without CR LF
    std::string body;

    // Values of every header field of that name (letter case ignored).
    std::vector<std::string> values(const std::string& name) const;
};

// One request through libcurl, a real HTTP client.
HttpAnswer http(const HttpRequest& request);

// Writes the bytes on a fresh connection to 127.0.0.1:47890 and reads until the service closes
// the connection or `quiet` passes without data.
std::string raw_exchange(const std::string& bytes,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));

// True when something accepts TCP connections at that IPv4 or IPv6 address on port 47890.
bool accepts_connections(const std::string& address);

}  // namespace marrowfen::e2e
