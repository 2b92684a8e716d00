// Launch failure texts for operating-system errors: the system's message and the code.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "service/hub/platform/os_error.hpp"

namespace marrowfen::hub {
namespace {

TEST(OsErrorText, IsTheSystemMessageTrimmedAndTheCode) {
    for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED}) {
        const std::string text = os_error_text(static_cast<int>(code));
        SCOPED_TRACE(text);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(suffix));
        const std::string message = text.substr(0, text.size() - suffix.size());
        EXPECT_FALSE(message.empty());
        EXPECT_FALSE(message.starts_with("OS Error"));
        EXPECT_NE(message.back(), '\n');
        EXPECT_NE(message.back(), '\r');
        EXPECT_NE(message.back(), ' ');
    }
}

TEST(OsErrorText, CodeWithoutAMessageNamesFormatMessagesError) {
    EXPECT_EQ(os_error_text(0x2FFF), "OS Error 12287 (FormatMessageW() returned error 317) (os error 12287)");
}

// Codes with bit 28 set are NT status values: their texts are looked up in NTDLL (and then the
// system) for the code with that bit cleared. The system table alone has none for such a code.
TEST(OsErrorText, LooksUpCodesWithTheNtStatusBitWithoutIt) {
    const DWORD code = 0x10000000 | ERROR_FILE_NOT_FOUND;
    wchar_t unused[2048];
    ASSERT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             unused, 2048, nullptr),
              0u);
    const std::string message = os_error_message(static_cast<int>(code));
    EXPECT_FALSE(message.empty());
    EXPECT_FALSE(message.starts_with("OS Error ")) << message;
}

}  // namespace
}  // namespace marrowfen::hub
