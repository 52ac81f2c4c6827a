/*
 * Checks the file helpers: opening a stream with a full error message, reading and writing an
 * exact number of bytes, reading a whole file, replacing a file through a temporary one, and
 * splitting path texts. Failures are compared as complete messages, while a zero length ends the
 * process and is therefore tested in a child. The largest group covers the atomic write, which
 * fills a file named after the target plus "-temp" and then renames it. Those tests check that the
 * target keeps its old content when a step before the rename fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"
#include "utils/file_io.hpp"
#include "utils/files/file_io_internal.hpp"
#include "support/line_regex.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::string_literals;
using utils::testing::error_of;
using utils::testing::read_file;
using utils::testing::write_text;

// The aliases of this class below give each group of tests its own suite name while all of them
// share one fixture.
class InTempDir : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ / name; }

    utils::testing::TempDir dir_{"file_io_test"};
};

using OpenStream = InTempDir;

TEST_F(OpenStream, EmptyNameIsRefused) {
    EXPECT_EQ(error_of([] { utils::open_stream("", "rb"); }), "empty filename");
}

TEST_F(OpenStream, MissingFileNamesFileModeAndReason) {
    const std::string name = path("missing.txt");
    EXPECT_EQ(error_of([&] { utils::open_stream(name, "rb"); }),
              "cannot open '" + name + "' with mode 'rb': No such file or directory");
}

using ExactIo = InTempDir;

TEST_F(ExactIo, RoundTripKeepsZeroBytes) {
    const std::string name = path("data.bin");
    // The s suffix is needed: without it the string would end at the zero byte, and the test would
    // not cover one.
    const std::string data = "a\0b\xff"s;
    {
        // The inner scope closes the stream, which flushes the data before the file is opened for
        // reading.
        utils::StreamHolder out(utils::open_stream(name, "wb"));
        utils::write_exact(out.get(), data.data(), data.size(), name);
    }
    utils::StreamHolder in(utils::open_stream(name, "rb"));
    std::string back(data.size(), '\0');
    utils::read_exact(in.get(), &back[0], back.size(), name);
    EXPECT_EQ(back, data);
    // All four bytes have been read, so one more must raise the end-of-file error instead of
    // returning a short count.
    char extra = 0;
    EXPECT_EQ(error_of([&] { utils::read_exact(in.get(), &extra, 1, name); }),
              "cannot read from '" + name + "', eof");
}

TEST_F(ExactIo, ShortWriteNamesTheReason) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    utils::StreamHolder full(utils::open_stream("/dev/full", "wb"));
    // Larger than the stream buffer, so that the write reaches the device.
    std::string data(1 << 20, 'x');
    EXPECT_EQ(
        error_of([&] { utils::write_exact(full.get(), data.data(), data.size(), "/dev/full"); }),
        "cannot write '/dev/full': No space left on device");
}

// A zero length counts as a programming error: the process prints the assertion and exits with
// code 1 instead of throwing. Callers must therefore handle empty data before they call either
// function.
TEST_F(ExactIo, ZeroLengthIsAnAssertion) {
    const std::string name = path("zero.bin");
    write_text(name, "x");
    EXPECT_EXIT(
        {
            utils::StreamHolder in(utils::open_stream(name, "rb"));
            char c;
            utils::read_exact(in.get(), &c, 0, name);
        },
        ::testing::ExitedWithCode(1),
        "ASSERTION FAILED at src/utils/files/file_io\\.cpp" UTILS_TEST_LINE_RE ": len\n");
    EXPECT_EXIT(
        {
            utils::StreamHolder out(utils::open_stream(name, "wb"));
            utils::write_exact(out.get(), "", 0, name);
        },
        ::testing::ExitedWithCode(1),
        "ASSERTION FAILED at src/utils/files/file_io\\.cpp" UTILS_TEST_LINE_RE ": len\n");
}

using ReadWholeFile = InTempDir;

TEST_F(ReadWholeFile, ReadsEveryByte) {
    const std::string name = path("whole.bin");
    std::string data;
    // 7 and 256 have no common factor, so the sequence runs through all 256 byte values, zero
    // included, before it repeats.
    for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
    write_text(name, data);
    EXPECT_EQ(utils::read_whole_file(name), data);
}

TEST_F(ReadWholeFile, EmptyFileGivesEmptyText) {
    const std::string name = path("empty.bin");
    write_text(name, "");
    EXPECT_EQ(utils::read_whole_file(name), "");
}

TEST_F(ReadWholeFile, MissingFileGivesTheOpenError) {
    const std::string name = path("nothing");
    EXPECT_EQ(error_of([&] { utils::read_whole_file(name); }),
              "cannot open '" + name + "' with mode 'rb': No such file or directory");
}

#ifndef _WIN32  // a pipe named through /proc
TEST_F(ReadWholeFile, UnseekableFileGivesTheStatError) {
    // A pipe, opened by name through the process's descriptor table, has no end to seek to.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "abc", 3), 3);
    const std::string name = "/proc/self/fd/" + std::to_string(ends[0]);
    EXPECT_EQ(error_of([&] { utils::read_whole_file(name); }),
              "cannot stat '" + name + "': Illegal seek");
    close(ends[0]);
    close(ends[1]);
}
#endif

TEST_F(ReadWholeFile, FileShorterThanItsSizeGivesTheEofError) {
    // Kernel attribute files report a size of one page and hold a few bytes.
    const std::string name = "/sys/kernel/mm/transparent_hugepage/enabled";
    // The test needs a file whose reported size is larger than its content. Where the kernel has
    // no such file, there is nothing to test.
    if (!fs::exists(name) || fs::file_size(name) <= read_file(name).size())
        GTEST_SKIP() << "no short attribute file";
    EXPECT_EQ(error_of([&] { utils::read_whole_file(name); }),
              "cannot read from '" + name + "', eof");
}

TEST_F(ReadWholeFile, SizesBeyond4GiBAreMeasuredWhole) {
    // Sparse: costs no disk space and is never read.
    const std::string name = path("sparse.bin");
    write_text(name, "");
    // 5 * 2^30 + 3 = 5368709123 bytes. A size cut to 32 bits would come out as 1073741827, so the
    // comparison below would catch it.
    const uint64_t size = (uint64_t{5} << 30) + 3;
    fs::resize_file(name, size);
    utils::StreamHolder in(utils::open_stream(name, "rb"));
    EXPECT_EQ(utils::detail::stream_size(in.get(), name), size);
    // Measuring must leave the stream at its start, or a read that follows would miss the content.
    EXPECT_EQ(ftello(in.get()), 0);
}

using WriteFileAtomically = InTempDir;

// Why the tests of planted links are skipped on Windows.
const char* const wine_link_reason =
    "Wine makes host symbolic links, which it shows as the files they point to";

#ifndef _WIN32  // file-size limits through setrlimit
// Run only in a child process: the lowered hard limit and the ignored signal would otherwise stay
// in force for all later tests. The exit code carries the result, 3 for the expected flush error
// and 4 for anything else.
[[noreturn]] void write_under_size_limit(const std::string& name) {
    // By default this signal ends the process when a write exceeds the limit. Ignored, it lets the
    // write fail with an error that the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = 4;
    limit.rlim_max = 4;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error = error_of([&] { utils::write_file_atomically(name, "new content", false); });
    std::fputs(error.c_str(), stderr);
    // _exit leaves at once, without the exit handlers and stream flushing inherited from the
    // parent process.
    _exit(error == "cannot FlushFileBuffers '" + name + "-temp'" ? 3 : 4);
}
#endif

// What a line end becomes in a file written in text mode.
#ifdef _WIN32
const std::string text_line_end = "\r\n";
#else
const std::string text_line_end = "\n";
#endif

TEST_F(WriteFileAtomically, ReplacesTheContentAndLeavesNoTemporary) {
    const std::string name = path("config.txt");
    write_text(name, "old content that is longer");
    utils::write_file_atomically(name, "new\0data"s, false);
    EXPECT_EQ(read_file(name), "new\0data"s);
    // The rename has moved the temporary file to the target's name, so nothing may be left at the
    // old one.
    EXPECT_FALSE(fs::exists(name + "-temp"));
    utils::write_file_atomically(name, "text\n", true);
    EXPECT_EQ(read_file(name), "text" + text_line_end);
}

struct ModeCase {
    const char* name;
    std::string content;
    bool text_mode;
    std::string bytes;  // on disk
};

// Text mode writes what the C run-time's own fopen mode "w" writes, binary mode ("wb") the
// content unchanged.
TEST_F(WriteFileAtomically, WritesTheBytesOfTheModeTheFlagChooses) {
    const std::string& end = text_line_end;
    // Only "\n" is converted in text mode, even when "\r" already stands before it. On Windows
    // "a\r\n" therefore becomes "a\r\r\n", while elsewhere both modes write the same bytes.
    const std::vector<ModeCase> cases = {
        {"binary_keeps_line_ends", "a\nb\n", false, "a\nb\n"},
        {"text_converts_line_ends", "a\nb\n", true, "a" + end + "b" + end},
        {"text_leaves_other_bytes", "a\r\n\0\x1a\xff"s, true, "a\r" + end + "\0\x1a\xff"s},
        {"binary_leaves_every_byte", "a\r\n\0\x1a\xff"s, false, "a\r\n\0\x1a\xff"s},
        {"text_without_line_end", "abc", true, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = path(c.name);
        utils::write_file_atomically(name, c.content, c.text_mode);
        EXPECT_EQ(read_file(name), c.bytes);
        const std::string reference = path(std::string(c.name) + "-fopen");
        // Writes the same content with the C library itself, so that the table above is checked
        // against the real behaviour of the platform.
        std::FILE* file = std::fopen(reference.c_str(), c.text_mode ? "w" : "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(c.content.data(), 1, c.content.size(), file);
        std::fclose(file);
        EXPECT_EQ(read_file(name), read_file(reference));
    }
}

TEST_F(WriteFileAtomically, EmptyContentGivesAnEmptyFile) {
    const std::string name = path("config.txt");
    write_text(name, "something");
    // Empty content is valid here, although write_exact refuses a zero length. The old text must
    // be gone and the file must still exist.
    utils::write_file_atomically(name, "", false);
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(fs::file_size(name), 0u);
}

TEST_F(WriteFileAtomically, StaleTemporaryIsTruncated) {
    const std::string name = path("config.txt");
    // A temporary left by an earlier failure must not block the next write, and its longer content
    // must not show behind the new text.
    write_text(name + "-temp", "a much longer stale content left by an earlier failure");
    utils::write_file_atomically(name, "short", false);
    EXPECT_EQ(read_file(name), "short");
}

TEST_F(WriteFileAtomically, PlantedLinkNeverRedirectsTheWrite) {
    UTILS_SKIP_ON_WINDOWS(wine_link_reason);
    const std::string name = path("config.txt");
    const std::string victim = path("victim.txt");
    write_text(name, "kept");
    write_text(victim, "victim content");
    fs::create_symlink(victim, name + "-temp");
    // The open itself has to fail on the link. The message is the system's text for a link met
    // when links are not to be followed, and neither the link's target nor the real file may
    // change.
    EXPECT_EQ(error_of([&] { utils::write_file_atomically(name, "attack", false); }),
              "cannot open '" + name + "-temp' with mode 'wb': Too many levels of symbolic links");
    EXPECT_EQ(read_file(victim), "victim content");
    EXPECT_EQ(read_file(name), "kept");
}

TEST_F(WriteFileAtomically, DanglingLinkCreatesNothing) {
    UTILS_SKIP_ON_WINDOWS(wine_link_reason);
    const std::string name = path("config.txt");
    const std::string target = path("created-through-link");
    fs::create_symlink(target, name + "-temp");
    EXPECT_THROW(utils::write_file_atomically(name, "attack", false), std::runtime_error);
    // Opening for writing through a dangling link would create the file it names, so its absence
    // shows that the link was not followed.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(name));
}

#ifndef _WIN32  // a FIFO and a file-size limit
TEST_F(WriteFileAtomically, PlantedFifoFailsInsteadOfBlocking) {
    const std::string name = path("config.txt");
    write_text(name, "kept");
    // Opening a FIFO for writing normally waits for a reader. There is none here, so a blocking
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((name + "-temp").c_str(), 0600), 0);
    EXPECT_THROW(utils::write_file_atomically(name, "attack", false), std::runtime_error);
    EXPECT_EQ(read_file(name), "kept");
}

TEST_F(WriteFileAtomically, FailedFlushKeepsTheTargetAndLeavesTheTemporary) {
    const std::string name = path("config.txt");
    // The target is replaced only after a successful flush, so the old text has to survive. The
    // child writes 11 bytes against the limit of 4.
    write_text(name, "old");
    // In a child: a file-size limit of 4 bytes makes the buffered data fail when it is flushed.
    EXPECT_EXIT(write_under_size_limit(name), ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_file(name), "old");
    EXPECT_TRUE(fs::exists(name + "-temp"));
}
#endif

// A second name of another file at the temporary name: writing it would overwrite that file.
TEST_F(WriteFileAtomically, HardLinkAtTheTemporaryNameIsRefused) {
    const std::string name = path("config.txt");
    const std::string victim = path("victim.txt");
    write_text(name, "kept");
    write_text(victim, "victim content");
    fs::create_hard_link(victim, name + "-temp");
    // A hard link is an ordinary file to the open call, so it has to be recognised by its link
    // count, and the refusal must come before the content is truncated. The text is taken from
    // strerror because it depends on the C library.
    EXPECT_EQ(error_of([&] { utils::write_file_atomically(name, "attack", false); }),
              "cannot open '" + name + "-temp' with mode 'wb': " + std::strerror(EMLINK));
    EXPECT_EQ(read_file(victim), "victim content");
    EXPECT_EQ(read_file(name), "kept");
}

TEST_F(WriteFileAtomically, FailedRenameRaisesTheFileSystemError) {
    const std::string name = path("occupied");
    // A directory that is not empty cannot be replaced by a file, so the write to the temporary
    // succeeds and the rename is the step that fails.
    fs::create_directories(name + "/inside");
    EXPECT_THROW(utils::write_file_atomically(name, "x", false), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(name + "/inside"));
}

TEST_F(WriteFileAtomically, MissingDirectoryNamesTheTemporary) {
    const std::string name = path("no/such/dir/config.txt");
    // The temporary is the first file opened, so the error names it and not the target. The mode
    // in the message is "w" because text mode was asked for.
    EXPECT_EQ(error_of([&] { utils::write_file_atomically(name, "x", true); }),
              "cannot open '" + name + "-temp' with mode 'w': No such file or directory");
}

struct PathCase {
    const char* name;
    std::string path;
    bool absolute;
    std::string stem;
    std::string extension;
};

TEST(PathText, AbsoluteStemAndExtension) {
    // A path counts as absolute if it starts with a slash or backslash or has a colon anywhere, so
    // "C:x" and "a:b" count too. Both kinds of slash end a directory on every platform, but a
    // colon does not, which is why the stem of "C:x" is the whole text. The name is split at its
    // last dot, and the extension keeps that dot: "name.tar.gz" gives "name.tar" and ".gz", and
    // ".hidden" has an empty stem.
    const std::vector<PathCase> cases = {
        {"empty", "", false, "", ""},
        {"root_path", "/var", true, "var", ""},
        {"unc_path", "\\\\server\\share", true, "share", ""},
        {"drive_path", "C:\\x", true, "x", ""},
        {"drive_relative", "C:x", true, "C:x", ""},
        {"colon_anywhere", "a:b", true, "a:b", ""},
        {"relative", "dir/file", false, "file", ""},
        {"double_extension", "dir/name.tar.gz", false, "name.tar", ".gz"},
        {"dot_in_directory", "a.b/c", false, "c", ""},
        {"dot_in_backslash_directory", "a.b\\c", false, "c", ""},
        {"hidden_file", "dir/.hidden", false, "", ".hidden"},
        {"dot_first", ".log", false, "", ".log"},
        {"plain_name", "name", false, "name", ""},
        {"trailing_dot", "name.", false, "name", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::is_absolute_path(c.path), c.absolute);
        EXPECT_EQ(utils::file_stem(c.path), c.stem);
        EXPECT_EQ(utils::file_extension(c.path), c.extension);
    }
}

TEST(PathText, SafeFileNameBlanksTheNineCharacters) {
    EXPECT_EQ(utils::safe_file_name("a:b*c?d"), "a b c d");
    // Each character is replaced by one space, so the length stays the same: nine in, nine out.
    EXPECT_EQ(utils::safe_file_name("\"*/:<>?\\|"), std::string(9, ' '));
    // Control characters, bytes above ASCII and an embedded zero byte pass through unchanged; only
    // the nine listed characters are replaced.
    const std::string kept = "\x01\t\x7f\xe9\xff.-_ x\0y"s;
    EXPECT_EQ(utils::safe_file_name(kept), kept);
}

}  // namespace
