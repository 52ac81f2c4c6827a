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
}  // namespace detail
}  // namespace utils
