/*
 * Checks printf-style formatting into a std::string, through the variadic call and the va_list
 * one, and the limit on its length.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "utils/format.hpp"
#include "utils/utils.hpp"

namespace {

// The attribute lets the compiler check the arguments against the format: parameter 1 is the
// format, the values start at 2.
std::string through_va_list(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string through_va_list(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = utils::format_text_v(format, args);
    va_end(args);
    return text;
}

TEST(FormatText, FormatsLikePrintf) {
    EXPECT_EQ(utils::format_text("%s/_crash%02i_%s", "dir", 7, "app"), "dir/_crash07_app");
    EXPECT_EQ(utils::format_text("%.3f|%5d|%-3s|", 1.5, 42, "a"), "1.500|   42|a  |");
    EXPECT_EQ(utils::format_text("%s", ""), "");
    EXPECT_EQ(through_va_list("%d-%d", 1, 2), "1-2");
}

TEST(FormatText, OutputIsCutTo32767Characters) {
    const std::string big(40000, 'x');
    EXPECT_EQ(utils::format_text("%s", big.c_str()), big.substr(0, 32767));
    EXPECT_EQ(utils::format_text("ab%s", big.c_str()).substr(0, 3), "abx");
    // A text of just the limit loses nothing, so the cut begins at 32768 characters.
    EXPECT_EQ(utils::format_text("%s", big.substr(0, 32767).c_str()).size(), 32767u);
    EXPECT_EQ(through_va_list("%s", big.c_str()).size(), 32767u);
}

}  // namespace
