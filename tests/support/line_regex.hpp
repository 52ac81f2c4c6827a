#pragma once

// The "(<line>)" of an assertion report in a death-test expression. GoogleTest matches with
// POSIX extended expressions on POSIX and with its own simple ones on Windows, which know \d
// but no bracket expressions.
#ifdef _WIN32
#define UTILS_TEST_LINE_RE "\\(\\d+\\)"
#else
#define UTILS_TEST_LINE_RE "\\([0-9]+\\)"
#endif
