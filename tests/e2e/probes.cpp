#include "probes.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace marrowfen::e2e {

using std::chrono::milliseconds;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<loopback::Socket> holder(const std::string& bytes, milliseconds bound) {
    auto socket = std::make_unique<loopback::Socket>();
    const auto until = Clock::now() + bound;
    if (!socket->connect(PORT, until) || !socket->send(bytes, until)) return nullptr;
    return socket;
}

bool ping_answers_within(milliseconds timeout) {
    loopback::Socket socket;
    if (!socket.connect(PORT, Clock::now() + timeout)) return false;
    if (!socket.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                     Clock::now() + timeout))
        return false;
    const auto until = Clock::now() + timeout;
    std::string got;
    while (socket.receive(got, until) == loopback::Read::data) {
        if (got.starts_with("HTTP/1.1 200") && got.ends_with("\r\n\r\n" + PING_ANSWER)) return true;
    }
    return false;
}

std::optional<double> ping_answered_within(std::chrono::seconds bound) {
    const auto start = Clock::now();
    while (Clock::now() - start < bound) {
        if (ping_answers_within(milliseconds(3000))) return seconds_since(start);
        std::this_thread::sleep_for(milliseconds(250));  // a pause between attempts, not an event
    }
    return std::nullopt;
}

int pings_answered(int count) {
    int answered = 0;
    for (int i = 0; i < count; ++i) answered += ping_answers_within(milliseconds(3000)) ? 1 : 0;
    return answered;
}

std::optional<std::size_t> open_descriptors(int pid) {
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return std::nullopt;
    std::size_t count = 0;
    for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (error) return std::nullopt;
        ++count;
    }
    return count;
}

std::optional<long> status_kib(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    }
    return std::nullopt;
}

std::vector<std::string> service_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("local-service-manager:")) lines.push_back(line);
    }
    return lines;
}

void raise_own_descriptor_limit(rlim_t wanted) {
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_cur >= wanted) return;
    own.rlim_cur = std::min(wanted, own.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace marrowfen::e2e
