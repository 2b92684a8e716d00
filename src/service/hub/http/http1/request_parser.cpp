#include "service/hub/http/http1/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstdint>
#include <limits>

#include "service/hub/http/local_request.hpp"

namespace marrowfen::hub {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Beast counts its header limit per part of the head; the session enforces the real limit over the
// whole head, so Beast's own may never cut in first.
constexpr std::uint32_t BEAST_HEADER_LIMIT = std::numeric_limits<std::uint32_t>::max();

std::string to_string(beast::string_view text) { return std::string(text.data(), text.size()); }

}  // namespace

Http1RequestParser::Http1RequestParser() {
    header_limit(BEAST_HEADER_LIMIT);
    // Bodies are limited by the session where they are kept; a skipped body may have any length.
    body_limit(boost::none);
}

bool Http1RequestParser::client_wants_keep_alive() const {
    if (connection_close_) return false;
    return version_ >= 11 || connection_keep_alive_;
}

void Http1RequestParser::collect_body(std::size_t limit) {
    collecting_ = true;
    body_limit_ = limit;
}

void Http1RequestParser::skip_body() { collecting_ = false; }

void Http1RequestParser::on_request_impl(http::verb, beast::string_view method_text,
                                         beast::string_view target, int version, beast::error_code& ec) {
    if (target.size() >= MAX_REQUEST_TARGET) {
        target_too_long_ = true;
        ec = http::error::bad_target;
        return;
    }
    head_.method = to_string(method_text);
    head_.target = to_string(target);
    version_ = version;
    head_.protocol = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

void Http1RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
    ec = http::error::bad_version;  // never called for a request parser
}

void Http1RequestParser::on_field_impl(http::field name, beast::string_view, beast::string_view value,
                                       beast::error_code&) {
    switch (name) {
        case http::field::host:
            ++host_fields_;
            choose_host(head_.host, value);
            break;
        case http::field::content_type:
            if (!head_.content_type) head_.content_type = to_string(value);
            break;
        case http::field::origin:
            choose_origin(head_.origin, value);
            break;
        case http::field::sec_fetch_site:
            choose_sec_fetch_site(head_.sec_fetch_site, value);
            break;
        case http::field::connection:
            for (const auto& token : http::opt_token_list{value}) {
                if (beast::iequals(token, "close")) connection_close_ = true;
                if (beast::iequals(token, "keep-alive")) connection_keep_alive_ = true;
            }
            break;
        case http::field::expect:
            if (beast::iequals(value, "100-continue")) expects_continue_ = true;
            break;
        case http::field::transfer_encoding:
            transfer_encoding_seen_ = true;
            break;
        default:
            break;
    }
}

void Http1RequestParser::on_header_impl(beast::error_code& ec) {
    // A request body whose length cannot be known (a transfer coding that does not end in chunked)
    // must not be guessed at: RFC 7230 section 3.3.3 asks for 400 and a closed connection.
    if (transfer_encoding_seen_ && !chunked()) ec = http::error::bad_transfer_encoding;
    // An HTTP/1.1 request carries exactly one Host (RFC 9112 section 3.2); HTTP/1.0 need not.
    if (version_ >= 11 && host_fields_ != 1) ec = http::error::bad_field;
}

void Http1RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

std::size_t Http1RequestParser::on_body_impl(beast::string_view data, beast::error_code& ec) {
    return take_body_bytes(data, ec);
}

void Http1RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t Http1RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                                   beast::error_code& ec) {
    return take_body_bytes(data, ec);
}

void Http1RequestParser::on_finish_impl(beast::error_code&) {}

std::size_t Http1RequestParser::take_body_bytes(beast::string_view data, beast::error_code& ec) {
    if (!collecting_) return data.size();
    if (data.size() > body_limit_ - body_.size()) {
        body_too_large_ = true;
        ec = http::error::body_limit;
        return 0;
    }
    body_.append(data.data(), data.size());
    return data.size();
}

}  // namespace marrowfen::hub
