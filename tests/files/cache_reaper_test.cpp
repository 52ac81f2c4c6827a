/*
 * Checks the reaper that trims a directory to a size limit, by running it on sparse files whose
 * ages are set against one fixed reference time. The fixture makes the files, captures standard
 * error around the call and lists what is left, so a test can compare the names returned, the
 * warnings and the directory itself. A table of cases covers where deletion starts and stops.
 * Separate tests cover equal times, entries that are not regular files, a failed deletion, and a
 * missing directory or an empty directory name.
 */
#include "utils/cache_reaper.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"

namespace fs = boost::filesystem;

namespace {

constexpr uint64_t MiB = 1048576;

struct CacheFile {
    const char* name;
    uint64_t size;
    int age;  // seconds before the test's reference time; larger is older
};

// Sets or clears the immutable flag, which stops even root from deleting the file.
bool set_immutable(const fs::path& path, bool on) {
#ifdef _WIN32
    (void)path;
    (void)on;
    return false;  // no such flag here
#else
    // O_NOFOLLOW keeps the change off the target of a link, and O_NONBLOCK keeps the open from
    // waiting on a FIFO that has no writer. TearDown needs both, as it calls this on whatever
    // entries a test left behind.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Written only if the old flags could be read; otherwise the file's other flags would be
    // overwritten with zeros. Setting the immutable flag needs a privilege, so false is an
    // ordinary result that the caller must handle.
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
#endif
}

class CacheDir : public ::testing::Test {
protected:
    // Runs before temp_ is destroyed, so that no file is still immutable when the directory is
    // removed. The results are ignored, because an entry may never have had the flag.
    void TearDown() override {
        boost::system::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            set_immutable(it->path(), false);
        }
    }
    // A sparse file of `file.size` bytes, last written `file.age` seconds before a fixed time.
    void make(const CacheFile& file) {
        const fs::path path = dir_ / file.name;
        utils::testing::write_text(path.string(), "");
        fs::resize_file(path, file.size);
        // Comes last, because creating and resizing the file both change its write time.
        fs::last_write_time(path, reference_time - file.age);
    }
    std::vector<std::string> remaining() const { return utils::testing::file_names(dir_.string()); }
    // Runs the reaper with stderr captured.
    std::vector<std::string> reap(const std::string& dir, std::string& warnings) {
        testing::internal::CaptureStderr();
        std::vector<std::string> deleted = utils::CacheReaper(dir);
        warnings = testing::internal::GetCapturedStderr();
        return deleted;
    }

    static constexpr std::time_t reference_time = 1700000000;
    // Must stay declared before dir_, which is initialised from its path.
    utils::testing::TempDir temp_{"cache-reaper"};
    const fs::path dir_{temp_.path()};
};

struct ReapCase {
    const char* name;
    std::vector<CacheFile> files;
    // In the order of deletion, because the test compares it with the returned list element by
    // element.
    std::vector<std::string> deleted;
};

// Google Test finds this overload by argument lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const ReapCase& c, std::ostream* os) { *os << c.name; }

class Reap : public CacheDir, public ::testing::WithParamInterface<ReapCase> {};

TEST_P(Reap, DeletesOldestUntilTarget) {
    const ReapCase& c = GetParam();
    std::vector<std::string> expected_left;
    for (const CacheFile& file : c.files) {
        make(file);
        if (std::find(c.deleted.begin(), c.deleted.end(), file.name) == c.deleted.end()) {
            expected_left.push_back(file.name);
        }
    }
    std::sort(expected_left.begin(), expected_left.end());
    std::string warnings;
    EXPECT_EQ(reap(dir_.string(), warnings), c.deleted);
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(remaining(), expected_left);
}

