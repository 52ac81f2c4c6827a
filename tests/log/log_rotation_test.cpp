#include <cstdlib>
#include <ctime>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include "support/fifo_rescue.hpp"
#endif
#include "support/log_test_support.hpp"
#include "utils/logger.hpp"

namespace fs = boost::filesystem;
using utils::Logger;
using namespace utils::testing;

namespace {

class Rotation : public LogDirs {
protected:
    std::unique_ptr<Logger> make(int keep_count, uint64_t max_size = 1 << 20,
                                 const std::string& tag = "") {
        return make_logger(max_size, keep_count, tag);
    }
    std::string olds() const { return dir_ / "server.log_olds"; }
    void archive(const std::string& stamp, const std::string& text = "old") {
        fs::create_directories(olds());
        write_text(olds() + "/" + stamp + "_server.log", text);
    }
};

TEST_F(Rotation, KeepCountZeroLeavesOneOlderFileWithThePreviousLog) {
    auto logger = make(0);
    for (int i = 1; i <= 3; ++i) {
        logger->write(("file " + std::to_string(i) + "\n").c_str());
        logger->rotate();
        EXPECT_EQ(read_file(dir_ / "server.older.log"), "\nfile " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(file_names(dir_.path()), std::vector<std::string>{"server.older.log"});
}

TEST_F(Rotation, ArchiveKeepsTheNewestFilesUnderTimeStampedNames) {
    auto logger = make(3, 1 << 20, "tag-");
    for (int i = 1; i <= 5; ++i) {
        logger->write(("file " + std::to_string(i) + "\n").c_str());
        logger->rotate();
    }
    const auto names = file_names(olds());
    ASSERT_EQ(names.size(), 3u);
    const boost::regex pattern("[0-9]{14}_tag-server\\.log");
    for (const auto& name : names) EXPECT_TRUE(boost::regex_match(name, pattern)) << name;

    const auto archives = logger->archives();
    ASSERT_EQ(archives.size(), 3u);
    std::vector<std::string> contents;
    for (const auto& entry : archives) {
        EXPECT_EQ(entry.first,
                  std::stoll(fs::path(entry.second).filename().string().substr(0, 14)));
        contents.push_back(read_file(entry.second));
    }
    EXPECT_EQ(contents,
              (std::vector<std::string>{"tag-\nfile 3\n", "tag-\nfile 4\n", "tag-\nfile 5\n"}));
}

TEST_F(Rotation, RotationsWithinOneSecondKeepEveryFileInOrder) {
    auto logger = make(50);
    for (int i = 0; i < 20; ++i) {
        logger->write(("n" + std::to_string(i) + "\n").c_str());
        logger->rotate();
    }
    const auto archives = logger->archives();
    ASSERT_EQ(archives.size(), 20u);
    EXPECT_EQ(file_names(olds()).size(), 20u);
    int i = 0;
    int64_t previous = 0;
    for (const auto& entry : archives) {
        EXPECT_GT(entry.first, previous);
        previous = entry.first;
        EXPECT_EQ(read_file(entry.second), "\nn" + std::to_string(i++) + "\n");
    }
}

TEST_F(Rotation, RotateWithoutOpenFileDoesNothing) {
    auto logger = make(0);
    logger->rotate();
    EXPECT_TRUE(file_names(dir_.path()).empty());
}

TEST_F(Rotation, FailedSizeRotationIsReportedOnceAndTheFileGoesOn) {
    auto logger = make(0, 10);
    // A non-empty directory under the older file's name can be neither removed nor replaced.
    fs::create_directories(dir_ / "server.older.log/inner");
    ::testing::internal::CaptureStderr();
    logger->write("first line\n");
    logger->write("second line\n");
    logger->write("third line\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.find("Failed to remove file " + (dir_ / "server.older.log") + ": "), 0u) << err;
    EXPECT_NE(err.find("\nFailed to rotate log: "), std::string::npos) << err;
    EXPECT_TRUE(utils::detail::rotation_failed());
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(read_file(log()), "\nfirst line\n\nsecond line\nthird line\n");

    // An explicit rotation is still tried, and succeeds once the way is clear.
    fs::remove_all(dir_ / "server.older.log");
    logger->rotate();
    EXPECT_EQ(read_file(dir_ / "server.older.log"), "\nfirst line\n\nsecond line\nthird line\n");
    EXPECT_TRUE(utils::detail::rotation_failed()) << "only size rotations change the flag";
}

TEST_F(Rotation, ArchiveDirectoryThatCannotBeMadeReachesTheCallerAndKeepsTheLog) {
    auto logger = make(2, 10);
    write_text(olds(), "a file where the directory belongs");
    logger->write("kept 1\n");
    EXPECT_THROW(logger->write("kept 2\n"), fs::filesystem_error);
    EXPECT_TRUE(lock_is_free());
    fs::remove(olds());
    logger->write("kept 3\n");  // past the limit again: now rotated into the archive
    const auto archives = logger->archives();
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(read_file(archives.begin()->second), "\nkept 1\nkept 2\n\nkept 3\n");
}

TEST_F(Rotation, ReconfigureSameDirectoryCutsTheArchiveAtOnce) {
    auto logger = make(5);
    for (int i = 0; i < 5; ++i) {
        logger->write("x\n");
        logger->rotate();
    }
    const auto before = logger->archives();
    logger->reconfigure(dir_.path(), 1 << 20, 2);
    const auto after = logger->archives();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.begin()->second, std::next(before.begin(), 3)->second);
    EXPECT_EQ(file_names(olds()).size(), 2u);
}

TEST_F(Rotation, ReconfigureToNewDirectoryMovesAndAppends) {
    TempDir other;
    auto logger = make(0, 1 << 20, "t");
    logger->write("old content\n");
    logger->reconfigure(other.path(), 1 << 20, 0);
    EXPECT_FALSE(exists(log()));
    EXPECT_EQ(logger->log_dir(), other.path());
    logger->write("new line\n");
    EXPECT_EQ(read_file(other / "server.log"), "t\nold content\nt\nnew line\n");
}

TEST_F(Rotation, ReconfigureRotatesAwayALogAlreadyInTheNewDirectory) {
    TempDir other;
    write_text(other / "server.log", "stranger\n");
    auto logger = make(0);
    logger->write("mine\n");
    logger->reconfigure(other.path(), 1 << 20, 0);
    EXPECT_EQ(read_file(other / "server.older.log"), "stranger\n");
    EXPECT_EQ(read_file(other / "server.log"), "\nmine\n\n");
}

TEST_F(Rotation, ReconfigureToMissingDirectoryReportsAndResumesThere) {
    auto logger = make(0);
    logger->write("before\n");
    const std::string target = dir_ / "later";
    ::testing::internal::CaptureStderr();
    logger->reconfigure(target, 1 << 20, 0);
    logger->write("lost\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("Failed to relocate log file from '" + dir_.path() + "'' to '" + target + "': "),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("cannot open '" + target + "/server.log'\n"), std::string::npos) << err;
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(read_file(log()), "\nbefore\n") << "the old log stays where it was";
    fs::create_directory(target);
    logger->write("after\n");
    EXPECT_EQ(read_file(target + "/server.log"), "\nafter\n");
}

TEST_F(Rotation, ConstructionReadsTheArchiveDirectory) {
    const std::vector<std::string> stamps = {"20240101000000", "20240102000000", "20240103000000",
                                             "20240104000000"};
    for (const auto& stamp : stamps) archive(stamp);
    write_text(olds() + "/notes.txt", "not an archive");
    {
        auto logger = make(2);
        const auto archives = logger->archives();
        ASSERT_EQ(archives.size(), 2u);
        EXPECT_EQ(archives.begin()->first, 20240103000000);
        EXPECT_EQ(file_names(olds()),
                  (std::vector<std::string>{"20240103000000_server.log",
                                            "20240104000000_server.log", "notes.txt"}));
    }
    auto logger = make(0);
    EXPECT_TRUE(logger->archives().empty());
    EXPECT_EQ(file_names(olds()), std::vector<std::string>{"notes.txt"});
}

TEST_F(Rotation, CopyLogsCopiesCurrentBackupAndArchives) {
    auto logger = make(3);
    logger->write("first\n");
    logger->rotate();
    logger->write("current\n");
    write_text(crash_ / "server.bkp.log", "previous run\n");
    TempDir dest;
    const auto copied = logger->copy_logs(dest.path());
    EXPECT_EQ(copied.size(), 3u);
    EXPECT_EQ(read_file(dest / "server.log"), "\ncurrent\n");
    EXPECT_EQ(read_file(dest / "server.bkp.log"), "previous run\n");
    const std::string archived = fs::path(logger->archives().begin()->second).filename().string();
    EXPECT_EQ(read_file(dest / archived), "\nfirst\n");
}

TEST_F(Rotation, CopyLogsLeavesOutAMissingBackupWithOneMessage) {
    auto logger = make(0);
    logger->write("current\n");
    TempDir dest;
    ::testing::internal::CaptureStderr();
    const auto copied = logger->copy_logs(dest.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(copied, std::vector<std::string>{dest / "server.log"});
    EXPECT_EQ(err.find("error copying log file " + (crash_ / "server.bkp.log") + ", message:\n"),
              0u)
        << err;
    EXPECT_EQ(err.back(), '\n');
}

#ifndef _WIN32  // symbolic links, FIFOs
// In a directory someone else can write, a link at the archive directory's name would send
// the archives elsewhere and let the keep-count cut delete files there.
TEST_F(Rotation, ArchiveDirectoryThatIsALinkIsNeitherFilledNorCut) {
    TempDir elsewhere;
    const std::vector<std::string> theirs = {"20240101000000_server.log",
                                             "20240102000000_server.log"};
    for (const std::string& name : theirs) write_text(elsewhere / name, "not ours");
    fs::create_directory_symlink(elsewhere.path(), olds());
    auto logger = make(1);
    EXPECT_TRUE(logger->archives().empty());
    logger->write("current\n");
    ::testing::internal::CaptureStderr();
    try {
        logger->rotate();
    } catch (const std::exception&) {
        // Refused; whether it is reported or raised is not the point here.
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(file_names(elsewhere.path()), theirs);
    EXPECT_EQ(read_file(elsewhere / theirs[0]), "not ours");
    EXPECT_TRUE(fs::is_symlink(olds()));
    EXPECT_EQ(read_file(log()), "\ncurrent\n");
}

struct CopyPlantCase {
    const char* name;
    bool at_destination;  // else at the ".bkp" source
    // Plants something at `path`, given a file `victim` on the same file system.
    void (*plant)(const std::string& path, const std::string& victim);
};

void PrintTo(const CopyPlantCase& c, std::ostream* os) { *os << c.name; }

class CopyLogsPlanted : public Rotation, public ::testing::WithParamInterface<CopyPlantCase> {};

// What stands at a destination name or at the ".bkp" source is neither written through, nor
// read through, nor waited on: that one copy fails with its message, the others are made.
TEST_P(CopyLogsPlanted, IsRefusedAndTheOtherFilesAreCopied) {
    const CopyPlantCase& c = GetParam();
    TempDir dest;
    auto logger = make(0);
    logger->write("current\n");
    const std::string backup = crash_ / "server.bkp.log";
    const std::string victim = c.at_destination ? dest / "victim.txt" : crash_ / "secret.txt";
    write_text(victim, "victim content\n");
    std::string planted;
    std::string refused_source;
    std::string kept_destination;
    if (c.at_destination) {
        write_text(backup, "previous run\n");
        planted = dest / "server.log";
        refused_source = log();
        kept_destination = dest / "server.bkp.log";
    } else {
        planted = backup;
        refused_source = backup;
        kept_destination = dest / "server.log";
    }
    c.plant(planted, victim);
    std::vector<std::string> copied;
    ::testing::internal::CaptureStderr();
    const bool returned =
        returns_without_blocking(planted, [&] { copied = logger->copy_logs(dest.path()); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(returned) << "copy_logs blocked on a FIFO";
    EXPECT_EQ(copied, std::vector<std::string>{kept_destination});
    EXPECT_EQ(err.find("error copying log file " + refused_source + ", message:\n"), 0u) << err;
    EXPECT_EQ(read_file(victim), "victim content\n");
    if (!c.at_destination) {
        EXPECT_FALSE(exists(dest / "server.bkp.log"));
    }
}

void plant_symlink(const std::string& path, const std::string& victim) {
    fs::create_symlink(victim, path);
}
void plant_hard_link(const std::string& path, const std::string& victim) {
    fs::create_hard_link(victim, path);
}
void plant_fifo(const std::string& path, const std::string&) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, CopyLogsPlanted,
    ::testing::Values(CopyPlantCase{"SymbolicLinkAtDestination", true, plant_symlink},
                      CopyPlantCase{"HardLinkAtDestination", true, plant_hard_link},
                      CopyPlantCase{"FifoAtDestination", true, plant_fifo},
                      CopyPlantCase{"SymbolicLinkAsBackup", false, plant_symlink},
                      CopyPlantCase{"HardLinkAsBackup", false, plant_hard_link},
                      CopyPlantCase{"FifoAsBackup", false, plant_fifo}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
