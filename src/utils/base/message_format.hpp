#pragma once

// The printf expansion of the log front end: what vsnprintf writes, without its cost for the
// conversions log messages use most.

#include <cstdarg>
#include <cstddef>

namespace utils::detail {

// Writes into `out` exactly what vsnprintf(out, size, format, args) would and returns what it
// would. Plain text and the conversions %d %i %u %x %X %c %s %% without flags, width or
// precision (with the length modifiers hh h l ll z j t) are expanded here; a format with
// anything else, a null %s, or output that does not fit is left to vsnprintf whole.
int format_message(char* out, size_t size, const char* format, va_list args);

}  // namespace utils::detail
