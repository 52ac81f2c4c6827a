#pragma once

#include <cstdarg>
#include <string>

namespace utils {

// Formats like printf into a new text. Output longer than 32767 characters is cut to its
// first 32767 characters, without error.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As format_text, with a va_list.
std::string format_text_v(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace utils
