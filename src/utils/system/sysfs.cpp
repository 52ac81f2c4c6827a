// The readers of the Linux sysfs tree declared in aligned.hpp.

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include "utils/aligned.hpp"
#include "utils/assert.hpp"
#include "utils/base/error_text.hpp"
#include "utils/file_io.hpp"
#include "utils/files/file_io_internal.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

namespace fs = boost::filesystem;

std::string join_sysfs(const std::string& root, const std::string& path) {
    const size_t start = path.find_first_not_of('/');
    return root + "/" + (start == std::string::npos ? std::string() : path.substr(start));
}

// The whole content of the attribute file `file`, whose size the kernel does not give; throws
// with the reason when it cannot be read.
std::string read_attribute(const std::string& file) {
    StreamHolder stream(std::fopen(file.c_str(), "rb"));
    std::string text;
    if (!stream || !detail::read_to_end(stream.get(), text)) {
        const int error = errno;
        throw std::runtime_error("cannot read sysfs file '" + file +
                                 "': " + detail::error_text(error));
    }
    return text;
}

// The serial number in a Unit Serial Number page (0x80) of SCSI vital product data.
std::string serial_of_vpd_page(const std::string& page) {
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
    const size_t length =
        static_cast<unsigned char>(page[2]) * 256u + static_cast<unsigned char>(page[3]);
    return page.substr(4, length);
}

// The first non-blank value among the attribute files `names` of `dir`, trimmed; empty when
// none exists or all are blank.
std::string first_attribute(const fs::path& dir, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const fs::path file = dir / name;
        boost::system::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        std::string value = read_attribute(file.string());
        if (file.filename() == "vpd_pg80") value = serial_of_vpd_page(value);
        value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
        boost::algorithm::trim(value);
        if (!value.empty()) return value;
    }
    return {};
}

}  // namespace

std::string read_sysfs_file(const std::string& path, const std::string& sysfs_root) {
    if (!platform::has_sysfs()) {
        UTILS_ASSERT(!"Platform is not supported: Can use read_sysfs_file() only on Linux");
        return {};
    }
    std::string text = read_attribute(join_sysfs(sysfs_root, path));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

ModelAndSerial get_model_and_serial_for_device(const std::string& device,
                                               const std::string& sysfs_root) {
    if (!platform::has_sysfs()) {
        UTILS_ASSERT(
            !"Platform is not supported: Can use get_model_and_serial_for_device() only on Linux");
        return {};
    }
    std::string name = device;
    if (name.compare(0, 5, "/dev/") == 0) name.erase(0, 5);
    const auto no_device = [&] {
        return std::runtime_error("no block device '" + device + "' under '" + sysfs_root + "'");
    };
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw no_device();
    }
    boost::system::error_code ec;
    fs::path dir = join_sysfs(sysfs_root, "class/block/" + name);
    if (!fs::is_directory(dir, ec)) dir = join_sysfs(sysfs_root, "block/" + name);
    if (!fs::is_directory(dir, ec)) throw no_device();
    // A partition takes the attributes of its disk.
    if (fs::exists(dir / "partition", ec)) dir = fs::canonical(dir).parent_path();

    ModelAndSerial result;
    result.model = first_attribute(dir, {"device/model", "device/name"});
    if (result.model.empty()) {
        throw std::runtime_error("no model attribute for block device '" + device + "' in '" +
                                 dir.string() + "'");
    }
    result.serial = first_attribute(dir, {"device/serial", "serial", "device/vpd_pg80"});
    if (result.serial.empty()) {
        throw std::runtime_error("no serial attribute for block device '" + device + "' in '" +
                                 dir.string() + "'");
    }
    return result;
}

}  // namespace utils
