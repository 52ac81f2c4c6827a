#pragma once

// File helpers that the library's sources share.

#include <cstdio>
#include <string>

namespace utils {
namespace detail {
// Appends what `stream` holds from its position to its end to `text`, in pieces, for files
// whose size says nothing (kernel attribute files). False on a read error (errno set).
bool read_to_end(std::FILE* stream, std::string& text);
}  // namespace detail
}  // namespace utils
