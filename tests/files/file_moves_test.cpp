/*
 * Checks a guard that refuses the removal of protected directories and a function that moves
 * files. The guard tests start with the environment variables it reads cleared, so that a test
 * sets just those it is about, and compare the text of the refusal to tell which rule applied. The
 * move tests first stay inside one temporary directory, where a rename is enough, and then go
 * between two file systems, where the file has to be copied and an existing target is treated
 * differently. Failures are checked both as exceptions and as messages, as the flag given to
 * move_file selects.
 */
#include "utils/file_moves.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include "support/fifo_rescue.hpp"
#endif
#include "support/test_support.hpp"

namespace fs = boost::filesystem;
using utils::check_removal_allowed;
using utils::move_file;
using utils::testing::TempDir;

namespace {

// The refusals are told apart by these exact texts, so a change of wording in the guard has to be
// made here too.
const char* const root_text = "SystemDrive root is a prohibited location for safety reasons";
const char* const cwd_text =
    "Current working folder root is a prohibited location for safety reasons";
const char* const system_text = "system paths are prohibited locations for safety reasons";

// Sets or clears the guard's variables for one test and restores them afterwards.
class GuardEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : names_) {
            const char* value = std::getenv(name);
            // Whether the variable was set is kept beside its text, because an unset variable and
            // an empty one are restored differently. The text is copied before unsetenv, which may
            // invalidate the pointer from getenv.
            saved_.emplace_back(value != nullptr, value != nullptr ? value : "");
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i].first) {
                setenv(names_[i], saved_[i].second.c_str(), 1);
            } else {
                unsetenv(names_[i]);
            }
        }
    }

    // The text of the refusal, or "" when removal is allowed.
    static std::string verdict(const std::string& path, const char* working_root = "") {
        // Just std::logic_error counts as a refusal. A file system error is a runtime_error,
        // passes through and fails the test instead of looking like a verdict.
        try {
            check_removal_allowed(path, working_root);
            return "";
        } catch (const std::logic_error& e) {
            return e.what();
        }
    }

    const std::vector<const char*> names_ = {"SystemDrive", "SystemRoot", "ProgramFiles",
                                             "ProgramFiles(x86)", "ProgramW6432"};
    // Runs parallel to names_: entry i holds whether names_[i] was set and its former value.
    std::vector<std::pair<bool, std::string>> saved_;
    TempDir dir_;
};

struct GuardCase {
    const char* name;
    std::string path;
    std::string expected;
};

TEST_F(GuardEnvironment, RootAndSystemDirectoriesInEveryNotation) {
    // Built at run time because the last two rows need the path of the temporary directory. An
    // empty expected text means that removal is allowed.
    const std::vector<GuardCase> cases = {
#ifdef _WIN32
        // Without SystemDrive the drive root is C:\; the system directories come from the
        // variables only.
        {"drive root", "C:\\", root_text},
        {"forward slash", "C:/", root_text},
        {"other case", "c:\\", root_text},
        {"dot element", "C:\\.\\", root_text},
        {"parent of windows", "C:\\windows\\..", root_text},
        {"missing path under the drive root is allowed", "C:\\no-such-dir-for-guard-test", ""},
#else
        {"root", "/", root_text},
        {"double slash", "//", root_text},
        {"dot element", "/./", root_text},
        {"parent of tmp", "/tmp/..", root_text},
        {"missing path under root is allowed", "/no-such-dir-for-guard-test", ""},
        {"etc", "/etc", system_text},
        {"file under usr", "/usr/share/no-such-file", system_text},
        {"proc", "/proc/self", system_text},
#endif
        {"temporary directory", dir_.path(), ""},
        {"missing file in temporary directory", dir_ / "gone/deeper", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.path), c.expected) << c.name;
}

TEST_F(GuardEnvironment, SystemDriveVariableNamesTheRoot) {
    // The temporary directory plays the drive root. The guard must then refuse it with the root's
    // text, although the same path is allowed while the variable is unset.
    setenv("SystemDrive", dir_.path().c_str(), 1);
    EXPECT_EQ(verdict(dir_.path()), root_text);
    EXPECT_EQ(verdict(dir_.path() + "/"), root_text);
    // "sub" does not exist here, so the ".." has to be resolved for a path with a missing element.
    EXPECT_EQ(verdict(dir_.path() + "/sub/.."), root_text);
    EXPECT_EQ(verdict(dir_ / "sub"), "");
#ifndef _WIN32
    EXPECT_EQ(verdict("/"), root_text) << "with SystemDrive set, / is still a root";
#endif
}

