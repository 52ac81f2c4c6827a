/*
 * Checks how the program finds its own file and directory, how a file is searched for in a fixed
 * list of places around that directory, and how a build tag is read from the end of a file name.
 * The search functions in detail take the module directory as an argument, so the tests can point
 * them at a temporary tree. The public find_file uses the real one. Because one place is relative
 * to the working directory, the fixture moves that too and puts it back afterwards.
 */
#include "utils/file_finder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"
#include "utils/file_io.hpp"
#include "utils/files/file_finder_internal.hpp"

namespace fs = boost::filesystem;

namespace {

// First in the file so that it is the first use in this process.
TEST(OwnModule, ConcurrentFirstUseAgrees) {
    // Each thread writes only its own element, and the vector is read after the joins, so the test
    // itself has no data race.
    std::vector<const std::string*> dirs(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < dirs.size(); ++i)
        threads.emplace_back([&dirs, i] { dirs[i] = &utils::own_module_dir(); });
    for (auto& thread : threads) thread.join();
    // Compares addresses, not texts: every caller must get the same string object.
    for (const std::string* dir : dirs) EXPECT_EQ(dir, dirs[0]);
}

TEST(OwnModule, IsThisAbsoluteProgramAndItsDirectory) {
    const std::string& file = utils::own_module_file();
    ASSERT_FALSE(file.empty());
#ifdef _WIN32
    const std::string program = "file_finder_test.exe";
    const std::string separator = "\\";
    EXPECT_TRUE(utils::is_absolute_path(file)) << file;
#else
    // Must equal the name of the built test program, so renaming that program means changing it
    // here.
    const std::string program = "file_finder_test";
    const std::string separator = "/";
    EXPECT_EQ(file.front(), '/');
#endif
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::path(file).filename().string(), program);
    EXPECT_EQ(utils::own_module_dir() + separator + program, file);
    // This program's name carries no build tag.
    EXPECT_EQ(utils::module_build_tag(), "");
    // The name is the tag followed by the extension, so an empty tag leaves the extension alone.
    EXPECT_EQ(utils::module_build_dll_name(), ".dll");
    EXPECT_EQ(utils::module_build_exe_name(), ".exe");
}

// A tree laid out around a module directory root/app/bin, with the working directory moved to
// an empty root/cwd for the test's duration.
class AroundModule : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "app" / "bin");
        fs::create_directories(root_ / "cwd");
        saved_cwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
    }
    // The working directory belongs to the whole process, so it must be restored for later tests,
    // and before temp_ removes the directory it points into.
    void TearDown() override { fs::current_path(saved_cwd_); }
    void make(const fs::path& path) { utils::testing::write_text_making_dirs(path.string(), "x"); }
    std::string module_dir() const { return (root_ / "app" / "bin").string(); }

    utils::testing::TempDir temp_{"file-finder"};
    const fs::path root_{temp_.path()};
    fs::path saved_cwd_;
};

// The expected search order, written out by hand so that a change of order or place in the code
// shows up. The paths keep their ".." parts, because the search returns them as tried, not
// normalised.
std::vector<std::string> expected_candidates(const std::string& md, const std::string& n) {
    return {"./" + n,
            md + "/" + n,
            md + "/vc120/" + n,
            md + "/vc120x64/" + n,
            md + "/../" + n,
            md + "/../zolta/" + n,
            md + "/../zoltautils/" + n,
            md + "/../zoltagrabbers/" + n,
            md + "/../zoltautils/lib/" + n,
            md + "/../../zolta/" + n,
            md + "/../../zoltagrabbers/" + n,
            md + "/../../zoltautils/" + n,
            md + "/../Resources/" + n};
}

TEST_F(AroundModule, CandidatesInOrder) {
    EXPECT_EQ(utils::detail::find_file_candidates(module_dir(), "data.xml"),
              expected_candidates(module_dir(), "data.xml"));
}

TEST_F(AroundModule, EachPlaceWinsOverAllLaterOnes) {
    const std::vector<std::string> candidates = expected_candidates(module_dir(), "data.xml");
    // Fill the places from the last to the first: each time the newly filled one is found.
    for (size_t k = candidates.size(); k-- > 0;) {
        SCOPED_TRACE(candidates[k]);
        // The first candidate is relative, so its file is made through the absolute path of the
        // working directory. As the loop goes backwards, all later places are already filled when
        // place k is checked, which shows that k comes before them.
        make(k == 0 ? root_ / "cwd" / "data.xml" : fs::path(candidates[k]));
        EXPECT_EQ(utils::detail::find_file_in(module_dir(), "data.xml", true), candidates[k]);
    }
}

TEST_F(AroundModule, ResourcesBesideTheModuleDirectory) {
    make(root_ / "app" / "Resources" / "data.xml");
    EXPECT_EQ(utils::detail::find_file_in(module_dir(), "data.xml", false),
              module_dir() + "/../Resources/data.xml");
}

