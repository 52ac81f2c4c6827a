#pragma once

// The wire forms of forwarded entries: the local system log's line, RFC 5424 messages with
// octet-counting frames, and journal entries. Everything writes into a TextBuffer over storage
// the caller owns, with no allocation and no lock, so that a crash handler can use the same code
// on a buffer reserved in advance; std::string forms wrap it for the sender threads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/log_sink.hpp"

namespace utils::forward {

// Appends to fixed storage; what does not fit is cut (and `cut` set), never a partial UTF-8
// character where the appender knows the text is UTF-8.
struct TextBuffer {
    char* data;
    size_t capacity;
    size_t size = 0;
    bool cut = false;

    void append(const char* text, size_t length);
    void append(const char* text);
    void append(char c) { append(&c, 1); }
    void append_number(uint64_t value, int min_digits = 1);
};

// The syslog severity of a level: debug 7, info 6, warning 4, error 3, critical 2.
int severity_of(LogLevel level);

// The length of the longest start of `text[0, length)` of at most `max` bytes that ends on a
// UTF-8 character boundary.
size_t utf8_cut_length(const char* text, size_t length, size_t max);

// Calendar fields of a time: `time_us` microseconds since 1970 shifted by `offset_s` seconds.
struct CivilTime {
    int year, month, day, hour, minute, second;
    long microsecond;
    long offset_s;
};
CivilTime civil_time(uint64_t time_us, long offset_s);

// Who sends: the header fields of every message.
struct SenderIdentity {
    std::string app_name;     // APP-NAME / SYSLOG_IDENTIFIER / the tag of the local line
    std::string hostname;     // RFC 5424 HOSTNAME
    std::string msgid = "-";  // RFC 5424 MSGID
    std::string structured_data = "-";
    long pid = 0;
    int facility = 1;  // user-level
};

// RFC 5424 field limits, in bytes.
constexpr size_t hostname_limit = 255;
constexpr size_t app_name_limit = 48;
constexpr size_t procid_limit = 128;
constexpr size_t msgid_limit = 32;

// A header field as RFC 5424 takes it: blanks and control characters become "_", the text is cut
// to `limit` bytes at a character boundary, an empty field is "-".
std::string header_field(const std::string& text, size_t limit);

// "<PRI>Mmm dd hh:mm:ss app[pid]: text", as the C library's syslog() sends it (`time` in local
// calendar fields).
void write_local_line(TextBuffer& out, const SenderIdentity& who, int severity,
                      const CivilTime& time, const char* text, size_t length);
// "<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD MSG"; `who`'s fields must already be
// header fields.
void write_rfc5424(TextBuffer& out, const SenderIdentity& who, int severity, const CivilTime& time,
                   const char* text, size_t length);
// One journal entry: MESSAGE, PRIORITY, SYSLOG_FACILITY, SYSLOG_IDENTIFIER, SYSLOG_PID, TID and,
// for a crash number of 0 or more, CRASH_NUMBER; a value with a line end in the length form.
void write_journal(TextBuffer& out, const SenderIdentity& who, int severity, long thread_id,
                   long crash_number, const char* text, size_t length);

// std::string forms for the sender threads.
std::string local_line(const SenderIdentity& who, int severity, uint64_t time_us,
                       const std::string& text);
std::string rfc5424_message(const SenderIdentity& who, int severity, uint64_t time_us,
                            const std::string& text);
std::string journal_entry(const SenderIdentity& who, int severity, long thread_id,
                          long crash_number, const std::string& text);
// "LEN SP MSG" (RFC 6587 octet counting).
std::string octet_frame(const std::string& message);

// The crash number that a report names through its crash file ("_crashNN_"), or -1.
long crash_number_in(const char* text, size_t length);

// The offset of local time from UTC at `time_us`, in seconds (0 when the zone is unknown).
long local_offset_at(uint64_t time_us);

}  // namespace utils::forward
