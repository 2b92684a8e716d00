// The plain path takes a head only where the general parser would take it, and the same way:
// the same bytes, the same head, version and connection wishes, and no body. A head it leaves
// must come out of the general parser as if the plain path had never looked at it.
#include "service/hub/http/http1/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace marrowfen::hub {
namespace {

bool operator==(const RequestHead& a, const RequestHead& b) {
    return a.method == b.method && a.target == b.target && a.host == b.host &&
           a.content_type == b.content_type && a.origin == b.origin && a.sec_fetch_site == b.sec_fetch_site;
}

struct Parsed {
    bool taken = false;  // the whole head, without an error
    std::size_t used = 0;
    bool done = false;
    RequestHead head;
    int version = 0;
    bool keep_alive = false;
    bool expects_continue = false;

    bool operator==(const Parsed&) const = default;
};

void PrintTo(const Parsed& parsed, std::ostream* out) {
    *out << (parsed.taken ? "taken " : "left ") << parsed.used << " bytes, " << parsed.head.method << ' '
         << parsed.head.target << " v" << parsed.version << " host=" << parsed.head.host.value_or("-")
         << (parsed.done ? " done" : "") << (parsed.keep_alive ? " keep-alive" : "")
         << (parsed.expects_continue ? " continue" : "");
}

Parsed result_of(const Http1RequestParser& parser, bool taken, std::size_t used) {
    if (!taken) return {};
    return {true,
            used,
            parser.is_done(),
            parser.head(),
            parser.http_version(),
            parser.client_wants_keep_alive(),
            parser.expects_continue()};
}

// The general parser alone; `parser` may have been offered the head first.
Parsed general(std::string_view bytes, Http1RequestParser parser = {}) {
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return result_of(parser, !ec && parser.is_header_done(), used);
}

TEST(Http1RequestParser, PlainHeadsAreTakenAsTheGeneralParserTakesThem) {
    const char* const taken[] = {
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nUser-Agent: h2load nghttp2/1.52.0\r\n\r\n",
        "GET /ping HTTP/1.0\r\nHost: 127.0.0.1:47890\r\nUser-Agent: ApacheBench/2.3\r\nAccept: */*\r\n\r\n",
        "GET /logs HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
        "GET /ping HTTP/1.1\r\nconnection: close\r\n\r\nGET /ping HTTP/1.1\r\n\r\n",
        "POST /stop HTTP/1.1\r\nHOST:  localhost:47890 \t\r\nOrigin: http://example.com\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n",
        "GET /?a=%20 HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nContent-Type: text/plain\r\nX-Empty:\r\n\r\n",
        "HEAD /ping HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
        "GET /ping HTTP/1.1\r\n\r\n",
    };
    for (const std::string_view bytes : taken) {
        SCOPED_TRACE(bytes);
        Http1RequestParser parser;
        const std::size_t used = parser.take_plain_head(bytes);
        const Parsed plain = result_of(parser, used > 0, used);
        EXPECT_TRUE(plain.taken);
        EXPECT_EQ(plain, general(bytes));
    }
}

TEST(Http1RequestParser, OtherHeadsAreLeftToTheGeneralParser) {
    const std::string long_target = "GET /" + std::string(MAX_REQUEST_TARGET, 'a') + " HTTP/1.1\r\n\r\n";
    const std::string left[] = {
        "POST /start HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
        "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "GET /ping HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n",
        "GET /ping HTTP/1.1\r\nConnection: close, keep-alive\r\n\r\n",
        "GET /ping HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
        "GET /ping HTTP/1.1\r\nX-Folded: a\r\n b\r\n\r\n",
        "GET /ping HTTP/1.1\r\nX-Text: caf\xc3\xa9\r\n\r\n",
        "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n",
        "GET /ping HTTP/1.1\nHost: x\n\n",
        "GET /ping HTTP/1.2\r\n\r\n",
        "GET  /ping HTTP/1.1\r\n\r\n",
        "GET /ping HTTP/1.1\r\nHost : x\r\n\r\n",
        "GET /ping HTTP/1.1\r\nHost: x\r\n",
        "GET /ping HTTP/1.1\r\nHost: x\r\n\r",
        long_target,
    };
    for (const std::string& bytes : left) {
        SCOPED_TRACE(bytes.substr(0, 80));
        Http1RequestParser parser;
        EXPECT_EQ(parser.take_plain_head(bytes), 0U);
        EXPECT_EQ(general(bytes, std::move(parser)), general(bytes));
    }
}

// Heads near the plain ones, one byte changed, added or taken away, many thousands of them: the
// plain path never takes one that the general parser would refuse or read otherwise.
TEST(Http1RequestParser, NearbyHeadsNeverTakeTheTwoApart) {
    const std::string seeds[] = {
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: keep-alive\r\n\r\n",
        "POST /stop HTTP/1.0\r\nHost: localhost\r\nOrigin: null\r\nExpect: 100-continue\r\n\r\n",
        "GET /logs HTTP/1.1\r\nSec-Fetch-Site: none\r\nContent-Type: a\r\nHost:\r\n\r\n",
    };
    std::string alphabet = "\r\n\t :,/.-_aAzZ019\x7f\x80\xff\"(";
    alphabet += '\0';
    std::mt19937 random(20261217);
    std::size_t plain_taken = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string bytes = seeds[round % std::size(seeds)];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int edit = 0; edit < edits; ++edit) {
            const std::size_t at = random() % bytes.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    bytes[at] = c;
                    break;
                case 1:
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                default:
                    bytes.erase(at, 1);
                    break;
            }
        }
        Http1RequestParser parser;
        const std::size_t used = parser.take_plain_head(bytes);
        if (used > 0) {
            ++plain_taken;
            ASSERT_EQ(result_of(parser, true, used), general(bytes)) << "head: " << bytes;
        } else {
            ASSERT_EQ(general(bytes, std::move(parser)), general(bytes)) << "head: " << bytes;
        }
    }
    // The edits leave a good share of the heads plain, so both paths were compared often.
    EXPECT_GT(plain_taken, 3000U);
}

}  // namespace
}  // namespace marrowfen::hub
