#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/http/message.hpp"

namespace marrowfen::hub {

// Request targets of this length or more are refused with 414.
inline constexpr std::size_t MAX_REQUEST_TARGET = 65534;

// Parses one HTTP/1.x request into what the route table needs; the body is either collected (for the
// start route) or skipped, so that the next pipelined request starts at the right byte.
class Http1RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    Http1RequestParser();

    const RequestHead& head() const { return head_; }
    int http_version() const { return version_; }  // 10 or 11

    // HTTP/1.1: unless the client said close; HTTP/1.0: only when the client said keep-alive.
    bool client_wants_keep_alive() const;
    bool expects_continue() const { return expects_continue_ && version_ >= 11; }
    bool target_too_long() const { return target_too_long_; }

    // After the head: keep at most `limit` body bytes (more is the body_limit error), or none.
    void collect_body(std::size_t limit);
    void skip_body();
    bool body_too_large() const { return body_too_large_; }
    std::string take_body() { return std::move(body_); }

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int status, boost::beast::string_view reason, int version,
                          boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                           boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view data,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override;

    std::size_t take_body_bytes(boost::beast::string_view data, boost::beast::error_code& ec);

    RequestHead head_;
    int version_ = 11;
    std::size_t host_fields_ = 0;
    bool connection_close_ = false;
    bool connection_keep_alive_ = false;
    bool expects_continue_ = false;
    bool target_too_long_ = false;
    bool transfer_encoding_seen_ = false;
    bool collecting_ = false;
    bool body_too_large_ = false;
    std::size_t body_limit_ = 0;
    std::string body_;
};

}  // namespace marrowfen::hub
