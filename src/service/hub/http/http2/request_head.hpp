#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// Collects the header fields of one HTTP/2 request, in the order they arrive, into what the route
// table looks at. nghttp2 has already checked the fields' syntax and the pseudo-header rules.
class Http2RequestHead {
public:
    void add_field(std::string_view name, std::string_view value);

    // The head as the routes see it; the guard's fields are chosen as for HTTP/1.
    const RequestHead& route_head() const { return head_; }

    // A host field that names another entity than :authority makes the request malformed
    // (RFC 9113, section 8.3.1).
    bool host_contradicts_authority() const { return host_contradicts_authority_; }

    bool is_head_request() const { return head_.method == "HEAD"; }

    // Bytes of field values kept (at most).
    std::size_t kept_bytes() const { return kept_bytes_; }

    // The body length that content-length declares, if it does; saturates instead of wrapping.
    std::optional<std::uint64_t> declared_length() const { return declared_length_; }

private:
    RequestHead head_ = http2_head();

    static RequestHead http2_head() {
        RequestHead head;
        head.protocol = "HTTP/2";
        return head;
    }
    bool authority_seen_ = false;
    bool host_contradicts_authority_ = false;
    std::optional<std::uint64_t> declared_length_;
    std::size_t kept_bytes_ = 0;
};

}  // namespace marrowfen::hub
