#pragma once

// printf-style formatting into a new text, used by the whole library for its messages.

#include <cstdarg>
#include <string>

#include "utils/export.hpp"

namespace utils {

// Formats like printf into a new text. Output longer than 32767 characters is cut to its
// first 32767 characters, without error.
UTILS_API std::string format_text(const char* format, ...) UTILS_PRINTF_FORMAT(1, 2);

// As format_text, with a va_list.
UTILS_API std::string format_text_v(const char* format, va_list args) UTILS_PRINTF_FORMAT(1, 0);

}  // namespace utils