// The totals show both limits. 2048 MiB less one byte is left alone, while exactly 2048 MiB starts
// the deletion. 548 + 1000 + 500 = 2048 MiB loses "old" and stops with 1500 left. 1024 + 600 + 600
// = 2224 MiB is at 1624 after "m-old", still too much, so "a-mid" goes as well. The newest file
// has no protection: 1 + 2048 MiB is still over the target without "old", so "huge" follows.
const ReapCase reap_cases[] = {
    {"OneByteBelowTriggerIsLeftAlone", {{"old", 1024 * MiB, 20}, {"new", 1024 * MiB - 1, 10}}, {}},
    {"ExactlyTriggerIsReduced", {{"old", 1024 * MiB, 20}, {"new", 1024 * MiB, 10}}, {"old"}},
    {"StopsAsSoonAsAtTarget",
     {{"a1024", 1024 * MiB, 40},
      {"b600", 600 * MiB, 30},
      {"c300", 300 * MiB, 20},
      {"d200", 200 * MiB, 10}},
     {"a1024"}},
    {"OldestGoesFirstWhateverTheListing",
     {{"z-new", 1024 * MiB, 10}, {"a-mid", 600 * MiB, 20}, {"m-old", 600 * MiB, 30}},
     {"m-old", "a-mid"}},
    {"TotalExactlyAtTargetStops",
     {{"old", 548 * MiB, 30}, {"mid", 1000 * MiB, 20}, {"new", 500 * MiB, 10}},
     {"old"}},
    {"DeletesEverythingWhenOneFileIsTooBig",
     {{"old", 1 * MiB, 20}, {"huge", 2048 * MiB, 10}},
     {"old", "huge"}},
    {"EmptyDirectory", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(CacheReaper, Reap, ::testing::ValuesIn(reap_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheDir, FilesWithEqualTimesAreAllCandidatesInListingOrder) {
    // Three files of one time: two must go to reach the target, in the order of the listing.
    for (const char* name : {"p", "q", "r"}) make({name, 800 * MiB, 10});
    make({"newest", 100 * MiB, 5});
    std::vector<std::string> listing;
    // The listing is read before the reaper runs, while all three names are still there.
    for (fs::directory_iterator it(dir_), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        if (name != "newest") listing.push_back(name);
    }
    std::string warnings;
    const std::vector<std::string> deleted = reap(dir_.string(), warnings);
    EXPECT_EQ(warnings, "");
    // The total is 3 * 800 + 100 = 2500 MiB. One deletion leaves 1700, above the target, and the
    // second leaves 900.
    EXPECT_EQ(deleted, std::vector<std::string>(listing.begin(), listing.begin() + 2));
    EXPECT_EQ(remaining().size(), 2u);
}

// Odd entries (a sub-directory; links to a directory, to a file elsewhere, to nothing; a
// FIFO) are neither followed nor counted nor deleted, and do not stop the regular files from
// being reaped.
TEST_F(CacheDir, EntriesThatAreNotRegularFilesAreSkippedWithOneWarning) {
    make({"old", 1100 * MiB, 20});
    make({"new", 1000 * MiB, 10});
    std::vector<std::string> odd = {"sub"};
    fs::create_directory(dir_ / "sub");
#ifndef _WIN32
    utils::testing::TempDir outside("cache-outside");
    const fs::path huge = fs::path(outside.path()) / "huge";
    utils::testing::write_text(huge.string(), "");
    fs::resize_file(huge, 4096 * MiB);
    // Older than everything in the directory and 4096 MiB large, so following either link would
    // change the total and make this file the first to go.
    fs::last_write_time(huge, reference_time - 100);
    fs::create_directory_symlink(outside.path(), dir_ / "link-to-dir");
    fs::create_symlink(huge, dir_ / "link-to-file");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    odd.insert(odd.end(), {"dangling", "fifo", "link-to-dir", "link-to-file"});
#endif
    std::string warnings;
    // The regular files add up to 2100 MiB; deleting "old" leaves 1000, so "new" stays.
    EXPECT_EQ(reap(dir_.string(), warnings), std::vector<std::string>{"old"});
    size_t count = 0;
    // Counts the prefix that starts a warning: several odd entries must still share a single one.
    for (size_t at = warnings.find("CacheReaper: "); at != std::string::npos;
         at = warnings.find("CacheReaper: ", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << warnings;
    std::vector<std::string> left = odd;
    left.push_back("new");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(remaining(), left);
#ifndef _WIN32
    EXPECT_EQ(fs::file_size(huge), 4096 * MiB);
#endif
}

TEST_F(CacheDir, FailedDeletionKeepsTheNamesDeletedSoFar) {
    make({"a-old", 500 * MiB, 30});
    make({"b-locked", 500 * MiB, 20});
    make({"c-new", 1100 * MiB, 10});
    if (!set_immutable(dir_ / "b-locked", true))
        GTEST_SKIP() << "cannot make a file immutable here";
    std::string warnings;
    // The total is 2100 MiB, and deleting "a-old" leaves 1600, still above the target. "b-locked"
    // then fails, and the run ends there: going on would have deleted "c-new" too.
    const std::vector<std::string> deleted = reap(dir_.string(), warnings);
    EXPECT_EQ(deleted, std::vector<std::string>{"a-old"});
    EXPECT_NE(warnings.find("CacheReaper: "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("b-locked"), std::string::npos) << warnings;
    EXPECT_EQ(remaining(), (std::vector<std::string>{"b-locked", "c-new"}));
}

TEST_F(CacheDir, MissingDirectoryWarns) {
    std::string warnings;
    EXPECT_TRUE(reap((dir_ / "missing").string(), warnings).empty());
    EXPECT_NE(warnings.find("CacheReaper: "), std::string::npos) << warnings;
}

// Unlike a missing directory, an empty name is not reported at all.
TEST_F(CacheDir, EmptyDirectoryTextDoesNothing) {
    std::string warnings;
    EXPECT_TRUE(reap("", warnings).empty());
    EXPECT_EQ(warnings, "");
}

}  // namespace
