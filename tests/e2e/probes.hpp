#pragma once

// What the end-to-end tests of hostile clients share: connections that hold on, the probe that asks
// whether a new client is served, and looks at the service's process.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_socket.hpp"

namespace marrowfen::e2e {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t PORT = 47890;
inline const std::string PING_ANSWER = "2024125";

double seconds_since(Clock::time_point start);

// A connection that sends `bytes` and then holds on, reading nothing; none if it could not.
std::unique_ptr<loopback::Socket> holder(const std::string& bytes, std::chrono::milliseconds bound);

// GET /ping over HTTP/1 on a fresh connection, each step bounded by `timeout`: true when the
// answer is the service's.
bool ping_answers_within(std::chrono::milliseconds timeout);

// Polls until a ping is answered; the seconds it took, or nothing within the bound.
std::optional<double> ping_answered_within(std::chrono::seconds bound);

// Of `count` new clients, one after another, how many got their ping answered.
int pings_answered(int count);

// The descriptors a process holds, from /proc.
std::optional<std::size_t> open_descriptors(int pid);

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM).
std::optional<long> status_kib(int pid, const std::string& field);

// The lines the service wrote to standard error, without the local service manager's own.
std::vector<std::string> service_lines(const std::string& text);

void raise_own_descriptor_limit(rlim_t wanted);

}  // namespace marrowfen::e2e