#ifndef _WIN32
// The root is "/" whatever SystemDrive says; the directories directly under it are refused
// themselves, what lies below them is not.
TEST_F(GuardEnvironment, RootAndTopLevelDirectoriesWhateverSystemDriveSays) {
    struct Drive {
        const char* name;
        const char* value;  // null: unset
    };
    // The row for /home asks the machine first: where it is no directory, the guard is expected to
    // allow it like other missing paths.
    const std::vector<GuardCase> cases = {
        {"root", "/", root_text},
        {"double slash", "//", root_text},
        {"dot element", "/./", root_text},
        {"parent of tmp", "/tmp/..", root_text},
        {"var", "/var", system_text},
        {"tmp", "/tmp", system_text},
        {"tmp with a slash", "/tmp/", system_text},
        {"home", "/home", fs::is_directory("/home") ? system_text : ""},
        {"below var", "/var/cache/app", ""},
        {"below tmp", dir_.path(), ""},
    };
    // Three settings times ten rows give 30 checks. Neither an empty value nor "C:" may take the
    // place of "/" as the root.
    for (const Drive drive : {Drive{"unset", nullptr}, Drive{"empty", ""}, Drive{"C:", "C:"}}) {
        if (drive.value == nullptr) {
            // setenv needs a string, so the null value takes its own branch.
            unsetenv("SystemDrive");
        } else {
            setenv("SystemDrive", drive.value, 1);
        }
        for (const auto& c : cases) {
            EXPECT_EQ(verdict(c.path), c.expected) << c.name << ", SystemDrive " << drive.name;
        }
    }
}
#endif

TEST_F(GuardEnvironment, WorkingFolderRootResolvedLikeThePath) {
    fs::create_directories(dir_ / "work");
    const std::string root = dir_ / "work";
    EXPECT_EQ(verdict(root, root.c_str()), cwd_text);
    // Both arguments are normalized before they are compared: "work/./" and "work/x/.." both come
    // down to "work".
    EXPECT_EQ(verdict(dir_ / "work/./", (dir_ / "work/x/..").c_str()), cwd_text);
    EXPECT_EQ(verdict(dir_ / "work/inner", root.c_str()), "");

    // A relative path is made absolute against the working directory first.
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process and is put back below. The EXPECT checks
    // in between do not return early, so a failed comparison still reaches that line.
    fs::current_path(dir_.path());
    EXPECT_EQ(verdict("work", root.c_str()), cwd_text);
    EXPECT_EQ(verdict(".", dir_.path().c_str()), cwd_text);
    fs::current_path(previous);
}

