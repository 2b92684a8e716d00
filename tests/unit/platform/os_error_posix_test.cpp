// Launch failure texts for operating-system errors: the system's message and the code.

#include <gtest/gtest.h>

#include <cerrno>

#include "service/hub/platform/os_error.hpp"

namespace marrowfen::hub {
namespace {

TEST(OsErrorText, IsTheSystemMessageAndTheCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
}  // namespace marrowfen::hub
