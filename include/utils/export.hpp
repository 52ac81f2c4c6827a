#pragma once

// Macros of the public declarations.
//
// UTILS_API marks what the shared library exports; the library is built with hidden
// visibility, so anything without it stays inside. A static build needs nothing: on Windows
// the library is static, and the mark is empty there.
//
// UTILS_PRINTF_FORMAT(format_index, first_argument) lets the compiler check printf-like
// arguments; empty where the compiler lacks the attribute.

#if defined(_WIN32) || defined(__CYGWIN__)
#define UTILS_API
#elif defined(__GNUC__) || defined(__clang__)
#define UTILS_API __attribute__((visibility("default")))
#else
#define UTILS_API
#endif

#if defined(__GNUC__) || defined(__clang__)
#define UTILS_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(printf, format_index, first_argument)))
#else
#define UTILS_PRINTF_FORMAT(format_index, first_argument)
#endif
