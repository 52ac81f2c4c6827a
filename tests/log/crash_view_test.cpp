// What the global logger hands the crash handler: its open file, paths, the stem of crash
// file names, and its backlog, as they change.

#include "utils/log/crash_view_internal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_support.hpp"
#include "utils/backlog.hpp"
#include "utils/crash_files.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"

namespace {

using utils::detail::crash_view;
using utils::testing::TempDir;

TEST(CrashViewTest, GlobalLoggerPublishesItsFileFromOpenToDestruction) {
    TempDir dir;
    auto logger = std::make_unique<utils::Logger>(dir.path(), dir.path() + "/crashes",
                                                  "Server.Main.log", uint64_t{1} << 20, 0, "");
    utils::set_global_logger(logger.get());
    EXPECT_TRUE(crash_view().active);
    EXPECT_EQ(crash_view().log_fd, -1) << "opened only by the first write";
    EXPECT_EQ(std::string(crash_view().log_path), dir.path() + "/Server.Main.log");
    EXPECT_EQ(std::string(crash_view().crash_dir), dir.path() + "/crashes");
    // The stem that crash_filename makes of the name, whatever its rule for such names.
    const std::string named = utils::crash_filename(dir.path() + "/crashes", "Server.Main.log", 0);
    EXPECT_EQ(dir.path() + "/crashes/_crash00_" + crash_view().stem, named);
    EXPECT_EQ(crash_view().backlog, nullptr);

    logger->write("a line\n");
    EXPECT_GE(crash_view().log_fd, 0);
    logger->rotate();
    EXPECT_EQ(crash_view().log_fd, -1) << "the rotation closed the file";

    // A second logger opening its file does not take the view.
    utils::Logger other(dir.path(), dir.path(), "other.log", uint64_t{1} << 20, 0, "");
    other.write("other\n");
    EXPECT_EQ(std::string(crash_view().log_path), dir.path() + "/Server.Main.log");

    utils::set_global_logger(nullptr);
    logger.reset();
    EXPECT_FALSE(crash_view().active);
}

TEST(CrashViewTest, LoggerWithoutFileHandsOverItsBacklog) {
    TempDir dir;
    auto logger = std::make_unique<utils::Logger>("", dir.path(), "", "relay", 0, "");
    utils::set_global_logger(logger.get());
    logger->write("kept in memory\n");
    ASSERT_NE(crash_view().backlog, nullptr);
    EXPECT_EQ(crash_view().backlog->contents(), "kept in memory\n");
    EXPECT_EQ(std::string(crash_view().log_path), "");
    EXPECT_EQ(std::string(crash_view().stem), "relay");
    utils::set_global_logger(nullptr);
    logger.reset();
    EXPECT_EQ(crash_view().backlog, nullptr);
}

TEST(CrashViewTest, CopyRefusesTextThatDoesNotFit) {
    char out[4];
    EXPECT_TRUE(utils::detail::copy_crash_text(out, sizeof out, "abc", 3));
    EXPECT_EQ(std::string(out), "abc");
    EXPECT_FALSE(utils::detail::copy_crash_text(out, sizeof out, "abcd", 4));
    EXPECT_EQ(std::string(out), "");
}

}  // namespace
