/*
 * Tests the search for translation files named qicore-xx.qm, which yields a set of language codes.
 * Each table case builds a small tree in a temporary directory, runs the search once and expects
 * certain codes and an empty stderr. The cases cover the given directory, its i18n subdirectory
 * and Resources/i18n beside it, and en is in every expected set. Off Windows, a further test runs
 * the search in a forked child, where a directory can be unreadable even if the parent is root.
 */
#include "utils/translations.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"

namespace fs = boost::filesystem;

namespace {

using utils::testing::read_file;
using Codes = std::set<std::string>;

class TempTree : public ::testing::Test {
protected:
    void TearDown() override {
        // An ordinary user could not list a directory left at mode 000 in order to remove the
        // tree. Where that directory does not exist, the call just sets ec, which is ignored.
        boost::system::error_code ec;
        fs::permissions(root_ / "app" / "i18n", fs::owner_all, ec);
    }
    // Creates `relative` (and its parents) under the root: a file, a directory or a link.
    void make(const std::string& relative, char kind, const std::string& target = {}) {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        if (kind == 'd') fs::create_directories(path);
        if (kind == 'f') utils::testing::write_text(path.string(), "x");
        // The target is stored as given and resolved from the link's own directory, so data/it.bin
        // in app/qicore-it.qm means app/data/it.bin.
        if (kind == 'l') fs::create_symlink(target, path);
    }
    std::string dir(const std::string& relative) const { return (root_ / relative).string(); }

