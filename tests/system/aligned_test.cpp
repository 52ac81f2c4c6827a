#include "utils/aligned.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>

#include "support/test_support.hpp"
#include "support/line_regex.hpp"

namespace fs = boost::filesystem;

namespace {

using utils::testing::error_of;

constexpr size_t P = sizeof(void*);

struct Shape {
    size_t alignment;
    size_t size;
};

class AlignedBlock : public ::testing::TestWithParam<Shape> {};

TEST_P(AlignedBlock, AlignedWritableAndHeaded) {
    const Shape shape = GetParam();
    void* ptr = utils::aligned_malloc(shape.alignment, shape.size);
    ASSERT_NE(ptr, nullptr);
    const size_t alignment = shape.alignment == 0 ? 1 : shape.alignment;
    const uintptr_t r = reinterpret_cast<uintptr_t>(ptr);
    EXPECT_EQ(r % alignment, 0u);
    std::memset(ptr, 0xA5, shape.size);  // all of it is ours
    const uintptr_t* header = reinterpret_cast<const uintptr_t*>(r - 2 * P);
    EXPECT_EQ(header[0], uintptr_t{0xDEADBEEF});
    const uintptr_t block = header[1];
    // The smallest multiple of the alignment that leaves room for the header.
    EXPECT_EQ(r, (block + alignment + 2 * P - 1) & ~(uintptr_t(alignment) - 1));
    EXPECT_GE(r - block, 2 * P);
    EXPECT_LT(r - block, alignment + 2 * P);
    utils::aligned_free(ptr);
}

INSTANTIATE_TEST_SUITE_P(Aligned, AlignedBlock,
                         ::testing::Values(Shape{1, 0}, Shape{1, 1}, Shape{2, 3}, Shape{8, 100},
                                           Shape{16, 100}, Shape{32, 1}, Shape{64, 4096},
                                           Shape{4096, 10}, Shape{0, 10}),
                         [](const auto& info) {
                             return "Align" + std::to_string(info.param.alignment) + "Size" +
                                    std::to_string(info.param.size);
                         });

TEST(Aligned, ZeroBytesAtAlignmentOneSitJustPastTheHeader) {
    void* ptr = utils::aligned_malloc(1, 0);
    ASSERT_NE(ptr, nullptr);
    const uintptr_t r = reinterpret_cast<uintptr_t>(ptr);
    EXPECT_EQ(reinterpret_cast<const uintptr_t*>(r - 2 * P)[1], r - 2 * P);
    utils::aligned_free(ptr);
}

TEST(Aligned, SizesThatCannotCarryTheHeaderGiveNull) {
    EXPECT_EQ(utils::aligned_malloc(1, SIZE_MAX), nullptr);
    EXPECT_EQ(utils::aligned_malloc(16, SIZE_MAX - 8), nullptr);
    EXPECT_EQ(utils::aligned_malloc(16, SIZE_MAX - 16 - 2 * P + 1), nullptr);
}

TEST(Aligned, FreeOfNullDoesNothing) { utils::aligned_free(nullptr); }

TEST(AlignedDeathTest, AlignmentNotAPowerOfTwo) {
    EXPECT_EXIT(utils::aligned_malloc(24, 8), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at .*aligned\\.cpp" UTILS_TEST_LINE_RE
                ": \\(alignment & \\(alignment - "
                "1\\)\\) == 0");
}

TEST(AlignedDeathTest, FreeOfAPlainMallocBlock) {
    EXPECT_EXIT(
        {
            void* plain = std::malloc(64);
            std::memset(plain, 0, 64);
            utils::aligned_free(plain);
        },
        ::testing::ExitedWithCode(1),
        "ASSERTION FAILED at .*aligned\\.cpp" UTILS_TEST_LINE_RE
        ": "
        "\\*\\(uintptr_t\\*\\)\\(\\(char\\*\\)ptr - sizeof\\(uintptr_t\\) \\* 2\\) == 0xDEADBEEF");
}

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        UTILS_SKIP_ON_WINDOWS("the device model and serial come from sysfs, which only Linux has");
    }
    void write(const std::string& relative, const std::string& content) {
        utils::testing::write_text_making_dirs((root_ / relative).string(), content);
    }
    std::string root() const { return root_.string(); }

    utils::testing::TempDir dir_{"sysfs"};
    const fs::path root_{dir_.path()};
};

TEST_F(FakeSysfs, ReadDropsOnlyTheTrailingLineEnd) {
    write("block/sda/size", "976773168\n");
    write("block/sda/queue/scheduler", "[none] mq-deadline");
    write("block/sda/removable", "0\n\n");
    EXPECT_EQ(utils::read_sysfs_file("block/sda/size", root()), "976773168");
    EXPECT_EQ(utils::read_sysfs_file("/block/sda/queue/scheduler", root()), "[none] mq-deadline");
    EXPECT_EQ(utils::read_sysfs_file("block/sda/removable", root()), "0\n");
}

TEST_F(FakeSysfs, ReadOfAMissingAttributeNamesTheFile) {
    const std::string error = error_of([&] { utils::read_sysfs_file("block/sdz/size", root()); });
    EXPECT_NE(error.find(root() + "/block/sdz/size"), std::string::npos) << error;
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(FakeSysfs, ModelAndSerialOfTheUsualDeviceKinds) {
    // SCSI disk: padded model, serial in the vital product data page 0x80.
    write("class/block/sda/device/model", "Fast Disk 1     \n");
    write("class/block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x08SER12345", 12));
    write("class/block/sda/sda1/partition", "1\n");
    fs::create_symlink(root_ / "class/block/sda/sda1", root_ / "class/block/sda1");
    // NVMe namespace: the controller carries both.
    write("block/nvme0n1/device/model", "NVMe Model X\n");
    write("block/nvme0n1/device/serial", "  S123  \n");
    // SD card: the name is the model.
    write("class/block/mmcblk0/device/name", "SD32G\n");
    write("class/block/mmcblk0/device/serial", "0x1234abcd\n");

    struct Case {
        const char* device;
        const char* model;
        const char* serial;
    };
    for (const Case& c :
         {Case{"sda", "Fast Disk 1", "SER12345"}, Case{"/dev/sda", "Fast Disk 1", "SER12345"},
          Case{"sda1", "Fast Disk 1", "SER12345"}, Case{"nvme0n1", "NVMe Model X", "S123"},
          Case{"mmcblk0", "SD32G", "0x1234abcd"}}) {
        SCOPED_TRACE(c.device);
        const utils::ModelAndSerial found =
            utils::get_model_and_serial_for_device(c.device, root());
        EXPECT_EQ(found.model, c.model);
        EXPECT_EQ(found.serial, c.serial);
    }
}

TEST_F(FakeSysfs, MissingDeviceOrAttributeIsNamed) {
    write("class/block/vda/serial", "VSERIAL\n");
    write("class/block/sdb/device/model", "No Serial\n");
    write("class/block/sdb/device/vpd_pg80", std::string("\x00\x80\x00\x00", 4));
    struct Case {
        const char* device;
        const char* expected;
    };
    for (const Case& c :
         {Case{"sdz", "no block device 'sdz'"}, Case{"", "no block device ''"},
          Case{"..", "no block device '..'"}, Case{"../vda", "no block device '../vda'"},
          Case{"vda", "no model attribute for block device 'vda'"},
          Case{"sdb", "no serial attribute for block device 'sdb'"}}) {
        const std::string error =
            error_of([&] { utils::get_model_and_serial_for_device(c.device, root()); });
        EXPECT_EQ(error.find(c.expected), 0u) << error;
    }
}

}  // namespace
