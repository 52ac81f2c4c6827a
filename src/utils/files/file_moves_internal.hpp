#pragma once

// File copies of the library's own file work (moves across devices, copies of log files).

#include <string>

namespace utils::detail {

// Copies the regular file `source` to `target`. Neither name is followed when it is a symbolic
// link, a FIFO or device never blocks, and a file with a second name (a hard link) is neither
// read nor written. `replace`: an existing regular target is emptied and overwritten; otherwise
// any existing target name fails. Throws boost::filesystem::filesystem_error ("copy_file", both
// paths, the system error).
void copy_regular_file(const std::string& source, const std::string& target, bool replace);

}  // namespace utils::detail
