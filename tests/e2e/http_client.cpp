/*
 * Talks to the service on port 47890 in two ways: through libcurl, and over plain sockets opened
 * here. http() sets up one curl handle per request, lets the two callbacks fill the answer while
 * the transfer runs, then adds status and version, or the error text. raw_exchange() sends bytes
 * exactly as given, and accepts_connections() tries a connect and hangs up. Calls share no state,
 * and each opens its own connection.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace marrowfen::e2e {
namespace {

// curl may deliver a body in several pieces, so they are appended. Returning a count other than
// size * count would make curl abort the transfer with a write error.
size_t append_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

size_t append_header(char* data, size_t size, size_t count, void* out) {
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto* lines = static_cast<std::vector<std::string>*>(out);
    // A new head (after a 100 Continue) replaces the interim one.
    if (line.rfind("HTTP/", 0) == 0) lines->clear();
    // The blank line that ends a head is empty after the trimming and is left out.
    if (!line.empty()) lines->push_back(line);
    return size * count;
}

std::string lower(std::string text) {
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // which would be undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::vector<std::string> HttpAnswer::values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& line : header_lines) {
        auto colon = line.find(':');
        // A status line such as "HTTP/1.1 200 OK" has no colon and is passed over here.
        if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
        std::string value = line.substr(colon + 1);
        // For a value of nothing but blanks find_first_not_of gives npos, and erase then empties
        // it.
        value.erase(0, value.find_first_not_of(' '));
        found.push_back(value);
    }
    return found;
}

HttpAnswer http(const HttpRequest& request) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    std::string url = "http://" + request.host + ":47890" + request.target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Every name leads to the service, as it would for a page that rebinds its name to 127.0.0.1.
    std::string resolve = request.host + ":47890:127.0.0.1";
    curl_slist* resolved = curl_slist_append(nullptr, resolve.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved);
    long version = request.version == HttpVersion::http1_0   ? CURL_HTTP_VERSION_1_0
                   : request.version == HttpVersion::http1_1 ? CURL_HTTP_VERSION_1_1
                                                             : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // With the method name alone curl would wait for the body that a HEAD answer's Content-Length
    // announces.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (request.body) {
        // curl keeps this pointer without copying, so the body must stay in place until the
        // transfer is over. The explicit size lets it hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_slist* headers = nullptr;
    // curl adds a form content type to every POST; a client that sends none must be possible.
    bool sets_content_type = false;
    for (const auto& header : request.headers) {
        headers = curl_slist_append(headers, header.c_str());
        if (lower(header).rfind("content-type", 0) == 0) sets_content_type = true;
    }
    if (request.body && !sets_content_type) headers = curl_slist_append(headers, "Content-Type:");
    // An empty "Expect:" stops curl from asking for a 100 Continue and waiting for it before a
    // large body.
    if (request.version != HttpVersion::http2_prior_knowledge)
        headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.header_lines);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);  // a hang fails the test, not the run
    CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        long used = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &used);
        answer.version = used == CURL_HTTP_VERSION_1_0 ? 10 : used == CURL_HTTP_VERSION_1_1 ? 11 : 20;
    } else {
        answer.error = curl_easy_strerror(result);
    }
    // The handle refers to both lists, so it goes before they are freed.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolved);
    return answer;
}

std::string raw_exchange(const std::string& bytes, std::chrono::milliseconds quiet) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(47890);
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service) == 0) {
        std::size_t sent = 0;
        // send may take only part of the bytes, so the rest is offered again from where it
        // stopped. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
        // would end the test program.
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            // The wait starts anew for each piece: with 1500 ms, two pieces 1000 ms apart are both
            // read.
            if (::poll(&readable, 1, static_cast<int>(quiet.count())) <= 0) break;
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return received;
}

bool accepts_connections(const std::string& address) {
    bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int connected = -1;
    if (v6) {
        sockaddr_in6 peer{};
        peer.sin6_family = AF_INET6;
        peer.sin6_port = htons(47890);
        inet_pton(AF_INET6, address.c_str(), &peer.sin6_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    } else {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(47890);
        inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    ::close(fd);
    return connected == 0;
}

}  // namespace marrowfen::e2e
