/*
 * Checks the sysfs readers in utils against a small tree of files in a temporary directory, so
 * that no real device is needed. Each fixture test writes the attributes it wants below root_ and
 * then hands root() to the reader, which resolves its paths there. Found values are compared
 * directly, while refusals are turned into text by error_of and matched against the expected
 * message. The last test covers the opposite platform and runs only where the fixture tests are
 * skipped.
 */
#include <gtest/gtest.h>

#include <string>

#include <boost/filesystem.hpp>

#include "support/line_regex.hpp"
#include "support/test_support.hpp"
#include "utils/aligned.hpp"
#include "utils/platform/platform.hpp"

namespace fs = boost::filesystem;

namespace {

using utils::testing::error_of;

class FakeSysfs : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the tests need no platform
    // check of their own.
    void SetUp() override {
        if (!utils::platform::has_sysfs()) GTEST_SKIP() << "the readers exist where sysfs does";
    }
    void write(const std::string& relative, const std::string& content) {
        utils::testing::write_text_making_dirs((root_ / relative).string(), content);
    }
    std::string root() const { return root_.string(); }

    // Must stay before root_: members are initialised in declaration order and root_ is built from
    // dir_.path().
    utils::testing::TempDir dir_{"sysfs"};
    const fs::path root_{dir_.path()};
};

TEST_F(FakeSysfs, ReadDropsOnlyTheTrailingLineEnd) {
    write("block/sda/size", "976773168\n");
    write("block/sda/queue/scheduler", "[none] mq-deadline");
    // Two line ends show that just one is removed: "0\n\n" has to come back as "0\n".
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
    // Four header bytes, the last being the length 8, then the eight characters of the serial. The
    // explicit size 12 is needed because the literal starts with a zero byte and would otherwise
    // give an empty string.
    write("class/block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x08SER12345", 12));
    write("class/block/sda/sda1/partition", "1\n");
    // The partition has no model or serial of its own, so the lookup of sda1 has to reach those of
    // the disk whose directory contains it.
    fs::create_symlink(root_ / "class/block/sda/sda1", root_ / "class/block/sda1");
    // NVMe namespace: the controller carries both.
    write("block/nvme0n1/device/model", "NVMe Model X\n");
    // This device exists below block/ and not below class/block/, so both places have to be tried.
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
    // A page of length 0 has to count as a missing serial, not as an empty one.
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
        // Position 0 means that the message starts with the expected text.
        EXPECT_EQ(error.find(c.expected), 0u) << error;
    }
}

// Where the system has no sysfs tree, each reader is a programming error.
TEST(SysfsDeathTest, WithoutSysfsEveryCallIsAnAssertion) {
    if (utils::platform::has_sysfs()) GTEST_SKIP() << "this system has sysfs";
    EXPECT_EXIT(utils::read_sysfs_file("block/sda/size"), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at .*sysfs\\.cpp" UTILS_TEST_LINE_RE
                ": !\"Platform is not supported: Can use read_sysfs_file\\(\\) only on Linux\"");
    EXPECT_EXIT(utils::get_model_and_serial_for_device("sda"), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at .*sysfs\\.cpp" UTILS_TEST_LINE_RE
                ": !\"Platform is not supported: Can use "
                "get_model_and_serial_for_device\\(\\) only on Linux\"");
}

}  // namespace
