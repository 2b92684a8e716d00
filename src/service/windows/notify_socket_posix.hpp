#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "service/hub/platform/result.hpp"
#include "service/hub/platform/unique_fd.hpp"

namespace marrowfen::windows {

// A connected datagram socket to systemd's readiness notification address.
struct NotifySocket {
    hub::unique_fd fd;
};

// A step of the connection that failed, and why.
struct NotifyFailure {
    std::string step;
    std::error_code error;
};

// Connects to the address in NOTIFY_SOCKET (a path, or "@name" for an abstract address), given
// as a value so that the rules are tested without touching the environment.
hub::Result<NotifySocket, NotifyFailure> connect_notify_socket(std::optional<std::string_view> address);

// Sends one notification, such as "READY=1".
std::error_code send_notification(const NotifySocket& socket, std::string_view message);

}  // namespace marrowfen::windows
