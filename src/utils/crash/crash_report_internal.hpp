#pragma once

// The report of the crash handler, assembled in fixed buffers in the dying thread, and the
// state prepared for it at install and refresh.

#include <cstdint>

#include "utils/platform/crash_platform.hpp"

namespace utils::detail {

// Seconds to add to UTC for the local stamp of the report; cached by refresh_crash_state.
void set_crash_utc_offset(long seconds);

// Reads again what the report needs that may have changed: the local zone's offset, and the
// module list when libraries were loaded or unloaded. Allocates; not for the handler.
void refresh_crash_state();

// Writes the report of `event` (see crash_handler.hpp). Async-signal-safe.
void report_crash(const platform::FatalEvent& event);

// "%Y%m%d %H:%M:%S " of `ms` milliseconds since 1970 UTC shifted by `offset` seconds.
void put_crash_stamp(platform::CrashText& out, int64_t ms, long offset);

// The first line of the report, stamped as the log stamps a critical line.
void put_crash_headline(platform::CrashText& out, const platform::FatalEvent& event,
                        const char* thread_name, int64_t ms, long offset);

// The crash number of a crash log or dump name ("_crashNN_....log" or ".dmp", two digits at
// least), or -1 for any other name.
int64_t crash_number_of(const char* name);

}  // namespace utils::detail
