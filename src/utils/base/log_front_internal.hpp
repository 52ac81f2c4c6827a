#pragma once

// The log front end's calls for the set-up, and the seams of its tests.

#include <cstdint>

namespace utils {
namespace detail {

// The clock of the stamped entries and the line assembler: time_now unless a test sets
// another. Returns the previous one. Set it only while no other thread logs.
using LogClock = uint64_t (*)();
LogClock set_log_clock(LogClock clock);

// One stamped line for every key whose messages the repeat filter still suppresses, in the
// global logger's file and to its listeners, the oldest suppression first: the stamp, the
// level word of the message that began the suppression, "(%i messages suppressed) " with the
// messages dropped and not yet reported, then the first 200 bytes of that message's text (a
// line end added when it has none). Each key is reported once for what it dropped; no verdict
// changes. Does nothing without a global logger. Called by shutdown_logging before the logger
// goes; logging calls meanwhile wait for no more than one shard's look-up.
void report_suppressed_tail();

// Empties the repeat filter (records and purge time) and the line assembler's pending text.
void reset_log_front();

}  // namespace detail
}  // namespace utils
