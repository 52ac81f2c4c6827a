#include "utils/encoders.hpp"

#include "utils/platform/platform.hpp"

namespace utils {

std::string wide_to_utf8(const char16_t* text) {
    std::u16string units;
    if (text != nullptr) units = text;
    return platform::utf16_to_utf8(units);
}

std::string wide_to_utf8(const std::u16string& text) {
    // Up to the terminator, as for a character string.
    return wide_to_utf8(text.c_str());
}

}  // namespace utils
