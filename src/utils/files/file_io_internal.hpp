#pragma once

// File helpers that the library's sources share.

#include <cstdint>
#include <cstdio>
#include <string>

namespace utils {
namespace detail {
// The size of the open `stream` in bytes (64-bit); leaves the stream at its start.
// Throws "cannot stat '" + name + "': " + reason.
uint64_t stream_size(std::FILE* stream, const std::string& name);
// Appends what `stream` holds from its position to its end to `text`, in pieces, for files
// whose size says nothing (kernel attribute files). False on a read error (errno set).
bool read_to_end(std::FILE* stream, std::string& text);
}  // namespace detail
}  // namespace utils
