#pragma once

// Text encoders and code-page converters.

#include <string>

namespace utils {

// The UTF-16 string up to its terminator, as UTF-8; invalid units become U+FFFD.
std::string wide_to_utf8(const char16_t* text);
std::string wide_to_utf8(const std::u16string& text);

}  // namespace utils
