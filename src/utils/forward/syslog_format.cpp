/*
 * Renders log entries as a local syslog line, an RFC 5424 message or a list of journal fields. The
 * write_ functions fill a fixed TextBuffer from a time already split into civil fields, so the
 * crash handler can use them on memory reserved earlier. The functions returning std::string look
 * up the local offset, allocate a buffer large enough, run the same writers and shrink the result.
 * Text that does not fit is cut between UTF-8 characters and the buffer's cut flag is set.
 */
#include "utils/forward/syslog_format.hpp"

#include <cstring>
#include <ctime>

#include "utils/base/civil_date.hpp"
#include "utils/platform/platform.hpp"

namespace utils::forward {

namespace {

const char* const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Facility and severity share one number: facility 1 with severity 4 gives 1 * 8 + 4, written
// "<12>".
void append_pri(TextBuffer& out, const SenderIdentity& who, int severity) {
    out.append('<');
    out.append_number(static_cast<uint64_t>(who.facility) * 8 + static_cast<uint64_t>(severity));
    out.append('>');
}

// The time of day, "HH:MM:SS".
void append_clock(TextBuffer& out, const CivilTime& time) {
    out.append_number(static_cast<uint64_t>(time.hour), 2);
    out.append(':');
    out.append_number(static_cast<uint64_t>(time.minute), 2);
    out.append(':');
    out.append_number(static_cast<uint64_t>(time.second), 2);
}

void append_field(TextBuffer& out, const std::string& field) {
    out.append(field.data(), field.size());
}

// KEY=value\n, or KEY\n + 64-bit little-endian length + value + \n for a value with a line end.
void append_journal_field(TextBuffer& out, const char* key, const char* value, size_t length) {
    // A line end would finish the KEY=value form early, so only values without one may use it.
    if (std::memchr(value, '\n', length) == nullptr) {
        out.append(key);
        out.append('=');
        out.append(value, length);
        out.append('\n');
        return;
    }
    // The length form cannot be cut: leave the field out when it does not fit whole.
    const size_t key_length = std::strlen(key);
    // Key, line end, 8 length bytes, value, line end: a 10-byte value under MESSAGE needs 7 + 1 +
    // 8 + 10 + 1 = 27 bytes.
    if (out.capacity - out.size < key_length + 1 + 8 + length + 1) {
        out.cut = true;
        return;
    }
    out.append(key, key_length);
    out.append('\n');
    char size_bytes[8];
    uint64_t n = length;
    // Shifting gives the low byte first whatever the host's byte order: length 300 becomes 2c 01
    // and six zero bytes.
    for (char& byte : size_bytes) {
        byte = static_cast<char>(n & 0xff);
        n >>= 8;
    }
    out.append(size_bytes, sizeof size_bytes);
    out.append(value, length);
    out.append('\n');
}

void append_journal_number(TextBuffer& out, const char* key, uint64_t value) {
    out.append(key);
    out.append('=');
    out.append_number(value);
    out.append('\n');
}

// The capacity must cover the longest possible output, since the writer cuts at it instead of
// growing the string.
template <typename Write>
std::string to_string(size_t capacity, Write write) {
    std::string result(capacity, '\0');
    TextBuffer out{&result[0], result.size()};
    write(out);
    result.resize(out.size);
    return result;
}

}  // namespace

// Keeps size within capacity. With 2 bytes of room, a 3-byte character is left out whole; a later,
// shorter piece may still be added after such a cut.
void TextBuffer::append(const char* text, size_t length) {
    const size_t room = capacity - size;
    if (length > room) {
        length = utf8_cut_length(text, length, room);
        cut = true;
    }
    std::memcpy(data + size, text, length);
    size += length;
}

void TextBuffer::append(const char* text) { append(text, std::strlen(text)); }

// Collects digits from the lowest up, padding with zeros, then reverses them: 7 with min_digits 2
// is gathered as "7", "0" and written "07". Wider numbers are written in full, and 0 still gives
// one digit. The arrays hold the 20 digits of the largest 64-bit value; min_digits must not exceed
// 24.
void TextBuffer::append_number(uint64_t value, int min_digits) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < min_digits);
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    append(text, static_cast<size_t>(n));
}

