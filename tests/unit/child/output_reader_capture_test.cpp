// What a real child writes to its standard error, as it arrives in the log ring.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

struct CaptureCase {
    std::string name;
    std::string written;  // the child's whole standard error
    std::vector<std::string> lines;
};

class ChildCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(ChildCapture, PushesEachLineOnce) {
    const CaptureCase& c = GetParam();
    const std::string end = unique_marker("end of capture");
    const RingCursor cursor;
    ASSERT_EQ(start_failure(TEST_CHILD, "write:" + hex(c.written + end + "\n")), std::nullopt);

    std::vector<std::string> expected = c.lines;
    expected.push_back(end);
    EXPECT_TRUE(eventually([&] { return cursor.lines() == expected; }))
        << ::testing::PrintToString(cursor.lines());
    stop_child();
}

const std::string REPLACEMENT = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Lines, ChildCapture,
    ::testing::Values(CaptureCase{"lf", "one\ntwo\n", {"one", "two"}},
                      CaptureCase{"cr_lf", "one\r\ntwo\r\n", {"one", "two"}},
                      CaptureCase{"only_one_cr_removed", "a\r\r\n", {"a\r"}},
                      CaptureCase{"lone_cr_stays", "a\rb\n\r\n", {"a\rb", ""}},
                      CaptureCase{"empty_lines", "x\n\n\ny\n", {"x", "", "", "y"}},
                      CaptureCase{"blanks_and_controls_stay", " \t\x01 \n", {" \t\x01 "}},
                      // Console code pages are common on Windows: such output goes on being read.
                      CaptureCase{"invalid_utf8_replaced",
                                  "ok\n\xFFz\n\xE2\x82\n\xC3\xA9t\xC3\xA9\n",
                                  {"ok", REPLACEMENT + "z", REPLACEMENT, "\xC3\xA9t\xC3\xA9"}}),
    [](const ::testing::TestParamInfo<CaptureCase>& instance) { return instance.param.name; });

TEST(ChildCaptureEnd, PushesALastLineWithoutLf) {
    const std::string tail = unique_marker("tail without lf");
    const RingCursor cursor;
    ASSERT_EQ(start_failure(TEST_CHILD, "write:" + hex("first\n" + tail)), std::nullopt);
    const std::vector<std::string> expected{"first", tail};
    EXPECT_TRUE(eventually([&] { return cursor.lines() == expected; }))
        << ::testing::PrintToString(cursor.lines());
    stop_child();
}

TEST(ChildCaptureEnd, IgnoresStandardOutput) {
    const std::string on_output = unique_marker("on standard output");
    const std::string on_error = unique_marker("on standard error");
    const RingCursor cursor;
    ASSERT_EQ(start_failure(TEST_CHILD, "write:" + hex(on_error + "\n") + ":" + hex(on_output + "\n")),
              std::nullopt);
    // The child writes to its standard output first.
    EXPECT_TRUE(eventually([&] { return cursor.lines() == std::vector<std::string>{on_error}; }))
        << ::testing::PrintToString(cursor.lines());
    stop_child();
}

// A child that never ends its line cannot make the service hold it whole: it arrives in pieces
// of at most 65536 bytes, each ending on a character boundary.
TEST(ChildCaptureLongLines, ArriveInBoundedPiecesCutBetweenCharacters) {
    struct LongLine {
        std::string unit;
        long repeats;
        std::vector<std::size_t> piece_sizes;
    };
    const std::vector<LongLine> cases{
        {"a", 200000, {65536, 65536, 65536, 3392}},
        // 65536 is not a multiple of 3: each cut falls before the character it would split.
        {"\xE2\x82\xAC", 30000, {65535, 24465}},
    };
    for (const LongLine& c : cases) {
        SCOPED_TRACE(hex(c.unit));
        const RingCursor cursor;
        ASSERT_EQ(start_failure(TEST_CHILD, "repeat:" + std::to_string(c.repeats) + ":" + hex(c.unit)),
                  std::nullopt);
        std::vector<std::string> lines;
        EXPECT_TRUE(eventually([&] {
            lines = cursor.lines();
            return lines.size() >= c.piece_sizes.size();
        }));
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const std::string& line : lines) {
            sizes.push_back(line.size());
            joined += line;
        }
        EXPECT_EQ(sizes, c.piece_sizes);
        std::string written;
        for (long i = 0; i < c.repeats; ++i) written += c.unit;
        EXPECT_TRUE(joined == written);
        stop_child();
    }
}

}  // namespace
}  // namespace marrowfen::hub
