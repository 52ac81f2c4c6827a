/*
 * Pins down, byte for byte, what a log line becomes for the system log: the local syslog line, the
 * RFC 5424 message, its octet-counted frame and the journal entry. Smaller tests cover severities,
 * calendar time, UTF-8 cutting and crash numbers. The writers fill a TextBuffer over storage the
 * caller owns, and its size tells how many bytes are text. A fixed identity and instant feed the
 * expected headers, so changing either means changing the literals.
 */
#include "utils/forward/syslog_format.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace utils::forward {
namespace {

// 2026-12-21 06:16:43.123456 UTC
constexpr uint64_t sample_time = 1797833803123456ull;

// Facility 16 enters the priority number as 16 * 8 + severity, so severity 6 appears as <134> and
// severity 3 as <131>.
SenderIdentity sample_identity() {
    SenderIdentity who;
    who.app_name = "app";
    who.hostname = "host1";
    who.pid = 4242;
    who.facility = 16;
    return who;
}

TEST(SyslogFormatTest, LevelsMapToSeveritiesWithoutEmergency) {
    struct Case {
        LogLevel level;
        int severity;
    };
    const std::vector<Case> cases = {{log_level_debug, 7},
                                     {log_level_info, 6},
                                     {log_level_warning, 4},
                                     {log_level_error, 3},
                                     {log_level_critical, 2}};
    for (const Case& c : cases) EXPECT_EQ(severity_of(c.level), c.severity) << c.level;
}

TEST(SyslogFormatTest, Utf8CutNeverSplitsACharacter) {
    struct Case {
        const char* name;
        std::string text;
        size_t max;
        size_t expected;
    };
    // A limit inside a character moves the cut back to that character's first byte. In the
    // four-byte case a limit of 4 would keep three of the emoji's bytes, so just the leading
    // letter remains.
    const std::vector<Case> cases = {
        {"fits", "abc", 5, 3},
        {"ascii", "abcdef", 4, 4},
        {"before a two-byte character", "ab\xc3\xa9", 3, 2},
        {"after a two-byte character", "ab\xc3\xa9z", 4, 4},
        {"inside a four-byte character", "a\xf0\x9f\x98\x80", 4, 1},
        {"zero", "\xc3\xa9", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_cut_length(c.text.data(), c.text.size(), c.max), c.expected) << c.name;
    }
}

TEST(SyslogFormatTest, CivilTimeMatchesTheCalendar) {
    struct Case {
        uint64_t time_us;
        long offset;
        CivilTime expected;
    };
    // The offset is in seconds and is added before the split into fields. One second after the
    // epoch at offset -7200 lies before 1970, so the sum has to be handled as signed.
    const std::vector<Case> cases = {
        {0, 0, {1970, 1, 1, 0, 0, 0, 0, 0}},
        {sample_time, 0, {2026, 12, 21, 6, 16, 43, 123456, 0}},
        {sample_time, 3600, {2026, 12, 21, 7, 16, 43, 123456, 3600}},
        {951825600000000ull, 0, {2000, 2, 29, 12, 0, 0, 0, 0}},
        {1000000, -7200, {1969, 12, 31, 22, 0, 1, 0, -7200}},
    };
    for (const Case& c : cases) {
        const CivilTime t = civil_time(c.time_us, c.offset);
        EXPECT_EQ(
            std::vector<long>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond}),
            std::vector<long>({c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                               c.expected.minute, c.expected.second, c.expected.microsecond}))
            << c.time_us << " " << c.offset;
    }
}

std::string local(const CivilTime& time, const std::string& text) {
    char storage[256];
    TextBuffer out{storage, sizeof storage};
    write_local_line(out, sample_identity(), 6, time, text.data(), text.size());
    return std::string(storage, out.size);
}

TEST(SyslogFormatTest, LocalLineIsWhatSyslogSends) {
    // The local form carries no host name, although the identity has one.
    EXPECT_EQ(local(civil_time(sample_time, 0), "hello"), "<134>Dec 21 06:16:43 app[4242]: hello");
    // Single-digit days are padded with a blank.
    EXPECT_EQ(local(civil_time(1796112000000000ull, 0), "x"), "<134>Dec  1 08:00:00 app[4242]: x");
}