TEST_F(GuardEnvironment, SystemRootIsATextPrefixAndCaseSensitive) {
    fs::create_directories(dir_ / "Windows/Temp");
    fs::create_directories(dir_ / "WINDOWS");
    // The guard compares text without asking for a separator after the prefix. With the root at
    // ".../Windows", the sibling ".../Windows-old/x" begins with the same characters and is
    // refused as well.
    setenv("SystemRoot", (dir_ / "Windows").c_str(), 1);
    const std::vector<GuardCase> cases = {
        {"the system root itself", dir_ / "Windows", system_text},
        {"below it", dir_ / "Windows/Temp/x", system_text},
        {"sibling sharing the prefix", dir_ / "Windows-old/x", system_text},
#ifdef _WIN32
        // File names ignore case here: "WINDOWS" is the same directory.
        {"other case is the same directory", dir_ / "WINDOWS", system_text},
#else
        {"other case is another directory", dir_ / "WINDOWS", ""},
#endif
        {"unrelated", dir_ / "Users/x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.path), c.expected) << c.name;
}

TEST_F(GuardEnvironment, SymbolicLinkIntoSystemDirectoryIsResolved) {
    UTILS_SKIP_ON_WINDOWS("a directory symbolic link into /etc, which the POSIX guard protects");
    fs::create_directory_symlink("/etc", dir_ / "Link");
    // The link's own path lies in the temporary directory, which is allowed, so the refusal can
    // come just from its resolved target.
    EXPECT_EQ(verdict(dir_ / "Link"), system_text);
}

TEST_F(GuardEnvironment, SystemVariableNamingMissingDirectoryRaisesFileSystemError) {
    // The path asked about is harmless. The guard still throws, because it has to resolve the
    // directory that the variable names, and verdict() would not catch that exception type.
    setenv("ProgramFiles", (dir_ / "missing").c_str(), 1);
    EXPECT_THROW(check_removal_allowed(dir_ / "x", ""), fs::filesystem_error);
}

class MoveFile : public ::testing::Test {
protected:
    TempDir dir_;
};

TEST_F(MoveFile, RenameReplacesExistingTarget) {
    utils::testing::write_text(dir_ / "a", "new");
    utils::testing::write_text(dir_ / "b", "old");
    // The last argument, true, asks for an exception when the move fails.
    move_file(dir_ / "a", dir_ / "b", true);
    EXPECT_FALSE(utils::testing::exists(dir_ / "a"));
    EXPECT_EQ(utils::testing::read_file(dir_ / "b"), "new");
}

TEST_F(MoveFile, FailedRenameRaisesOrReportsByTheFlag) {
    const std::string source = dir_ / "missing";
    const std::string target = dir_ / "target";
    // A missing source is a simple way to make the rename fail, and the same pair of paths is used
    // for both settings of the flag.
    EXPECT_THROW(move_file(source, target, true), std::runtime_error);

    std::vector<std::string> messages;
    move_file(source, target, false, &messages);
    ASSERT_EQ(messages.size(), 1u);
    // Compared letter by letter as move_file writes it, "filed" included. The reason after the
    // colon comes from the system and is left open.
    const std::string prefix = "filed to rename file from " + source + " to " + target + ": ";
    EXPECT_EQ(messages[0].compare(0, prefix.size(), prefix), 0) << messages[0];
    EXPECT_EQ(messages[0].back(), '\n');
}

TEST_F(MoveFile, WithoutListOneWarningLinePerFailure) {
    ::testing::internal::CaptureStderr();
    // Without an exception and without a list for messages, the failure goes to stderr, as one
    // line.
    move_file(dir_ / "missing", dir_ / "target", false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("filed to rename file from "), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

class CrossDeviceMove : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests of this fixture need two file systems, because a rename within one would not
        // reach the copying path. A skip here also keeps the test bodies from using the null shm_.
        if (!fs::is_directory("/dev/shm") ||
            utils::testing::same_device("/dev/shm", fs::temp_directory_path().string())) {
            GTEST_SKIP() << "/dev/shm and the temporary directory are one file system";
        }
        shm_ = std::make_unique<TempDir>("utils-test", "/dev/shm");
    }
    TempDir dir_;
    // A pointer, so that the directory is made after SetUp has found /dev/shm usable and not
    // during construction.
    std::unique_ptr<TempDir> shm_;
};

TEST_F(CrossDeviceMove, CopiesAndRemovesTheSource) {
    utils::testing::write_text(*shm_ / "a", "content");
    // A rename cannot cross file systems, so the content is copied and the source removed
    // afterwards.
    move_file(*shm_ / "a", dir_ / "a", true);
    EXPECT_FALSE(utils::testing::exists(*shm_ / "a"));
    EXPECT_EQ(utils::testing::read_file(dir_ / "a"), "content");
}

TEST_F(CrossDeviceMove, ExistingTargetFailsAndKeepsBothFiles) {
    utils::testing::write_text(*shm_ / "a", "new");
    utils::testing::write_text(dir_ / "a", "old");
    // Unlike the rename within one file system, which replaces the target, the copy refuses an
    // existing one. Both files must keep their content.
    EXPECT_THROW(move_file(*shm_ / "a", dir_ / "a", true), std::runtime_error);

    std::vector<std::string> messages;
    move_file(*shm_ / "a", dir_ / "a", false, &messages);
    ASSERT_EQ(messages.size(), 1u);
    const std::string prefix = "failed to move file from " + (*shm_ / "a") + " to " + (dir_ / "a");
    EXPECT_EQ(messages[0].compare(0, prefix.size(), prefix), 0) << messages[0];
    EXPECT_EQ(utils::testing::read_file(*shm_ / "a"), "new");
    EXPECT_EQ(utils::testing::read_file(dir_ / "a"), "old");
}

#ifndef _WIN32  // a FIFO
TEST_F(CrossDeviceMove, FifoSourceFailsInsteadOfBlocking) {
    const std::string fifo = *shm_ / "a";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> messages;
    // Opening a FIFO for reading waits until a writer opens it, so a plain copy would hang here.
    // The move runs under a helper that reports whether it came back.
    EXPECT_TRUE(utils::testing::returns_without_blocking(
        fifo, [&] { move_file(fifo, dir_ / "a", false, &messages); }));
    ASSERT_EQ(messages.size(), 1u);
    // 22 is the length of the compared text. It begins with "failed to move", the message of the
    // copying path, not with that of a failed rename.
    EXPECT_EQ(messages[0].compare(0, 22, "failed to move file fr"), 0) << messages[0];
    EXPECT_TRUE(utils::testing::exists(fifo));
    EXPECT_FALSE(utils::testing::exists(dir_ / "a"));
}
#endif

}  // namespace
