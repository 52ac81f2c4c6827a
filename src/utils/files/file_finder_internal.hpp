#pragma once

// The search of find_file around a given directory, for tests.

#include <string>
#include <vector>

namespace utils {
namespace detail {

// The 13 candidates of find_file for `name` around `module_dir`, in order.
std::vector<std::string> find_file_candidates(const std::string& module_dir,
                                              const std::string& name);
// find_file around `module_dir` in place of the module's own directory.
std::string find_file_in(const std::string& module_dir, const std::string& name,
                         bool throw_if_missing);
// The build tag of the stem of `module_file`.
std::string build_tag_of_module(const std::string& module_file);

}  // namespace detail
}  // namespace utils