    // Has to stay before root_, which reads it, since members are initialized in the order of
    // declaration.
    utils::testing::TempDir temp_{"translations"};
    const fs::path root_{temp_.path()};
};

struct Entry {
    const char* path;
    char kind;  // 'f' file, 'd' directory, 'l' symbolic link to `target`
    const char* target;
};

struct DiscoveryCase {
    const char* name;
    std::vector<Entry> entries;
    std::string given;  // relative to the root
    Codes expected;
    const char* windows_skip = nullptr;  // why the case is skipped on Windows, if it is
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class Discovery : public TempTree, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsTheCodes) {
    const DiscoveryCase& c = GetParam();
    if (c.windows_skip != nullptr) UTILS_SKIP_ON_WINDOWS(c.windows_skip);
    // A null target becomes empty text, because a std::string must not be built from a null
    // pointer.
    for (const Entry& entry : c.entries)
        make(entry.path, entry.kind, entry.target ? entry.target : "");
    testing::internal::CaptureStderr();
    const Codes codes = utils::i18n_codes_available(dir(c.given));
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(codes, c.expected);
    EXPECT_EQ(warnings, "");
}

// A name counts only if it is exactly qicore-, two letters and .qm, with the letters' case kept:
// deu, d1 and deXqm are refused, as are extra text at either end and an upper-case QICORE. A link
// to a file counts, but a dangling link or one to a directory does not. The trailing slash in app/
// must not hide the i18n subdirectory.
const DiscoveryCase discovery_cases[] = {
    {"MissingDirectoryGivesOnlyEn", {}, "app", {"en"}},
    {"EmptyDirectoryGivesOnlyEn", {{"app", 'd', nullptr}}, "app", {"en"}},
    {"GivenPathIsAFile", {{"app", 'f', nullptr}}, "app", {"en"}},
    {"TranslationsBesideOtherFiles",
     {{"app/qicore-de.qm", 'f', nullptr},
      {"app/qicore-fr.qm", 'f', nullptr},
      {"app/readme.txt", 'f', nullptr}},
     "app",
     {"de", "en", "fr"}},
    {"EnglishFileAddsNothing", {{"app/qicore-en.qm", 'f', nullptr}}, "app", {"en"}},
    {"CodeInTwoDirectoriesHeldOnce",
     {{"app/qicore-de.qm", 'f', nullptr}, {"app/i18n/qicore-de.qm", 'f', nullptr}},
     "app",
     {"de", "en"}},
    {"SubdirectoryNamedLikeATranslationIsSkipped",
     {{"app/qicore-xx.qm", 'd', nullptr}},
     "app",
     {"en"}},
    {"ThirdDirectoryBesideTheGivenOne",
     {{"app", 'd', nullptr}, {"Resources/i18n/qicore-de.qm", 'f', nullptr}},
     "app",
     {"de", "en"}},
    {"OnlyWholeNamesMatch",
     {{"app/qicore-de.qm.bak", 'f', nullptr},
      {"app/old-qicore-de.qm", 'f', nullptr},
      {"app/qicore-deu.qm", 'f', nullptr},
      {"app/QICORE-de.qm", 'f', nullptr},
      {"app/qicore-d1.qm", 'f', nullptr},
      {"app/qicore-deXqm", 'f', nullptr}},
     "app",
     {"en"}},
    {"LettersKeptAsWritten",
     {{"app/qicore-DE.qm", 'f', nullptr}, {"app/qicore-de.qm", 'f', nullptr}},
     "app",
     {"DE", "de", "en"},
     "Windows file names ignore case: the two files that differ in case are one"},
    {"LinksAreFollowed",
     {{"app/data/it.bin", 'f', nullptr},
      {"app/qicore-it.qm", 'l', "data/it.bin"},
      {"app/qicore-xx.qm", 'l', "missing.bin"},
      {"app/qicore-yy.qm", 'l', "data"}},
     "app",
     {"en", "it"},
     "under Wine the listing sees a symbolic link to a file as a link, not as the file"},
    {"TrailingSeparatorStillFindsSubdirectory",
     {{"app/i18n/qicore-sv.qm", 'f', nullptr}},
     "app/",
     {"en", "sv"}},
};

INSTANTIATE_TEST_SUITE_P(Translations, Discovery, ::testing::ValuesIn(discovery_cases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// Runs the discovery in a child process that cannot read directories with mode 000 (a root
// parent drops to an unprivileged user there). The child's stderr and result go to files.
enum class ChildOutcome { ran, cannot_drop, still_readable };

// The child reports through its exit code: 2 if it could not drop root, 3 if the directory is
// still readable, 1 if a file could not be opened or fully written, and 0 otherwise.
ChildOutcome discover_without_privileges(const std::string& given, const std::string& unreadable,
                                         const std::string& stderr_file,
                                         const std::string& result_file) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Both files are opened before the drop, as the unprivileged user may not be allowed to
        // create them. The descriptors stay usable afterwards.
        const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int out = open(result_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (err < 0 || out < 0) _exit(1);
        // The group has to change first, because after setuid the process no longer has the right
        // to switch groups.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        if (access(unreadable.c_str(), R_OK) == 0) _exit(3);
        dup2(err, STDERR_FILENO);
        std::string joined;
        for (const auto& code : utils::i18n_codes_available(given)) joined += code + " ";
        if (write(out, joined.data(), joined.size()) != static_cast<ssize_t>(joined.size()))
            _exit(1);
        // _exit skips the exit handlers and buffered output inherited from the parent, which would
        // otherwise take effect twice.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal also counts as ran; the caller's check of the result text then
    // decides.
    if (!WIFEXITED(status)) return ChildOutcome::ran;
    if (WEXITSTATUS(status) == 2) return ChildOutcome::cannot_drop;
    if (WEXITSTATUS(status) == 3) return ChildOutcome::still_readable;
    return ChildOutcome::ran;
}

TEST_F(TempTree, UnreadableSecondDirectoryStopsTheSearchWithAWarning) {
    make("app/qicore-de.qm", 'f');
    make("app/i18n/qicore-fr.qm", 'f');
    make("Resources/i18n/qicore-it.qm", 'f');
    // The child may be another user by now and still has to pass through the root to reach app.
    fs::permissions(
        root_, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    // Comes after the make calls, since a file could not be created in i18n once its permissions
    // are gone.
    fs::permissions(root_ / "app" / "i18n", fs::no_perms);
    const fs::path stderr_file = root_ / "stderr.txt";
    const fs::path result_file = root_ / "result.txt";
    const ChildOutcome outcome = discover_without_privileges(
        dir("app"), dir("app/i18n"), stderr_file.string(), result_file.string());
    if (outcome == ChildOutcome::cannot_drop)
        GTEST_SKIP() << "cannot drop root privileges in a child";
    if (outcome == ChildOutcome::still_readable)
        GTEST_SKIP() << "a directory with mode 000 stays readable here";
    // de comes from the first directory. The second cannot be read, so fr is not found, and the
    // search ends before it in the third.
    EXPECT_EQ(read_file(result_file.string()), "de en ");
    const std::string warnings = read_file(stderr_file.string());
    EXPECT_NE(warnings.find("i18n_codes_available error, "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("i18n"), std::string::npos) << warnings;
}
#else
TEST_F(TempTree, UnreadableSecondDirectoryStopsTheSearchWithAWarning) {
    UTILS_SKIP_ON_WINDOWS("needs a forked child without root privileges and mode-000 directories");
}
#endif

}  // namespace