TEST(SyslogFormatTest, Rfc5424MessageCarriesEveryHeaderField) {
    char storage[256];
    TextBuffer out{storage, sizeof storage};
    write_rfc5424(out, sample_identity(), 3, civil_time(sample_time, 0), "msg", 3);
    EXPECT_EQ(std::string(storage, out.size),
              "<131>1 2026-12-21T06:16:43.123456Z host1 app 4242 - - msg");
    TextBuffer zoned{storage, sizeof storage};
    // 06:16:43 UTC minus 5 h 30 min is 00:46:43. An empty message ends the line right after the
    // last dash, with no trailing blank.
    write_rfc5424(zoned, sample_identity(), 3, civil_time(sample_time, -(5 * 3600 + 1800)), "", 0);
    EXPECT_EQ(std::string(storage, zoned.size),
              "<131>1 2026-12-21T00:46:43.123456-05:30 host1 app 4242 - -");
}

TEST(SyslogFormatTest, HeaderFieldsAreCutAtCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        size_t limit;
        std::string expected;
    };
    // The two-byte character takes bytes 48 and 49, so a limit between them must drop it whole.
    const std::string long_app = std::string(47, 'a') + "\xc3\xa9";
    const std::vector<Case> cases = {
        {"empty is nil", "", app_name_limit, "-"},
        {"blanks and controls", "my app\t1", app_name_limit, "my_app_1"},
        {"cut before a straddling character", long_app, app_name_limit, std::string(47, 'a')},
        {"msgid limit", std::string(40, 'm'), msgid_limit, std::string(32, 'm')},
    };
    for (const Case& c : cases) EXPECT_EQ(header_field(c.text, c.limit), c.expected) << c.name;
}

TEST(SyslogFormatTest, JournalEntryUsesTheLengthFormForLineEnds) {
    // A crash number of -1 means none, and the entry then has no CRASH_NUMBER field.
    const std::string single = journal_entry(sample_identity(), 4, 77, -1, "one line");
    EXPECT_EQ(single,
              "MESSAGE=one line\nPRIORITY=4\nSYSLOG_FACILITY=16\nSYSLOG_IDENTIFIER=app\n"
              "SYSLOG_PID=4242\nTID=77\n");
    const std::string multi = journal_entry(sample_identity(), 2, 77, 3, "a\nb");
    // A value with a line end is written as the bare name, a line end, the length in eight
    // little-endian bytes, the data and a line end. The explicit size 8 keeps the zero bytes, at
    // which a C string would stop.
    const std::string expected_start =
        std::string("MESSAGE\n") + std::string("\x03\0\0\0\0\0\0\0", 8) + "a\nb\n";
    EXPECT_EQ(multi.substr(0, expected_start.size()), expected_start);
    EXPECT_NE(multi.find("\nCRASH_NUMBER=3\n"), std::string::npos);
}

TEST(SyslogFormatTest, FullBufferCutsTextButNeverALengthField) {
    // The name line and the length take 8 bytes each, and 16 do not fit into 12, so the field has
    // to be left out whole.
    char storage[12];
    TextBuffer out{storage, sizeof storage};
    write_journal(out, sample_identity(), 6, 1, -1, "x\ny", 3);
    EXPECT_TRUE(out.cut);
    EXPECT_EQ(std::string(storage, out.size).find("MESSAGE"), std::string::npos);
}

TEST(SyslogFormatTest, OctetFrameCountsBytes) {
    // The part before the last character is 8 bytes and that character adds 2, so the count is 10
    // for 9 characters.
    EXPECT_EQ(octet_frame("<14>1 x \xc3\xa9"), "10 <14>1 x \xc3\xa9");
}

TEST(SyslogFormatTest, CrashNumberComesFromTheCrashFileName) {
    struct Case {
        std::string text;
        long expected;
    };
    // The digits need an underscore after them: _crash07_ gives 7, but _crash12 at the end of the
    // text gives -1.
    const std::vector<Case> cases = {{"saved /var/crash/_crash07_prog.log", 7},
                                     {"no file", -1},
                                     {"_crash_x", -1},
                                     {"_crash12", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(crash_number_in(c.text.data(), c.text.size()), c.expected) << c.text;
}

}  // namespace
}  // namespace utils::forward
