/*
 * Checks that a LogBacklog holds on to the last bytes appended, up to its capacity, and that its
 * three ways out agree: dump to a file, contents as a string, and parts as two pieces. A table of
 * append sequences drives the first test; the others cover repeated dumps over an existing file
 * and a path that can't be opened.
 */
#include "utils/backlog.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

using utils::LogBacklog;
using utils::testing::read_file;
using utils::testing::TempDir;

namespace {

struct BacklogCase {
    const char* name;
    size_t capacity;
    std::vector<std::string> appends;
    // The last min(capacity, total) bytes appended: with capacity 4, the nine bytes "abcdefghi"
    // leave "fghi".
    std::string expected;
};

TEST(LogBacklog, DumpHoldsTheMostRecentTextOldestFirst) {
    const std::string long_text = "0123456789abcdefghijklmno";  // 25 bytes
    const std::vector<BacklogCase> cases = {
        {"fresh backlog dumps an empty file", 10, {}, ""},
        {"short texts are kept whole", 10, {"ab", "cd"}, "abcd"},
        {"wrap drops the oldest bytes", 10, {"abcdefgh", "ijkl"}, "cdefghijkl"},
        {"exactly the capacity", 10, {"0123456789"}, "0123456789"},
        {"capacity reached, then one more", 10, {"0123456789", "x"}, "123456789x"},
        {"text longer than the block keeps its end", 10, {long_text}, "fghijklmno"},
        {"long text then more", 10, {long_text, "xy"}, "hijklmnoxy"},
        {"many wraps", 4, {"ab", "cd", "ef", "gh", "i"}, "fghi"},
        {"empty appends change nothing", 4, {"", "ab", ""}, "ab"},
        {"zero capacity keeps nothing", 0, {"abc"}, ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        LogBacklog backlog(c.capacity);
        for (const auto& text : c.appends) backlog.append(text.c_str());
        // The cases share one dump file, so bytes left from an earlier case would show up here as
        // a mismatch.
        backlog.dump(dir / "dump");
        EXPECT_EQ(read_file(dir / "dump"), c.expected) << c.name;
        EXPECT_EQ(backlog.contents(), c.expected) << c.name;
        // The crash handler's view: the same bytes, read in place.
        const char* older = nullptr;
        const char* newer = nullptr;
        size_t older_size = 0;
        size_t newer_size = 0;
        backlog.parts(older, older_size, newer, newer_size);
        // Only the joined text is checked, older piece first; where the split falls is left open.
        EXPECT_EQ(std::string(older, older_size) + std::string(newer, newer_size), c.expected)
            << c.name;
    }
}

TEST(LogBacklog, DumpTwiceWritesTheSameAndReplacesTheFile) {
    TempDir dir;
    // Longer than the 8 bytes dumped below, so writing over it without truncating would leave a
    // tail.
    utils::testing::write_text(dir / "dump", "a much longer earlier content");
    LogBacklog backlog(8);
    backlog.append("abcdefghij");
    backlog.dump(dir / "dump");
    EXPECT_EQ(read_file(dir / "dump"), "cdefghij");
    // Dumping must not consume the text.
    backlog.dump(dir / "dump");
    EXPECT_EQ(read_file(dir / "dump"), "cdefghij");
}

TEST(LogBacklog, UnopenableDumpTargetIsReportedOnStderr) {
    TempDir dir;
    LogBacklog backlog(8);
    backlog.append("abc");
    // The parent directory is never created, so the open fails.
    const std::string path = dir / "missing/dump";
    ::testing::internal::CaptureStderr();
    backlog.dump(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "LOGGER ERROR: can not open file \"" + path + "\" to dump backlog\n");
    EXPECT_EQ(backlog.contents(), "abc");
}

}  // namespace
