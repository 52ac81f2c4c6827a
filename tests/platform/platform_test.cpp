// The parts of the platform layer that both implementations share, seen through its interface.

#include "utils/platform/platform.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"

namespace {

namespace fs = boost::filesystem;
namespace platform = utils::platform;

// Checks the file, stream and memory calls of the platform layer against results obtained another
// way. The file tests build their input in the fixture's temporary directory, make the platform
// call, then compare its answer with known numbers or with the file read again. Where a call
// reports through errno, the test clears it first. The Linux part maps memory, gives advice on a
// range and reads the effect back from the kernel's own listing in /proc/self/smaps.
class PlatformFiles : public ::testing::Test {
protected:
    utils::testing::TempDir dir_{"platform"};
};

TEST_F(PlatformFiles, StatusTellsKindSizeAndLastWrite) {
    const std::string file = dir_ / "file.txt";
    utils::testing::write_text(file, "12345");
    const std::time_t written = 1700000000;
    // Set by hand so that the comparison below can be exact; the time of the write itself is not
    // known to the test.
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
    // Cleared so that ENOENT below can only come from this call, not from an earlier failure.
    errno = 0;
    EXPECT_FALSE(platform::file_status(dir_ / "missing", status));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformFiles, SizesAndPositionsPast4GiBAreWhole) {
    // Sparse: costs no disk space. Past 4 GiB, so that neither a 32-bit long nor a 32-bit
    // off_t could hold the numbers.
    const std::string name = dir_ / "sparse.bin";
    utils::testing::write_text(name, "");
    // 5 * 2^30 + 3 = 5368709123. Cut to 32 bits it would read 1073741827, so a narrowed size or
    // position can't pass for the right one.
    const uint64_t size = (uint64_t{5} << 30) + 3;
    fs::resize_file(name, size);

    platform::FileStatus status;
    ASSERT_TRUE(platform::file_status(name, status));
    EXPECT_EQ(status.size, size);

    std::FILE* file = std::fopen(name.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(platform::seek_stream(file, 0, SEEK_END));
    EXPECT_EQ(platform::stream_position(file), static_cast<int64_t>(size));
    // Three back from the end is size - 3. Reading one byte, a zero from the hole, then moves the
    // position to size - 2.
    EXPECT_TRUE(platform::seek_stream(file, -3, SEEK_CUR));
    EXPECT_EQ(platform::stream_position(file), static_cast<int64_t>(size - 3));
    EXPECT_EQ(std::fgetc(file), 0);
    EXPECT_EQ(platform::stream_position(file), static_cast<int64_t>(size - 2));
    // 2^32 has 32 zero low bits: an offset narrowed on the way would land at the start of the
    // file.
    EXPECT_TRUE(platform::seek_stream(file, int64_t{4} << 30, SEEK_SET));
    EXPECT_EQ(platform::stream_position(file), int64_t{4} << 30);
    std::fclose(file);
}

TEST_F(PlatformFiles, RenameWithoutReplaceNeverTakesAnExistingName) {
    using utils::testing::read_file;
    using utils::testing::write_text;
    struct Case {
        const char* name;
        bool target_exists;
        bool source_exists;
        // Both the expected return value and the choice of checks: 0 means the file moved.
        int error;
    };
    const std::vector<Case> cases = {
        {"free name", false, true, 0},
        {"taken name", true, true, EEXIST},
        {"missing source", false, false, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = dir_ / "from.log";
        const std::string to = dir_ / "to.log";
        // The cases share both names, so what the last one left must go first. Removing a missing
        // path is no error here.
        fs::remove(from);
        fs::remove(to);
        if (c.source_exists) write_text(from, "moved");
        if (c.target_exists) write_text(to, "kept");
        // The error number is the return value itself; errno is not consulted.
        EXPECT_EQ(platform::rename_no_replace(from, to), c.error);
        if (c.error == 0) {
            EXPECT_EQ(read_file(to), "moved");
            EXPECT_FALSE(fs::exists(from));
        } else if (c.target_exists) {
            // A refused rename must leave both files as they were. The missing-source case has no
            // files to read and so skips this branch.
            EXPECT_EQ(read_file(to), "kept");
            EXPECT_EQ(read_file(from), "moved");
        }
    }
}

// A stream that starts a file afresh cuts nothing another writer's stream (in this process or
// another one) holds open; once none does, it starts afresh again.
TEST_F(PlatformFiles, TruncationUnderTheWritersLockSparesAnotherWritersFile) {
    const std::string file = dir_ / "shared.log";
    const unsigned flags = platform::open_write | platform::open_create | platform::open_append |
                           platform::open_truncate | platform::open_writer_lock;
    std::FILE* first = platform::open_regular_file(file, flags);
    ASSERT_NE(first, nullptr);
    std::fputs("first\n", first);
    // Pushed out now, so that the second open finds bytes it could cut and the two lines land in a
    // known order.
    std::fflush(first);
    std::FILE* second = platform::open_regular_file(file, flags);
    ASSERT_NE(second, nullptr);
    std::fputs("second\n", second);
    std::fflush(second);
    EXPECT_EQ(utils::testing::read_file(file), "first\nsecond\n");
    // Both writers must be gone before the third open, since either one alone would still keep the
    // file from being emptied.
    std::fclose(first);
    std::fclose(second);
    std::FILE* alone = platform::open_regular_file(file, flags);
    ASSERT_NE(alone, nullptr);
    std::fclose(alone);
    EXPECT_EQ(utils::testing::read_file(file), "");
    // Without the lock the file is emptied as before, whoever holds it.
    std::FILE* holder = platform::open_regular_file(file, flags);
    ASSERT_NE(holder, nullptr);
    std::fputs("held\n", holder);
    std::fflush(holder);
    std::FILE* plain = platform::open_regular_file(file, flags & ~platform::open_writer_lock);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(utils::testing::read_file(file), "");
    std::fclose(plain);
    std::fclose(holder);
}

#ifdef __linux__
// The VmFlags line of the mapping that holds `address` in /proc/self/smaps.
std::string vm_flags_at(const void* address) {
    // smaps gives each mapping a header line with its address range, followed by attribute lines.
    // `inside` remembers whether the latest header covered the address, so the first VmFlags line
    // seen while it is true is the right one. If the file can't be opened or nothing matches, the
    // result is empty and has_flag finds nothing in it.
    std::FILE* maps = std::fopen("/proc/self/smaps", "r");
    if (maps == nullptr) return "";
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    std::string flags;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char dash = 0;
        // Both conditions are needed to pick out headers: "7f00-7f10 rw-p" yields three fields,
        // while "Anonymous:" yields 0xA and 'n' and then stops.
        if (std::sscanf(line, "%lx%c%lx", &start, &dash, &end) == 3 && dash == '-') {
            // The end is exclusive; an address equal to it belongs to the next mapping, if any.
            inside = start <= at && at < end;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(maps);
    return flags;
}

bool has_flag(const std::string& flags, const char* flag) {
    // The added spaces let the first and last flags match as well, and keep `flag` from matching
    // inside a longer word.
    return (" " + flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

TEST(PlatformMemory, HugePageAdviceCoversOnlyTheWhole2MiBPagesOfTheRange) {
    if (!fs::exists("/sys/kernel/mm/transparent_hugepage")) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    constexpr size_t huge = size_t{2} << 20;
    // Five pages leave room on both sides: `aligned` is at most one huge page past `base`, so
    // three pages on from it is at most base + 4 * huge, still inside the mapping.
    void* mapped =
        ::mmap(nullptr, 5 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* base = static_cast<char*>(mapped);
    // A 2 MiB boundary inside the mapping, past its first byte.
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + huge) &
                                            ~static_cast<uintptr_t>(huge - 1));
    // From just before a boundary to just past the one three pages on: those three pages.
    platform::advise_huge_pages(aligned - 1, 3 * huge + 2);
    // The kernel splits the mapping where the advice starts and ends, so bytes on either side of a
    // boundary show different flags. "hg" marks memory advised with MADV_HUGEPAGE.
    EXPECT_FALSE(has_flag(vm_flags_at(aligned - 1), "hg")) << vm_flags_at(aligned - 1);
    EXPECT_TRUE(has_flag(vm_flags_at(aligned), "hg")) << vm_flags_at(aligned);
    EXPECT_TRUE(has_flag(vm_flags_at(aligned + 3 * huge - 1), "hg"));
    EXPECT_FALSE(has_flag(vm_flags_at(aligned + 3 * huge), "hg"));
    // Too small for one whole page: nothing.
    platform::advise_huge_pages(base, huge - 1);
    // `base` lies below `aligned`, outside the first advice, so a flag here could only come from
    // the second call.
    EXPECT_FALSE(has_flag(vm_flags_at(base), "hg"));
    ::munmap(mapped, 5 * huge);
}
#endif

}  // namespace
