/*
 * Checks the texts made from C error numbers and the boost error codes built from them. error_text
 * takes a bare number or a std::error_code, and errno_code wraps a number so that boost can
 * compare and print it. The cases compare these ways with each other, so one number reads the same
 * by each of them.
 */
#include "utils/base/error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include "utils/platform/platform.hpp"

namespace {

using utils::detail::errno_code;
using utils::detail::error_text;

// A category of codes that are not C library error numbers.
class OtherCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "other"; }
    std::string message(int code) const override { return "other text " + std::to_string(code); }
};

TEST(ErrorText, AnErrorNumberGivesTheSystemsText) {
    EXPECT_EQ(error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(error_text(EACCES), utils::platform::error_text(EACCES));
}

TEST(ErrorText, AGenericCodeGivesTheTextOfItsNumberAndAnyOtherItsCategorysMessage) {
    for (const int error : {ENOENT, EPERM, ENOSPC}) {
        SCOPED_TRACE(error);
        EXPECT_EQ(error_text(std::error_code(error, std::generic_category())), error_text(error));
    }
    // Static, because a std::error_code refers to its category and does not hold a copy.
    static const OtherCategory other;
    // Same number as ENOENT but another category: the category decides, and the C library's text
    // is not used.
    EXPECT_EQ(error_text(std::error_code(ENOENT, other)), "other text " + std::to_string(ENOENT));
}

TEST(ErrnoCode, CarriesTheTextOfItsNumberAndMatchesTheBoostCondition) {
    for (const int error : {ENOENT, EACCES, EEXIST, ENOSPC, EXDEV}) {
        SCOPED_TRACE(error);
        EXPECT_EQ(errno_code(error).message(), error_text(error));
        EXPECT_EQ(errno_code(error).value(), error);
    }
    // Boost's portable conditions match only if the code has a category that maps error numbers to
    // them.
    EXPECT_EQ(errno_code(EXDEV), boost::system::errc::cross_device_link);
    EXPECT_EQ(errno_code(ENOENT), boost::system::errc::no_such_file_or_directory);
    // What a filesystem_error built from it says.
    const boost::filesystem::filesystem_error error("stat", "/x", errno_code(ENOENT));
    EXPECT_EQ(std::string(error.what()), "stat: " + error_text(ENOENT) + ": \"/x\"");
}

}  // namespace
