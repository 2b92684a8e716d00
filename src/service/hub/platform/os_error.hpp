#pragma once

#include <string>

namespace marrowfen::hub {

// Operating-system error codes as the platform reports them: errno values on POSIX, GetLastError()
// values on Windows (the DWORD's bits taken as int).

// The calling thread's last error code (errno or GetLastError()).
int last_os_error();

// The system's own message for `code`, without trailing white space.
std::string os_error_message(int code);

// The failure text of an operating-system error: its message followed by " (os error N)".
std::string os_error_text(int code);

}  // namespace marrowfen::hub
