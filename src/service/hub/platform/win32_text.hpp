#pragma once

// Text at the Win32 boundary: UTF-8 inside the service, UTF-16 (wchar_t) for the system.

#include <optional>
#include <string>
#include <string_view>

#include "service/hub/platform/utf.hpp"

namespace marrowfen::hub {

inline std::wstring to_wide(std::string_view utf8) {
    const std::u16string utf16 = utf8_to_utf16(utf8);
    return std::wstring(utf16.begin(), utf16.end());
}

// std::nullopt when the system handed back an unpaired surrogate.
inline std::optional<std::string> from_wide(std::wstring_view wide) {
    const std::u16string utf16(wide.begin(), wide.end());
    return utf16_to_utf8(utf16);
}

}  // namespace marrowfen::hub
