/*
 * Passes 40000 characters through format_text and expects 32767 back.
 */
#include <gtest/gtest.h>

#include "utils/utils.hpp"

TEST(Umbrella, FormatTextCutsAt32767Characters) {
    std::string big(40000, 'x');
    EXPECT_EQ(utils::format_text("%s", big.c_str()).size(), 32767u);
}