int severity_of(LogLevel level) {
    switch (level) {
    case log_level_debug: return 7;
    case log_level_info: return 6;
    case log_level_warning: return 4;
    case log_level_error: return 3;
    case log_level_critical: return 2;
    }
    // A value outside the listed levels is sent as informational.
    return 6;
}

// Returns the longest length up to max that splits no character. For the bytes 61 c3 a9 and max 2,
// text[2] is a continuation byte, so end steps back to 1 and the c3 goes too. Reading text[max]
// stays inside the text because length is larger than max here.
size_t utf8_cut_length(const char* text, size_t length, size_t max) {
    if (length <= max) return length;
    size_t end = max;
    // Step back over continuation bytes to the lead byte of the character that straddles the cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    return end;
}

// The offset is added before splitting, so the date is the local one. It holds whole seconds,
// which is why the microseconds can come straight from time_us.
CivilTime civil_time(uint64_t time_us, long offset_s) {
    const int64_t seconds = static_cast<int64_t>(time_us / 1000000) + offset_s;
    CivilTime t{};
    t.microsecond = static_cast<long>(time_us % 1000000);
    t.offset_s = offset_s;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division rounds toward zero, so a time before 1970 needs a borrow: time 0 with offset -3600
    // leaves rest -3600, which becomes 82800 on day -1, or 23:00 the day before.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    const utils::detail::CivilDate date = utils::detail::civil_from_days(days);
    t.day = date.day;
    t.month = date.month;
    t.year = static_cast<int>(date.year);
    return t;
}

// Blanks separate the header's fields, so a blank, control byte or DEL inside one becomes an
// underscore: "my app" turns into "my_app". Bytes above 127 stay, and the cut respects UTF-8. An
// empty field becomes "-", RFC 5424's mark for no value, so the field count holds.
std::string header_field(const std::string& text, size_t limit) {
    std::string field = text;
    for (char& c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte == 127) c = '_';
    }
    field.resize(utf8_cut_length(field.data(), field.size(), limit));
    return field.empty() ? "-" : field;
}

// Produces for example "<12>Dec  1 08:05:09 app[42]: text". This form carries neither year nor
// offset, so the time passed in should already be local.
void write_local_line(TextBuffer& out, const SenderIdentity& who, int severity,
                      const CivilTime& time, const char* text, size_t length) {
    append_pri(out, who, severity);
    out.append(month_names[(time.month - 1) % 12]);
    out.append(' ');
    // The day is padded with a blank, as syslog() writes it ("Dec  1").
    if (time.day < 10) out.append(' ');
    out.append_number(static_cast<uint64_t>(time.day));
    out.append(' ');
    append_clock(out, time);
    out.append(' ');
    append_field(out, who.app_name);
    out.append('[');
    out.append_number(static_cast<uint64_t>(who.pid));
    out.append("]: ");
    out.append(text, length);
}

// Writes the identity's fields as they stand, without escaping. They must have been through
// header_field, or be valid structured data, because a stray blank would shift the fields after
// it.
void write_rfc5424(TextBuffer& out, const SenderIdentity& who, int severity, const CivilTime& time,
                   const char* text, size_t length) {
    append_pri(out, who, severity);
    out.append("1 ");
    out.append_number(static_cast<uint64_t>(time.year), 4);
    out.append('-');
    out.append_number(static_cast<uint64_t>(time.month), 2);
    out.append('-');
    out.append_number(static_cast<uint64_t>(time.day), 2);
    out.append('T');
    append_clock(out, time);
    out.append('.');
    out.append_number(static_cast<uint64_t>(time.microsecond), 6);
    if (time.offset_s == 0) {
        out.append('Z');
    } else {
        // The sign is written separately and the division works on the magnitude: -12600 gives
        // "-03:30".
        const long offset = time.offset_s < 0 ? -time.offset_s : time.offset_s;
        out.append(time.offset_s < 0 ? '-' : '+');
        out.append_number(static_cast<uint64_t>(offset / 3600), 2);
        out.append(':');
        out.append_number(static_cast<uint64_t>(offset / 60 % 60), 2);
    }
    out.append(' ');
    append_field(out, who.hostname);
    out.append(' ');
    append_field(out, who.app_name);
    out.append(' ');
    out.append_number(static_cast<uint64_t>(who.pid));
    out.append(' ');
    append_field(out, who.msgid);
    out.append(' ');
    append_field(out, who.structured_data);
    // An empty text leaves no trailing blank.
    if (length > 0) {
        out.append(' ');
        out.append(text, length);
    }
}

