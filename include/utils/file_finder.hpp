#pragma once

// Finding run-time files around the module that holds the library code, and the module's
// build tag.

#include <string>
#include <vector>

#include "utils/export.hpp"

namespace utils {

// Absolute path of the executable or shared library that holds the library code.
// Computed on first use (safe when several threads get there at once) and kept.
UTILS_API const std::string& own_module_file();

// own_module_file() cut at its last "/" (the separator removed); the whole text when it has
// none. Computed on first use and kept.
UTILS_API const std::string& own_module_dir();

// True when the file-status query succeeds for `path` (a file or a directory alike).
UTILS_API bool file_exists(const std::string& path);

// True when `text` ends with `suffix` (bytes compared exactly); an empty suffix always matches.
UTILS_API bool ends_with(const char* text, const char* suffix);

// The first of 13 places around the module directory MD where `name` exists, as built:
// "./" + name, MD + "/" + name, then MD + "/vc120/", "/vc120x64/", "/../", "/../zolta/",
// "/../zoltautils/", "/../zoltagrabbers/", "/../zoltautils/lib/", "/../../zolta/",
// "/../../zoltagrabbers/", "/../../zoltautils/" and "/../Resources/" + name.
// When none exists: the empty text, or, with `throw_if_missing`, std::runtime_error with
// "cannot find file NAME, tried:\n" and every candidate on a line of its own.
UTILS_API std::string find_file(const std::string& name, bool throw_if_missing);

// The build tag that `name` ends with ("plugin-vc120x64d" -> "vc120x64d",
// "tool_vc71e.exe" -> "vc71"); empty when it has none. Letter case counts.
UTILS_API std::string build_tag_of(const char* name);

// build_tag_of() the stem of own_module_file().
UTILS_API std::string module_build_tag();
// module_build_tag() + ".dll".
UTILS_API std::string module_build_dll_name();
// module_build_tag() + ".exe".
UTILS_API std::string module_build_exe_name();

}  // namespace utils
