// The parts of the crash report that are plain computation: the stamp, the first line and the
// reading of crash numbers from file names.

#include "utils/crash/crash_report_internal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using utils::platform::CrashText;
using utils::platform::FatalEvent;

// Takes the time in milliseconds since 1970 and the offset in seconds. The result is built from
// data() and size(), so it does not rely on a terminating zero in the buffer.
std::string stamp(int64_t ms, long offset) {
    char buffer[64];
    CrashText text(buffer, sizeof buffer);
    utils::detail::put_crash_stamp(text, ms, offset);
    return std::string(text.data(), text.size());
}

TEST(CrashReportTest, StampIsTheLogsFormatOfTheShiftedTime) {
    struct Case {
        const char* name;
        int64_t ms;
        long offset;
        const char* expected;
    };
    // The offset is added before the date is worked out: 1798761599 s is 20261231 23:59:59 UTC,
    // and 3600 s more gives 20270101 00:59:59. The last row needs division that rounds down:
    // second -1 belongs to the day before the epoch, at 23:59:59, not to day 0.
    const Case cases[] = {
        {"epoch", 0, 0, "19700101 00:00:00 "},
        {"milliseconds are cut", 999, 0, "19700101 00:00:00 "},
        {"leap day", 951782400000, 0, "20000229 00:00:00 "},
        {"offset east crosses the day", 1798761599000, 3600, "20270101 00:59:59 "},
        {"offset west crosses the year", 1798761600000, -3600, "20261231 23:00:00 "},
        {"before 1970", -1000, 0, "19691231 23:59:59 "},
    };
    for (const Case& c : cases) EXPECT_EQ(stamp(c.ms, c.offset), c.expected) << c.name;
}

// Time and offset are fixed at 0, so each expected line starts with the stamp of the epoch.
std::string headline(const FatalEvent& event, const char* thread_name) {
    char buffer[512];
    CrashText text(buffer, sizeof buffer);
    utils::detail::put_crash_headline(text, event, thread_name, 0, 0);
    return std::string(text.data(), text.size());
}

TEST(CrashReportTest, HeadlineNamesTheEventItsAddressOrSenderAndTheThread) {
    FatalEvent fault;
    fault.name = "SIGSEGV";
    fault.signal = 11;
    fault.code = 1;
    fault.has_address = true;
    fault.address = 0x10;
    fault.thread_id = 42;
    EXPECT_EQ(headline(fault, "worker"),
              "19700101 00:00:00 CRITICAL: crash: SIGSEGV (code 1) at address 0x10, thread 42 "
              "\"worker\"\n");

    FatalEvent sent;
    sent.name = "SIGABRT";
    sent.signal = 6;
    // The code is stored unsigned but has to be printed signed, so -6 must come back as "-6" and
    // not as 4294967290.
    sent.code = static_cast<uint32_t>(-6);
    sent.sent = true;
    sent.sender_pid = 7;
    sent.sender_uid = 1000;
    sent.thread_id = 7;
    // An empty thread name and a null one, used further down, both leave out the quoted name.
    EXPECT_EQ(headline(sent, ""),
              "19700101 00:00:00 CRITICAL: crash: SIGABRT (code -6) sent by process 7 (uid 1000), "
              "thread 7\n");

    FatalEvent terminate;
    terminate.kind = FatalEvent::terminate;
    terminate.name = "std::terminate";
    terminate.thread_id = 3;
    EXPECT_EQ(headline(terminate, nullptr),
              "19700101 00:00:00 CRITICAL: crash: std::terminate without an exception in flight, "
              "thread 3\n");
    // The same event with a type set changes from "without an exception in flight" to the form
    // that names the exception.
    terminate.exception_type = "std::logic_error";
    terminate.exception_what = "bad";
    EXPECT_EQ(headline(terminate, nullptr),
              "19700101 00:00:00 CRITICAL: crash: std::terminate with an uncaught exception of "
              "type std::logic_error: bad, thread 3\n");
}

// The stamp with its space takes 18 of the 20 bytes, so "CR" is all that fits of the rest. The
// whole buffer is used, with no byte kept for a terminator.
TEST(CrashReportTest, HeadlineIsCutToItsBuffer) {
    FatalEvent fault;
    fault.name = "SIGSEGV";
    char buffer[20];
    CrashText text(buffer, sizeof buffer);
    utils::detail::put_crash_headline(text, fault, "x", 0, 0);
    EXPECT_EQ(std::string(text.data(), text.size()), "19700101 00:00:00 CR");
}

// The number is read as decimal whatever its leading zeros, so 007 is 7. -1 marks a name that does
// not count: a single digit, no underscore after the digits, another extension, no leading
// underscore, or a number of eleven digits, although that would fit in int64_t.
TEST(CrashReportTest, CrashNumbersAreReadFromLogsAndDumpsOfAnyStem) {
    struct Case {
        const char* name;
        int64_t expected;
    };
    const Case cases[] = {
        {"_crash00_app.log", 0},
        {"_crash07_app.dmp", 7},
        {"_crash123_app.log", 123},
        {"_crash007__app.log", 7},
        // Stems the library may name in other ways count as well: a number is never reused.
        {"_crash12_My.App.log", 12},
        {"_crash5_app.log", -1},
        {"_crash05app.log", -1},
        {"_crash05_app.txt", -1},
        {"_crash05_.lo", -1},
        {"crash05_app.log", -1},
        {"_crash99999999999_app.log", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::detail::crash_number_of(c.name), c.expected) << c.name;
    }
}

}  // namespace
