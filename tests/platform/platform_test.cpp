// The parts of the platform layer that both implementations share, seen through its interface.

#include "utils/platform/platform.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"

namespace {

namespace fs = boost::filesystem;
namespace platform = utils::platform;

class PlatformFiles : public ::testing::Test {
protected:
    utils::testing::TempDir dir_{"platform"};
};

TEST_F(PlatformFiles, StatusTellsKindSizeAndLastWrite) {
    const std::string file = dir_ / "file.txt";
    utils::testing::write_text(file, "12345");
    const std::time_t written = 1700000000;
    fs::last_write_time(file, written);
    platform::FileStatus status;
    ASSERT_TRUE(platform::file_status(file, status));
    EXPECT_TRUE(status.regular);
    EXPECT_FALSE(status.directory);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.last_write, written);

    platform::FileStatus dir_status;
    ASSERT_TRUE(platform::file_status(dir_.path(), dir_status));
    EXPECT_FALSE(dir_status.regular);
    EXPECT_TRUE(dir_status.directory);
}

TEST_F(PlatformFiles, StatusOfAMissingPathFailsWithItsErrorNumber) {
    platform::FileStatus status;
    errno = 0;
    EXPECT_FALSE(platform::file_status(dir_ / "missing", status));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformFiles, SizesAndPositionsPast4GiBAreWhole) {
    // Sparse: costs no disk space. Past 4 GiB, so that neither a 32-bit long nor a 32-bit
    // off_t could hold the numbers.
    const std::string name = dir_ / "sparse.bin";
    utils::testing::write_text(name, "");
    const uint64_t size = (uint64_t{5} << 30) + 3;
    fs::resize_file(name, size);

    platform::FileStatus status;
    ASSERT_TRUE(platform::file_status(name, status));
    EXPECT_EQ(status.size, size);

    std::FILE* file = std::fopen(name.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::seek_stream(file, 0, SEEK_END));
    EXPECT_EQ(platform::stream_position(file), static_cast<int64_t>(size));
    EXPECT_TRUE(platform::seek_stream(file, -3, SEEK_CUR));
    EXPECT_EQ(platform::stream_position(file), static_cast<int64_t>(size - 3));
    EXPECT_EQ(std::fgetc(file), 0);
    EXPECT_EQ(platform::stream_position(file), static_cast<int64_t>(size - 2));
    EXPECT_TRUE(platform::seek_stream(file, int64_t{4} << 30, SEEK_SET));
    EXPECT_EQ(platform::stream_position(file), int64_t{4} << 30);
    std::fclose(file);
}

}  // namespace
