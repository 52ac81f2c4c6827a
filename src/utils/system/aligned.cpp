#include "utils/aligned.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>

#include "utils/assert.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

constexpr uintptr_t guard_value = 0xDEADBEEF;
constexpr size_t header_size = 2 * sizeof(uintptr_t);

// The guard test reads the word before `ptr`, which for a pointer that did not come from
// aligned_malloc lies outside its block: that read is the purpose of the test.
__attribute__((no_sanitize("address"))) void check_guard(void* ptr) {
    UTILS_ASSERT(*(uintptr_t*)((char*)ptr - sizeof(uintptr_t) * 2) == 0xDEADBEEF);
}

}  // namespace

void* aligned_malloc(size_t alignment, size_t size) {
    UTILS_ASSERT((alignment & (alignment - 1)) == 0);
    if (alignment == 0) alignment = 1;
    if (size > SIZE_MAX - alignment - header_size) return nullptr;
    void* block = std::malloc(size + alignment + header_size);
    if (block == nullptr) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t result = (start + alignment + header_size - 1) & ~(uintptr_t(alignment) - 1);
    uintptr_t* header = reinterpret_cast<uintptr_t*>(result - header_size);
    header[0] = guard_value;
    header[1] = start;
    return reinterpret_cast<void*>(result);
}

void aligned_free(void* ptr) {
    if (ptr == nullptr) return;
    check_guard(ptr);
    const uintptr_t* header =
        reinterpret_cast<const uintptr_t*>(static_cast<char*>(ptr) - header_size);
    std::free(reinterpret_cast<void*>(header[1]));
}

#if defined(__linux__)

namespace {

namespace fs = boost::filesystem;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string join_sysfs(const std::string& root, const std::string& path) {
    const size_t start = path.find_first_not_of('/');
    return root + "/" + (start == std::string::npos ? std::string() : path.substr(start));
}

// The whole content of `file`; throws with the reason when it cannot be read.
std::string read_whole(const std::string& file) {
    std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(file.c_str(), "rb"));
    if (!stream) {
        throw std::runtime_error("cannot read sysfs file '" + file +
                                 "': " + platform::error_text(errno));
    }
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0) text.append(buffer, got);
    if (std::ferror(stream.get())) {
        throw std::runtime_error("cannot read sysfs file '" + file +
                                 "': " + platform::error_text(errno));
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
        std::string value = read_whole(file.string());
        if (file.filename() == "vpd_pg80") value = serial_of_vpd_page(value);
        value.erase(std::find(value.begin(), value.end(), '\0'), value.end());
        boost::algorithm::trim(value);
        if (!value.empty()) return value;
    }
    return {};
}

}  // namespace

std::string read_sysfs_file(const std::string& path, const std::string& sysfs_root) {
    std::string text = read_whole(join_sysfs(sysfs_root, path));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

ModelAndSerial get_model_and_serial_for_device(const std::string& device,
                                               const std::string& sysfs_root) {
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

#else

std::string read_sysfs_file(const std::string&, const std::string&) {
    UTILS_ASSERT(!"Platform is not supported: Can use read_sysfs_file() only on Linux");
    return {};
}

ModelAndSerial get_model_and_serial_for_device(const std::string&, const std::string&) {
    UTILS_ASSERT(
        !"Platform is not supported: Can use get_model_and_serial_for_device() only on Linux");
    return {};
}

#endif

}  // namespace utils