TEST_F(AroundModule, NameWithDirectoriesAndDirectoriesCount) {
    make(root_ / "app" / "zolta" / "sub" / "data.xml");
    fs::create_directories(root_ / "app" / "bin" / "plugins");
    EXPECT_EQ(utils::detail::find_file_in(module_dir(), "sub/data.xml", false),
              module_dir() + "/../zolta/sub/data.xml");
    // A directory satisfies the search just as a file does.
    EXPECT_EQ(utils::detail::find_file_in(module_dir(), "plugins", false),
              module_dir() + "/plugins");
}

// The last argument chooses how a failure is told: false returns an empty string, true throws an
// error that lists each place tried, one to a line and in search order.
TEST_F(AroundModule, NothingFound) {
    EXPECT_EQ(utils::detail::find_file_in(module_dir(), "data.xml", false), "");
    std::string expected = "cannot find file data.xml, tried:\n";
    for (const std::string& candidate : expected_candidates(module_dir(), "data.xml"))
        expected += candidate + "\n";
    EXPECT_EQ(utils::testing::error_of(
                  [&] { utils::detail::find_file_in(module_dir(), "data.xml", true); }),
              expected);
}

TEST_F(AroundModule, FindFileLooksInTheWorkingDirectoryFirst) {
    make(root_ / "cwd" / "only-here.txt");
    EXPECT_EQ(utils::find_file("only-here.txt", true), "./only-here.txt");
    EXPECT_EQ(utils::find_file("nowhere-such-file.txt", false), "");
}

TEST(FileExists, FilesAndDirectoriesAlike) {
    const std::string& file = utils::own_module_file();
    EXPECT_TRUE(utils::file_exists(file));
    EXPECT_TRUE(utils::file_exists(utils::own_module_dir()));
    EXPECT_FALSE(utils::file_exists(file + ".missing"));
    EXPECT_FALSE(utils::file_exists(""));
}

TEST(EndsWith, Suffixes) {
    struct Case {
        const char* text;
        const char* suffix;
        bool expected;
    };
    // A suffix longer than the text must give false, an empty suffix fits any text, and the
    // comparison is case-sensitive.
    for (const Case& c : {Case{"ab", "abc", false}, Case{"abc", "", true}, Case{"", "", true},
                          Case{"abc", "bc", true}, Case{"abc", "abc", true},
                          Case{"abc", "Bc", false}, Case{"abc", "ab", false}}) {
        EXPECT_EQ(utils::ends_with(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
    }
}

struct TagCase {
    const char* name;
    const char* tag;
};

TEST(BuildTag, LastMatchingRuleWins) {
    // The tag has to end the name or stand directly before an accepted extension, so ".exe.bak"
    // gives none. The extensions differ by tag: "core2d" is recognised before ".so", but "vc120"
    // is not. No separator is needed in front, which is why "farm" gives "arm". When several
    // endings fit, the longer tag is expected, as with "vc120x64d".
    const TagCase cases[] = {
        {"plugin-vc120x64d", "vc120x64d"},
        {"tool_vc71e.exe", "vc71"},
        {"lib-core2d.so", "core2d"},
        {"readme", ""},
        {"VC120", ""},
        {"", ""},
        {"server-vc120.exe", "vc120"},
        {"x-vc120d.dll", "vc120d"},
        {"x-vc120x64.dll", "vc120x64"},
        {"x-vc71d", "vc71d"},
        {"x-vc71.dll", "vc71"},
        {"x-i386", "i386"},
        {"x-i686d", "i686d"},
        {"x-k8", "k8"},
        {"x-k8d", "k8d"},
        {"x-ia32.dylib", "ia32"},
        {"x-ia32d.so", "ia32d"},
        {"x-core2.dylib", "core2"},
        {"farm", "arm"},
        {"x-armd", "armd"},
        {"x-vc120x64.exe.bak", ""},
        {"x-vc120.so", ""},
    };
    for (const TagCase& c : cases) EXPECT_EQ(utils::build_tag_of(c.name), c.tag) << c.name;
}

TEST(BuildTag, OfTheModuleFileStem) {
    // The names here are whole paths. Only the last component counts, so the "vc120" in the
    // directory "/opt/lib.vc120" is not taken for a tag.
    const TagCase cases[] = {
        {"/opt/app/server-vc120.exe", "vc120"},     {"/opt/app/tool-vc71e.exe", "vc71"},
        {"/opt/lib/libthing-core2.so", "core2"},    {"/opt/lib.vc120/readme", ""},
        {"/opt/app/plugin-vc120x64d", "vc120x64d"}, {"relative-vc120d.dll", "vc120d"},
    };
    for (const TagCase& c : cases)
        EXPECT_EQ(utils::detail::build_tag_of_module(c.name), c.tag) << c.name;
}

}  // namespace
