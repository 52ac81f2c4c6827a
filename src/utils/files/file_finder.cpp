/*
 * Looks for files around the running module and derives a build tag from the module's file name.
 * find_file passes the module's directory to detail::find_file_in, which tests an ordered list of
 * candidate paths and returns the first that exists. module_build_tag passes the module's file to
 * detail::build_tag_of_module, which cuts it down to its stem for the suffix table in
 * build_tag_of. The module's path and directory are worked out on first use and kept for the rest
 * of the run.
 */
#include "utils/file_finder.hpp"

#include <stdexcept>

#include "utils/files/file_finder_internal.hpp"
#include "utils/platform/platform.hpp"
#include "utils/text/suffix.hpp"

namespace utils {

namespace {

// The tag is stored apart from the suffix because it is not always the suffix itself: "vc71e.dll"
// gives "vc71", without the extension and the "e".
struct BuildTagRule {
    const char* suffix;
    const char* tag;
};

// Applied in order; the last rule whose suffix ends the name wins.
constexpr BuildTagRule build_tag_rules[] = {
    {"vc71.dll", "vc71"},
    {"vc71.exe", "vc71"},
    {"vc71", "vc71"},
    {"vc71e.dll", "vc71"},
    {"vc71e.exe", "vc71"},
    {"vc71e", "vc71"},
    {"vc71d.dll", "vc71d"},
    {"vc71d.exe", "vc71d"},
    {"vc71d", "vc71d"},
    {"i386", "i386"},
    {"i686", "i686"},
    {"i386d", "i386d"},
    {"i686d", "i686d"},
    {"k8", "k8"},
    {"k8d", "k8d"},
    {"core2", "core2"},
    {"core2d", "core2d"},
    {"ia32", "ia32"},
    {"ia32d", "ia32d"},
    {"core2.so", "core2"},
    {"core2d.so", "core2d"},
    {"core2.dylib", "core2"},
    {"core2d.dylib", "core2d"},
    {"ia32.so", "ia32"},
    {"ia32d.so", "ia32d"},
    {"ia32.dylib", "ia32"},
    {"ia32d.dylib", "ia32d"},
    {"vc120.exe", "vc120"},
    {"vc120.dll", "vc120"},
    {"vc120", "vc120"},
    {"vc120d.exe", "vc120d"},
    {"vc120d.dll", "vc120d"},
    {"vc120d", "vc120d"},
    {"vc120x64.exe", "vc120x64"},
    {"vc120x64.dll", "vc120x64"},
    {"vc120x64", "vc120x64"},
    {"vc120x64d.exe", "vc120x64d"},
    {"vc120x64d.dll", "vc120x64d"},
    {"vc120x64d", "vc120x64d"},
    {"arm", "arm"},
    {"armd", "armd"},
};
// A row added to or taken from the table stops the build until the count here is changed with it.
static_assert(sizeof build_tag_rules / sizeof build_tag_rules[0] == 41, "one entry per rule");

// The places tried after "./", relative to the module directory.
constexpr const char* module_relative_dirs[] = {
    "/",
    "/vc120/",
    "/vc120x64/",
    "/../",
    "/../zolta/",
    "/../zoltautils/",
    "/../zoltagrabbers/",
    "/../zoltautils/lib/",
    "/../../zolta/",
    "/../../zoltagrabbers/",
    "/../../zoltautils/",
    "/../Resources/",
};

}  // namespace

// The local static is initialised once, even when threads make the first call together, and later
// calls return the same string.
const std::string& own_module_file() {
    static const std::string file = platform::module_path();
    return file;
}

const std::string& own_module_dir() {
    static const std::string dir = [] {
        const std::string& file = own_module_file();
        const size_t slash = file.find_last_of(platform::path_separators());
        // The separator is cut off too, which is why the entries of module_relative_dirs begin
        // with "/".
        return slash == std::string::npos ? file : file.substr(0, slash);
    }();
    return dir;
}

// Only the success of the status query counts; the status it fills in is dropped, so the kind of
// entry is not tested here.
bool file_exists(const std::string& path) {
    platform::FileStatus status;
    return platform::file_status(path, status);
}

bool ends_with(const char* text, const char* suffix) { return detail::ends_with(text, suffix); }

std::string find_file(const std::string& name, bool throw_if_missing) {
    return detail::find_file_in(own_module_dir(), name, throw_if_missing);
}

std::string build_tag_of(const char* name) {
    std::string tag;
    // The loop has no early exit, so a later matching row overwrites an earlier one. With no match
    // the tag stays empty.
    for (const auto& rule : build_tag_rules) {
        if (detail::ends_with(name, rule.suffix)) tag = rule.tag;
    }
    return tag;
}

std::string module_build_tag() { return detail::build_tag_of_module(own_module_file()); }

// When no rule matches, the tag is empty and the result is just ".dll".
std::string module_build_dll_name() { return module_build_tag() + ".dll"; }

std::string module_build_exe_name() { return module_build_tag() + ".exe"; }

namespace detail {

std::vector<std::string> find_file_candidates(const std::string& module_dir,
                                              const std::string& name) {
    std::vector<std::string> candidates;
    candidates.reserve(1 + sizeof module_relative_dirs / sizeof module_relative_dirs[0]);
    // This one is relative to the current working directory, so a file there is found before one
    // of the same name near the module.
    candidates.push_back("./" + name);
    // Plain joining, with ".." left in: "/opt/app/bin" and "a.cfg" give
    // "/opt/app/bin/../zolta/a.cfg" for the entry "/../zolta/".
    for (const char* dir : module_relative_dirs) candidates.push_back(module_dir + dir + name);
    return candidates;
}

std::string find_file_in(const std::string& module_dir, const std::string& name,
                         bool throw_if_missing) {
    const std::vector<std::string> candidates = find_file_candidates(module_dir, name);
    for (const std::string& candidate : candidates) {
        if (file_exists(candidate)) return candidate;
    }
    // An empty string tells the caller that nothing was found; otherwise the exception lists the
    // candidates in the order they were tried.
    if (!throw_if_missing) return {};
    std::string message = "cannot find file " + name + ", tried:\n";
    for (const std::string& candidate : candidates) message += candidate + "\n";
    throw std::runtime_error(message);
}

std::string build_tag_of_module(const std::string& module_file) {
    const size_t slash = module_file.find_last_of(platform::path_separators());
    std::string stem = slash == std::string::npos ? module_file : module_file.substr(slash + 1);
    const size_t dot = stem.rfind('.');
    // Only the last extension goes: "core-vc120d.dll" becomes "core-vc120d" and matches the row
    // "vc120d", not the one with ".dll".
    if (dot != std::string::npos) stem.erase(dot);
    return build_tag_of(stem.c_str());
}

}  // namespace detail

}  // namespace utils