void write_journal(TextBuffer& out, const SenderIdentity& who, int severity, long thread_id,
                   long crash_number, const char* text, size_t length) {
    append_journal_field(out, "MESSAGE", text, length);
    append_journal_number(out, "PRIORITY", static_cast<uint64_t>(severity));
    append_journal_number(out, "SYSLOG_FACILITY", static_cast<uint64_t>(who.facility));
    append_journal_field(out, "SYSLOG_IDENTIFIER", who.app_name.data(), who.app_name.size());
    append_journal_number(out, "SYSLOG_PID", static_cast<uint64_t>(who.pid));
    append_journal_number(out, "TID", static_cast<uint64_t>(thread_id));
    // A negative number means there is none, as crash_number_in reports it, and the field is left
    // out.
    if (crash_number >= 0) {
        append_journal_number(out, "CRASH_NUMBER", static_cast<uint64_t>(crash_number));
    }
}

std::string local_line(const SenderIdentity& who, int severity, uint64_t time_us,
                       const std::string& text) {
    const CivilTime time = civil_time(time_us, local_offset_at(time_us));
    // The 64 bytes cover the parts around name and text, which take at most 45 even with a
    // 20-digit process id.
    return to_string(text.size() + who.app_name.size() + 64, [&](TextBuffer& out) {
        write_local_line(out, who, severity, time, text.data(), text.size());
    });
}

std::string rfc5424_message(const SenderIdentity& who, int severity, uint64_t time_us,
                            const std::string& text) {
    const CivilTime time = civil_time(time_us, local_offset_at(time_us));
    const size_t header = who.app_name.size() + who.hostname.size() + who.msgid.size() +
                          who.structured_data.size() + 80;
    return to_string(text.size() + header, [&](TextBuffer& out) {
        write_rfc5424(out, who, severity, time, text.data(), text.size());
    });
}

std::string journal_entry(const SenderIdentity& who, int severity, long thread_id,
                          long crash_number, const std::string& text) {
    // The slack holds the keys, numbers and length bytes. Too little would lose a multi-line
    // message entirely, since its length form is not cut.
    return to_string(text.size() + who.app_name.size() + 200, [&](TextBuffer& out) {
        write_journal(out, who, severity, thread_id, crash_number, text.data(), text.size());
    });
}

// The count is in bytes and excludes itself and the blank: "hello" becomes "5 hello". A receiver
// can thus split the stream even when messages contain line ends.
std::string octet_frame(const std::string& message) {
    return std::to_string(message.size()) + " " + message;
}

// Finds the first marker followed by one to ten digits and an underscore: "app_crash17_x" gives
// 17. A marker without that shape is passed over and the search continues; -1 means none matched.
// The text needs no terminating zero.
long crash_number_in(const char* text, size_t length) {
    static const char marker[] = "_crash";
    const size_t marker_length = sizeof marker - 1;
    for (size_t i = 0; i + marker_length < length; ++i) {
        if (std::memcmp(text + i, marker, marker_length) != 0) continue;
        size_t j = i + marker_length;
        long number = 0;
        size_t digits = 0;
        while (j < length && text[j] >= '0' && text[j] <= '9' && digits < 10) {
            number = number * 10 + (text[j] - '0');
            ++j;
            ++digits;
        }
        if (digits > 0 && j < length && text[j] == '_') return number;
    }
    return -1;
}

// Reads the local wall-clock time back as if it were UTC; the difference is the offset. If 12:00
// UTC is 14:00 locally, the result is 7200. It is worked out for the given moment because daylight
// saving can change it. On failure it returns 0, so the time is rendered as UTC.
long local_offset_at(uint64_t time_us) {
    const auto seconds = static_cast<int64_t>(time_us / 1000000);
    std::tm local{};
    if (!platform::local_time(seconds, local)) return 0;
    bool ok = false;
    const int64_t as_utc = platform::make_utc_time(local, ok);
    return ok ? static_cast<long>(as_utc - seconds) : 0;
}

}  // namespace utils::forward
