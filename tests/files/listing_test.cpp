/*
 * Checks the listing of directory entries by a pattern whose first group is a number, and the
 * removal of all but the highest numbered entries. The tests create small files in a temporary
 * directory, take a listing sorted by that number, and compare its content or what is left on disk
 * after the removal. Problems with a directory or an entry are expected as text on stderr, which
 * is captured around the call, while a malformed pattern raises an exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "support/test_support.hpp"
#include "utils/listing.hpp"
#include "support/line_regex.hpp"

namespace {

namespace fs = boost::filesystem;

// The fixture has the same name as the container, so the container is written utils::Listing
// throughout the tests.
class Listing : public ::testing::Test {
protected:
    void touch(const std::string& name) const { utils::testing::write_text(temp_ / name, name); }
    // Copying into a vector makes the order part of the comparison, including the order of entries
    // with equal numbers.
    std::vector<std::pair<int64_t, std::string>> entries(const utils::Listing& listing) const {
        return {listing.begin(), listing.end()};
    }

    // Declared before dir_, which is initialized from it.
    utils::testing::TempDir temp_{"listing_test"};
    const std::string dir_ = temp_.path();
};

TEST_F(Listing, OrdersMatchingNamesByTheCapturedNumber) {
    touch("20240101120000_a.log");
    touch("20231231235959_b.log");
    touch("notes.txt");
    // The numbers have 14 digits and need 64 bits. The files are created newest first, so the
    // expected order can come just from the numbers, and notes.txt is left out because it does not
    // match.
    const auto listing = utils::ls_regexp(dir_, "([0-9]{14})_.*", true);
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {20231231235959, dir_ + "/20231231235959_b.log"},
        {20240101120000, dir_ + "/20240101120000_a.log"},
    };
    EXPECT_EQ(entries(listing), expected);
}

TEST_F(Listing, EqualNumbersKeepTheDirectoryOrder) {
    for (const char* name : {"7_x", "7_y", "7_z", "7_w", "3_a", "9_b"}) touch(name);
    std::vector<std::string> delivered;
    // The order in which a directory delivers its entries depends on the file system, so the
    // expected order is read from the directory and not written down.
    for (fs::directory_iterator it(dir_), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name[0] == '7') delivered.push_back(dir_ + "/" + name);
    }
    const auto listing = utils::ls_regexp(dir_, "([0-9]+)_.", true);
    ASSERT_EQ(listing.size(), 6u);
    EXPECT_EQ(listing.begin()->first, 3);
    EXPECT_EQ(listing.rbegin()->first, 9);
    std::vector<std::string> sevens;
    auto range = listing.equal_range(7);
    for (auto it = range.first; it != range.second; ++it) sevens.push_back(it->second);
    EXPECT_EQ(sevens, delivered);
}

TEST_F(Listing, MatchesWholeNamesOfEveryKindOfEntry) {
    touch("_crash01_app.log");
    touch("_crash02_app.log.bak");
    fs::create_directory(dir_ + "/_crash03_dir.log");
    // The pattern must cover the whole name, so the ".bak" file is left out although a part of it
    // matches. The directory counts like a file, and the captured "01" becomes 1.
    const auto listing = utils::ls_regexp(dir_, "_crash([0-9][0-9]+)__?[\\-a-z0-9]+\\.log", false);
    const std::vector<std::pair<int64_t, std::string>> expected = {
        {1, dir_ + "/_crash01_app.log"},
        {3, dir_ + "/_crash03_dir.log"},
    };
    EXPECT_EQ(entries(listing), expected);
}

TEST_F(Listing, DirectoryTextIsKeptAsWritten) {
    touch("5.log");
    const std::string written = dir_ + "/.";
    const auto listing = utils::ls_regexp(written, "([0-9]+)\\.log", true);
    ASSERT_EQ(listing.size(), 1u);
    // The "/." stays in the result: the directory text is joined with the name and not normalized.
    EXPECT_EQ(listing.begin()->second, written + "/5.log");
}

TEST_F(Listing, NumbersAboveTheSignedRangeKeepTheirBits) {
    // This is 2^64 - 1, the largest unsigned 64-bit number. All of its bits are set, which reads
    // as -1 in the signed key.
    touch("18446744073709551615.n");
    const auto listing = utils::ls_regexp(dir_, "([0-9]+)\\.n", true);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.begin()->first, -1);
}

TEST_F(Listing, MissingDirectoryIsReportedOnStderrWithoutLogger) {
    const std::string missing = dir_ + "/missing";
    testing::internal::CaptureStderr();
    // The last argument selects the level of the report: false gives ERROR here, true gives
    // WARNING in the next test.
    const auto listing = utils::ls_regexp(missing, "(.*)", false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listing.empty());
    const std::string prefix = "ERROR: ls_regexp('" + missing + "', '(.*)') failed: ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    // The search starts behind the prefix, which already holds the path, so the path must appear a
    // second time in the reason.
    EXPECT_NE(err.find(missing, prefix.size()), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one report, one line";
}

TEST_F(Listing, MissingDirectoryIsReportedAsWarning) {
    const std::string missing = dir_ + "/missing";
    testing::internal::CaptureStderr();
    const auto listing = utils::ls_regexp(missing, "(.*)", true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listing.empty());
    EXPECT_NE(err.find("WARNING: ls_regexp('" + missing + "', '(.*)') failed: "), std::string::npos)
        << err;
    EXPECT_EQ(err.find("ERROR: "), std::string::npos) << err;
}

TEST_F(Listing, NotADirectoryGivesAnEmptyListing) {
    touch("plain");
    testing::internal::CaptureStderr();
    const auto listing = utils::ls_regexp(dir_ + "/plain", "(.*)", false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listing.empty());
    // Searching backwards from position 0 can match just at the start, so this asks whether the
    // text begins with the report.
    EXPECT_EQ(err.rfind("ERROR: ls_regexp(", 0), 0u) << err;
}

TEST_F(Listing, BadPatternRaisesTheRegexError) {
    // A bad pattern is thrown even with the flag that turns a missing directory into a warning.
    EXPECT_THROW(utils::ls_regexp(dir_, "([0-9]+", true), boost::regex_error);
}

using RemoveOldest = Listing;

// The alias gives the removal tests a suite name of their own while they share the fixture above.
TEST_F(RemoveOldest, KeepsTheHighestKeys) {
    for (const char* name : {"1.log", "2.log", "3.log", "4.log"}) touch(name);
    const auto listing = utils::ls_regexp(dir_, "([0-9]+)\\.log", true);
    // Two of the four entries may stay, so the two lowest numbers, 1 and 2, are removed.
    utils::remove_oldest_files(listing, 2);
    EXPECT_EQ(listing.size(), 4u) << "the caller's listing is not changed";
    EXPECT_FALSE(fs::exists(dir_ + "/1.log"));
    EXPECT_FALSE(fs::exists(dir_ + "/2.log"));
    EXPECT_TRUE(fs::exists(dir_ + "/3.log"));
    EXPECT_TRUE(fs::exists(dir_ + "/4.log"));
}

TEST_F(RemoveOldest, ZeroRemovesAllAndEnoughRemovesNothing) {
    for (const char* name : {"1.log", "2.log"}) touch(name);
    fs::create_directory(dir_ + "/3.log");
    const auto listing = utils::ls_regexp(dir_, "([0-9]+)\\.log", true);
    // Three entries with a limit of 3 is the boundary: nothing is over the limit yet.
    utils::remove_oldest_files(listing, 3);
    utils::remove_oldest_files(listing, 100);
    EXPECT_EQ(utils::ls_regexp(dir_, "([0-9]+)\\.log", true).size(), 3u);
    // The empty directory 3.log is removed like the files.
    utils::remove_oldest_files(listing, 0);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RemoveOldest, WorksOnAMapOfUnsignedKeys) {
    touch("a");
    touch("b");
    // Written out of order, but the map sorts its keys, so 10 is the oldest and "a" goes.
    std::map<uint64_t, std::string> own = {{20, dir_ + "/b"}, {10, dir_ + "/a"}};
    utils::remove_oldest_files(own, 1);
    EXPECT_FALSE(fs::exists(dir_ + "/a"));
    EXPECT_TRUE(fs::exists(dir_ + "/b"));
}

TEST_F(RemoveOldest, VanishedFileCountsAsRemoved) {
    touch("2.log");
    // The listing is made by hand and names 1.log, which does not exist, as if another process had
    // removed it after the listing was taken.
    utils::Listing listing = {{1, dir_ + "/1.log"}, {2, dir_ + "/2.log"}};
    testing::internal::CaptureStderr();
    utils::remove_oldest_files(listing, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir_ + "/2.log"));
}

TEST_F(RemoveOldest, UnremovableEntryIsReportedAndSkipped) {
    // A directory that is not empty cannot be removed by a plain remove, which makes the oldest
    // entry fail.
    fs::create_directories(dir_ + "/1.log/inside");
    touch("2.log");
    touch("3.log");
    const auto listing = utils::ls_regexp(dir_, "([0-9]+)\\.log", true);
    testing::internal::CaptureStderr();
    // With a limit of 1, two entries are due: 1.log and 2.log. The failure of the first neither
    // stops the second nor makes 3.log go in its place.
    utils::remove_oldest_files(listing, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Removing file failed: " + dir_ + "/1.log, message:\n", 0), 0u) << err;
    EXPECT_TRUE(fs::exists(dir_ + "/1.log/inside"));
    EXPECT_FALSE(fs::exists(dir_ + "/2.log"));
    EXPECT_TRUE(fs::exists(dir_ + "/3.log"));
}

TEST_F(RemoveOldest, NegativeCountIsAnAssertion) {
    // The assertion ends the process, so the call runs in a child whose exit code and stderr are
    // checked.
    EXPECT_EXIT(utils::remove_oldest_files(utils::Listing{}, -1), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at include/utils/listing\\.hpp" UTILS_TEST_LINE_RE
                ": max_size >= 0\n");
}

}  // namespace
