#pragma once

// Aligned memory blocks on top of malloc, and operations that exist only on Linux.

#include <cstddef>
#include <string>

#include "utils/export.hpp"

namespace utils {

// Returns `size` bytes whose address is a multiple of `alignment` (a power of two; 0 counts
// as 1), or null when malloc fails or the block with its header would not fit in a size_t.
// The memory is not cleared. Two pointer-sized words directly before it hold the guard
// value 0xDEADBEEF and the address of the underlying malloc block. An alignment that is not
// a power of two is a programming error: assertion report. As thread-safe as malloc.
UTILS_API void* aligned_malloc(size_t alignment, size_t size);

// Releases a block from aligned_malloc; null does nothing. A pointer without the guard word
// before it is a programming error: assertion report.
UTILS_API void aligned_free(void* ptr);

// The text of the sysfs attribute file `path` (relative to `sysfs_root`, e.g.
// "block/sda/size"), without its trailing line end.
// Throws std::runtime_error naming the file and the reason when it cannot be read.
// Linux only; elsewhere an assertion report.
UTILS_API std::string read_sysfs_file(const std::string& path,
                                      const std::string& sysfs_root = "/sys");

// What get_model_and_serial_for_device finds.
struct UTILS_API ModelAndSerial {
    // The model and the serial number, as the device's attributes give them.
    std::string model;
    std::string serial;
};

// The model and serial number of the block device `device` ("sda", "nvme0n1", "/dev/vda")
// from its sysfs attributes, without surrounding white space.
// Throws std::runtime_error when the device is not under `sysfs_root` or has no model or no
// serial attribute; the text names the device and what is missing.
// Linux only; elsewhere an assertion report.
UTILS_API ModelAndSerial get_model_and_serial_for_device(const std::string& device,
                                                         const std::string& sysfs_root = "/sys");

}  // namespace utils
