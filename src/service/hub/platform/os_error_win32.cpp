/*
 * Looks up the system's text for a Windows error code, trims it and converts it to a narrow
 * string. If the lookup or the conversion fails, a substitute text that names the code is returned
 * instead.
 */
#include <windows.h>

#include <string_view>

#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/win32_text.hpp"

namespace marrowfen::hub {

namespace {

constexpr DWORD MESSAGE_CAPACITY = 2048;
// Codes with this bit are NT status values wrapped as Win32 codes; their texts live in NTDLL.
constexpr DWORD NT_STATUS_FACILITY_BIT = 0x10000000;

bool is_white_space(wchar_t unit) {
    return (unit >= 0x09 && unit <= 0x0D) || unit == 0x20 || unit == 0x85 || unit == 0xA0 || unit == 0x1680 ||
           (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 || unit == 0x2029 || unit == 0x202F ||
           unit == 0x205F || unit == 0x3000;
}

}  // namespace

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string os_error_message(int code) {
    DWORD message_id = static_cast<DWORD>(code);
    // Some messages contain placeholders such as %1; no arguments are passed for them, so they
    // must be left as they stand.
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE source = nullptr;
    if ((message_id & NT_STATUS_FACILITY_BIT) != 0) {
        source = GetModuleHandleW(L"NTDLL.DLL");
        if (source != nullptr) {
            // The system flag stays set, so the system's table is still searched when NTDLL has no
            // such message.
            flags |= FORMAT_MESSAGE_FROM_HMODULE;
            // NTDLL lists its texts under the unwrapped status: 0xD0000022 is looked up as
            // 0xC0000022.
            message_id &= ~NT_STATUS_FACILITY_BIT;
        }
    }
    wchar_t buffer[MESSAGE_CAPACITY];
    DWORD length = FormatMessageW(flags, source, message_id, 0, buffer, MESSAGE_CAPACITY, nullptr);
    if (length == 0) {
        // Read before the string is built, since later calls may change the last error.
        const DWORD format_error = GetLastError();
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
               std::to_string(format_error) + ")";
    }
    while (length > 0 && is_white_space(buffer[length - 1])) --length;
    std::optional<std::string> message = from_wide(std::wstring_view(buffer, length));
    if (!message) return "OS Error " + std::to_string(code) + " (FormatMessageW() returned invalid UTF-16)";
    return *message;
}

}  // namespace marrowfen::hub
