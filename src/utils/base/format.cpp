/*
 * Expands printf-style formats into a std::string through a fixed stack buffer, so a text longer
 * than 32767 bytes comes back cut there.
 */
#include "utils/format.hpp"

#include <cstdio>

namespace utils {

std::string format_text_v(const char* format, va_list args) {
    char buffer[32768];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text_v(format, args);
    va_end(args);
    return text;
}

}  // namespace utils
