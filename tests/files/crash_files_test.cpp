/*
 * Checks how crash files are named, numbered and cleaned up. A name is built from a directory, a
 * number and a stem reduced to a small alphabet; the next number comes from the crash logs already
 * in the directory, and asking for it also removes an old set once ten logs are there. Asking for
 * a name creates no file, so the tests write the file themselves before they expect the number to
 * advance. The last tests reach the same functions through the global logger, which has to be
 * registered first.
 */
#include "utils/crash_files.hpp"

#include <algorithm>
#include <set>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "support/log_test_support.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "support/line_regex.hpp"

namespace fs = boost::filesystem;
using utils::allocate_crash_filename;
using utils::crash_filename;
using namespace utils::testing;

namespace {

TEST(CrashFilename, FormatsDirectoryNumberAndStem) {
    struct Case {
        const char* name;
        std::string dir, file;
        int number;
        std::string expected;
    };
    // The number is padded to at least two digits and grows beyond that when needed. The directory
    // is joined with a slash as it stands, hence the double slash after "a/b/".
    const std::vector<Case> cases = {
        {"windows path, one digit", "D:/crash", "C:\\logs\\server.log", 7,
         "D:/crash/_crash07_server"},
        {"zero", "k", "app.log", 0, "k/_crash00_app"},
        {"three digits", "k", "app", 123, "k/_crash123_app"},
        {"last dot only, the dot left in the stem mapped", "k", "dir/name.tar.gz", 1,
         "k/_crash01_name-tar"},
        {"directory unchanged", "a/b/", "x.log", 2, "a/b//_crash02_x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crash_filename(c.dir, c.file, c.number), c.expected) << c.name;
}

// Stems the crash-file patterns recognise stay as they are; every other one is put into their
// alphabet, so that the crash files made for it are seen by the numbering and the clean-up.
TEST(CrashNamePart, KeepsRecognisedStemsAndMapsTheOthers) {
    struct Case {
        const char* name;
        std::string file, part;
    };
    // One leading underscore survives because the pattern allows a second one after the number. A
    // lone "_" becomes "-", since the pattern needs at least one more character there, and an
    // empty stem becomes "-" for the same reason. The mapping works on bytes, so the two-byte
    // character gives two dashes.
    const std::vector<Case> cases = {
        {"lower case", "C:\\logs\\server.log", "server"},
        {"digits and dash", "relay-2.log", "relay-2"},
        {"one leading underscore", "_app.log", "_app"},
        {"no extension", "app", "app"},
        {"capitals", "MyApp.log", "myapp"},
        {"underscore inside", "my_app.log", "my-app"},
        {"dot inside", "my.app.log", "my-app"},
        {"two leading underscores", "__app", "--app"},
        {"only an underscore", "_", "-"},
        {"bytes beyond ASCII", "\xc3\xbc.log", "--"},
        {"empty stem", ".log", "-"},
        {"empty name", "", "-"},
    };
    const boost::regex pattern("_crash([0-9][0-9]+)__?[\\-a-z0-9]+\\.(dmp|log)");
    for (const auto& c : cases) {
        EXPECT_EQ(utils::crash_name_part(c.file), c.part) << c.name;
        for (const char* ext : {".log", ".dmp"}) {
            // substr(2) drops the "./" that the directory "." puts in front, leaving the bare file
            // name.
            const std::string made = crash_filename(".", c.file, 7).substr(2) + ext;
            EXPECT_TRUE(boost::regex_match(made, pattern)) << c.name << ": " << made;
        }
    }
}

class CrashDir : public ::testing::Test {
protected:
    void touch(const std::string& name) { write_text(dir_ / name, name); }
    void touch_logs(int from, int to, const std::string& stem = "app") {
        for (int i = from; i <= to; ++i) touch(crash_filename(".", stem, i).substr(2) + ".log");
    }
    // Returns a full path without an extension. It may delete an old set but creates nothing, so
    // two calls in a row give the same number.
    std::string next(const std::string& name = "app.log") {
        return allocate_crash_filename(dir_.path(), name);
    }
    std::string expected(int number, const std::string& name = "app.log") {
        return crash_filename(dir_.path(), name, number);
    }
    TempDir dir_;
};

TEST_F(CrashDir, EmptyOrMissingDirectoryGivesZero) {
    EXPECT_EQ(next(), expected(0));
    ::testing::internal::CaptureStderr();
    // A directory that cannot be listed is reported on standard error, yet the caller still gets a
    // usable name with number zero.
    EXPECT_EQ(allocate_crash_filename(dir_ / "missing", "app.log"),
              crash_filename(dir_ / "missing", "app.log", 0));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ls_regexp('" + (dir_ / "missing") + "'"), std::string::npos) << err;
}

TEST_F(CrashDir, BelowTenNothingIsRemoved) {
    touch_logs(0, 8);
    EXPECT_EQ(next(), expected(9));
    EXPECT_EQ(file_names(dir_.path()).size(), 9u);
}

// With logs 0 to 9 the fourth lowest number is 3. Its log and its dump go together, while the dump
// of number 5 stays, as do the neighbouring logs 2 and 4.
TEST_F(CrashDir, TenLogsRemoveTheFourthLowestSet) {
    touch_logs(0, 9);
    touch("_crash03_app.dmp");
    touch("_crash05_app.dmp");
    EXPECT_EQ(next(), expected(10));
    EXPECT_FALSE(exists(dir_ / "_crash03_app.log"));
    EXPECT_FALSE(exists(dir_ / "_crash03_app.dmp"));
    EXPECT_TRUE(exists(dir_ / "_crash02_app.log"));
    EXPECT_TRUE(exists(dir_ / "_crash04_app.log"));
    EXPECT_TRUE(exists(dir_ / "_crash05_app.dmp"));
}

TEST_F(CrashDir, SparseNumbersBelowTenEntriesAreKept) {
    // Five entries are too few for a clean-up, although the numbers reach 11. The next number is
    // the largest plus one, and the gaps are not filled.
    for (int n : {0, 1, 2, 5, 11}) touch(crash_filename(".", "app", n).substr(2) + ".log");
    EXPECT_EQ(next(), expected(12));
    EXPECT_EQ(file_names(dir_.path()).size(), 5u);
}

TEST_F(CrashDir, RepeatedAllocationsKeepThreeLowestAndSixNewest) {
    touch_logs(0, 9);
    for (int round = 0; round < 5; ++round) {
        const std::string name = next();
        write_text(name + ".log", "x");
    }
    std::vector<std::string> expected_names;
    // The five rounds remove 3, 4, 5, 6 and 7, each time the fourth lowest number present, and add
    // 10 to 14. The directory therefore stays at ten logs. With two-digit numbers, the order of
    // the names is also the order of the numbers.
    for (int n : {0, 1, 2, 8, 9, 10, 11, 12, 13, 14}) {
        expected_names.push_back(crash_filename(".", "app", n).substr(2) + ".log");
    }
    EXPECT_EQ(file_names(dir_.path()), expected_names);
}

TEST_F(CrashDir, ProgramsSharingTheDirectoryShareNumbersAndRemovals) {
    touch_logs(0, 4, "alpha");
    touch_logs(5, 9, "beta");
    touch("_crash03_beta.log");
    // Number 3 is removed for both stems, whichever program asks.
    EXPECT_EQ(next("beta.log"), expected(10, "beta.log"));
    EXPECT_FALSE(exists(dir_ / "_crash03_alpha.log"));
    EXPECT_FALSE(exists(dir_ / "_crash03_beta.log"));
    // Still 10, because no file was written for the name handed out before.
    EXPECT_EQ(next("alpha.log"), expected(10, "alpha.log"));
}

TEST_F(CrashDir, NamesOutsideThePatternAreInvisible) {
    // None of these may advance the numbering or be deleted. A dump without its log does not count
    // either, so the first number is still 0.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"upper-case stem", "_crash05_MyApp.log"},   {"one-digit number", "_crash5_x.log"},
        {"dot inside the stem", "_crash06_a.b.log"}, {"trailing text", "_crash07_app.log.bak"},
        {"dump without log", "_crash08_app.dmp"},    {"junk", "crash09_app.log"},
        {"no name part", "_crash10_.log"},
    };
    for (const auto& c : cases) touch(c.second);
    EXPECT_EQ(next(), expected(0));
    EXPECT_EQ(file_names(dir_.path()).size(), cases.size());
}

// Saves for stems outside the patterns' alphabet advance the numbering and are cleaned up like
// any other: the directory stays bounded, and the newest crash log is always made.
TEST_F(CrashDir, ClaimsForEveryStemAreNumberedAndCleanedUp) {
    for (const std::string name : {"my_app.log", "MyApp.log", "my.app.log", "server.log"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        std::string path;
        // 300 saves go well past two digits and past the first clean-up. From the eleventh save
        // on, each claim finds ten logs, removes one and makes room for the new one, so ten remain
        // and the last number is 299.
        for (int save = 0; save < 300; ++save) {
            ASSERT_EQ(utils::claim_crash_log(dir.path(), name, path), 0) << path;
            write_text(path, "save " + std::to_string(save));
        }
        const auto names = file_names(dir.path());
        EXPECT_EQ(names.size(), 10u);
        EXPECT_EQ(path, crash_filename(dir.path(), name, 299) + ".log");
        EXPECT_EQ(read_file(path), "save 299");
    }
}

TEST_F(CrashDir, LeadingZerosAndDoubleUnderscore) {
    touch("_crash007_x.log");
    touch("_crash03__y.log");
    // "007" is read as the number 7, so 8 comes next.
    EXPECT_EQ(next(), expected(8));
}

TEST_F(CrashDir, HugeNumbersDoNotStopTheNumbering) {
    touch_logs(0, 2);
    touch("_crash9999999999999999999_app.log");   // 19 digits, beyond 64-bit signed
    touch("_crash1000000000000000000_app.log");   // 19 digits, fits 64 bits, not 32
    touch("_crash99999999999999999999_app.log");  // 20 digits
    // The three huge numbers are left out of the search for the largest, which is therefore 2.
    EXPECT_EQ(next(), expected(3));
    write_text(next() + ".log", "x");
    EXPECT_EQ(next(), expected(4));
}

// Once the largest number is the largest 32-bit one, the numbering goes on after the highest
// number whose successor is free (else from the lowest free one); the clean-up still runs.
TEST_F(CrashDir, UsedUpNumberSpaceGoesOnBelowTheTop) {
    constexpr int64_t top = 2147483647;
    struct Case {
        const char* name;
        std::vector<int64_t> present;
        int32_t expected;
        std::vector<int64_t> removed;
    };
    // In the last case ten logs are present, so number 3 is removed first. The successors of the
    // two top numbers cannot be used, and the highest number with a free successor is 7, which
    // gives 8; the freed 3 is not handed out again. With only the two top numbers present, no
    // successor is free, and the lowest free number, 0, is taken.
    const std::vector<Case> cases = {
        {"one below the top", {top - 1}, static_cast<int32_t>(top), {}},
        {"top taken, nothing below", {top - 1, top}, 0, {}},
        {"after the run of low numbers", {0, 1, top}, 2, {}},
        {"clean-up still applies", {0, 1, 2, 3, 4, 5, 6, 7, top - 1, top}, 8, {3}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (int64_t n : c.present) {
            write_text(crash_filename(dir.path(), "app", static_cast<int32_t>(n)) + ".log", "x");
        }
        EXPECT_EQ(allocate_crash_filename(dir.path(), "app.log"),
                  crash_filename(dir.path(), "app.log", c.expected))
            << c.name;
        for (int64_t n : c.present) {
            const bool removed = std::count(c.removed.begin(), c.removed.end(), n) > 0;
            // Passes when exactly one of the two holds: the file exists, or it was expected to be
            // removed.
            EXPECT_NE(exists(crash_filename(dir.path(), "app", static_cast<int32_t>(n)) + ".log"),
                      removed)
                << c.name << ", number " << n;
        }
    }
}

TEST_F(CrashDir, PlantedHighNumberNeverHandsOutAnExistingName) {
    touch("_crash2147483646_app.log");
    std::set<std::string> names;
    // The first allocation gives 2147483647 and the second starts again at 0. Clean-ups begin once
    // ten logs are present, but they take the fourth lowest number, so the planted file survives,
    // and the twelve names are all different.
    for (int i = 0; i < 12; ++i) {
        const std::string name = next() + ".log";
        EXPECT_FALSE(exists(name)) << "allocation " << i << " gave " << name;
        write_text(name, "crash " + std::to_string(i));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 12u);
    EXPECT_TRUE(exists(dir_ / "_crash2147483646_app.log"));
}

// The directory stands in for the tenth log. Without it there would be nine, and no clean-up would
// run; its contents must go with it.
TEST_F(CrashDir, DirectoryNamedLikeACrashLogCountsAndIsRemovedAsTree) {
    touch_logs(0, 9);
    fs::remove(dir_ / "_crash03_app.log");
    fs::create_directories(dir_ / "_crash03_app.log/inner");
    write_text(dir_ / "_crash03_app.log/inner/file", "x");
    EXPECT_EQ(next(), expected(10));
    EXPECT_FALSE(exists(dir_ / "_crash03_app.log"));
}

// A logger built for the test (no global logger of another test stays behind).
class GlobalLogger : public ::testing::Test {
protected:
    // The global pointer is cleared before the logger is destroyed, so that it never points to a
    // dead object. A test may also call this itself, since a second run finds nothing left to do.
    void TearDown() override {
        utils::set_global_logger(nullptr);
        logger_.reset();
    }
    void make(const std::string& log_filename, const std::string& identity) {
        logger_ = std::make_unique<utils::Logger>(dir_.path(), dir_.path(), log_filename, identity,
                                                  0, "");
        utils::set_global_logger(logger_.get());
    }
    TempDir dir_;
    std::unique_ptr<utils::Logger> logger_;
};

TEST_F(GlobalLogger, NamesFollowLogFileOrIdentity) {
    make("C:\\logs\\server.log", "ignored");
    EXPECT_EQ(utils::logger_crash_filename(), crash_filename(dir_.path(), "server", 0));
    EXPECT_EQ(utils::crash_log_filename(), crash_filename(dir_.path(), "server", 0) + ".log");
    EXPECT_EQ(utils::crash_dump_filename(), crash_filename(dir_.path(), "server", 0) + ".dmp");
    // Unregisters the first logger before make builds another; the assignment in make would
    // otherwise destroy a logger that is still the global one.
    TearDown();
    make("", "relay");
    EXPECT_EQ(utils::crash_log_filename(), crash_filename(dir_.path(), "relay", 0) + ".log");
}

TEST_F(GlobalLogger, DumpNameMatchesLogNameOnlyBeforeTheLogExists) {
    make("", "relay");
    const std::string log = utils::crash_log_filename();
    write_text(log, "x");
    // The log numbered 0 now exists, so a new request moves on to 1. A caller that wants a
    // matching log and dump must get both names before writing either file.
    EXPECT_EQ(utils::crash_dump_filename(), crash_filename(dir_.path(), "relay", 1) + ".dmp");
    EXPECT_EQ(utils::ls_crash_files(dir_.path()).size(), 1u);
}

}  // namespace

namespace {

TEST(LoggerCrashFilename, WithoutGlobalLoggerIsAnAssertionReport) {
    // The death test below means something only if no earlier test left a logger registered.
    ASSERT_EQ(utils::global_logger(), nullptr);
    EXPECT_EXIT(utils::crash_log_filename(), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at src/utils/log/crash_names.cpp" UTILS_TEST_LINE_RE
                ": logger != nullptr");
}

}  // namespace
