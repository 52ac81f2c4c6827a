/*
 * Tests the logging front end: what reaches stderr, the log file and the listeners, how lines are
 * stamped, cut and coloured, and when repeats are dropped. LogFront puts a fake clock and a
 * recording logger in place, so a test sets fake_now, logs and compares what each side received;
 * LogLevels builds on it with a logger that keeps time and thread. The colour cases run in a child
 * with a terminal as stderr, and CheckRepeat calls the repeat filter directly with times of its
 * own. Clock, threshold, logger slot and filter are shared by the process, so the fixtures reset
 * what they use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#ifndef _WIN32
#include "support/child_run.hpp"
#endif
#include "support/line_regex.hpp"
#include "support/repeat_reference.hpp"
#include "support/test_support.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "utils/numbers.hpp"
#include "utils/base/log_front_internal.hpp"
#include "utils/platform/platform.hpp"

namespace {

// Times in these tests count microseconds, as the front end's clock does.
constexpr uint64_t second = 1000000;
constexpr uint64_t minute = 60 * second;
constexpr uint64_t hour = 3600 * second;
// 2024-01-31 23:59:07 UTC.
constexpr uint64_t jan31 = 1706745547 * second;

// What the front end hands over to a logger.
class RecordingLogger : public utils::Logger {
public:
    RecordingLogger() = default;

    void notify_listeners(utils::LogLevel level, const std::string& text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // The text arrives here without the timestamp and level word that write gets.
        messages.emplace_back(level, text);
        // The shared list of events shows the order between the three kinds of call, which the
        // separate lists cannot.
        events.push_back("notify");
    }
    void write(const char* text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        writes.emplace_back(text);
        events.push_back("write");
    }
    void save_crash_log() override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++crash_saves;
        events.push_back("save");
    }

    std::vector<std::pair<int, std::string>> messages;
    std::vector<std::string> writes;
    std::vector<std::string> events;
    int crash_saves = 0;

private:
    std::mutex mutex_;
};

// Atomic, because some tests log from, or set the time on, a second thread.
std::atomic<uint64_t> fake_now{jan31};
// A plain function, since set_log_clock takes a function pointer.
uint64_t fake_clock() { return fake_now.load(); }

// A fresh front end on a fake clock in UTC, with a recording logger in the global slot.
class LogFront : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied at once: the setenv below may invalidate the pointer that getenv returned.
        if (tz != nullptr) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        // Clears the repeat counts of earlier tests. Many cases log the same "x\n" or "disk
        // full\n", and more than 100 of one text would start to be dropped.
        utils::detail::reset_log_front();
        fake_now = jan31;
        old_clock_ = utils::detail::set_log_clock(&fake_clock);
        utils::set_global_logger(&logger);
    }
    void TearDown() override {
        // The slot is emptied first, because the logger member is destroyed right after the test.
        utils::set_global_logger(nullptr);
        utils::detail::set_log_clock(old_clock_);
        utils::detail::reset_log_front();
        // Keeps a TZ that was not set apart from one that was set to an empty text.
        if (old_tz_) {
            setenv("TZ", old_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Runs `f` and returns what it wrote to stderr.
    static std::string stderr_of(const std::function<void()>& f) {
        // While captured, stderr is not a terminal, so the texts come without colour sequences.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    RecordingLogger logger;

private:
    utils::detail::LogClock old_clock_ = nullptr;
    std::optional<std::string> old_tz_;
};

using Message = std::pair<int, std::string>;
using Messages = std::vector<Message>;
using Texts = std::vector<std::string>;

TEST_F(LogFront, InfoLineLayoutAndWhatTheLoggerReceives) {
    EXPECT_EQ(stderr_of([] { utils::log_info("x\n"); }), "20240131 23:59:07 x\n");
    EXPECT_EQ(logger.messages, (Messages{{utils::log_level_info, "x\n"}}));
    EXPECT_EQ(logger.writes, (Texts{"20240131 23:59:07 x\n"}));
    // Listeners are told before the line goes to the file.
    EXPECT_EQ(logger.events, (Texts{"notify", "write"}));
    EXPECT_EQ(logger.crash_saves, 0);
}

TEST_F(LogFront, WarningCarriesTheLevelWordInTheLineOnly) {
    EXPECT_EQ(stderr_of([] { utils::log_warning("disk %s\n", "full"); }),
              "20240131 23:59:07 WARNING: disk full\n");
    // The level travels as a value beside the text, so the listeners' copy needs no level word.
    EXPECT_EQ(logger.messages, (Messages{{utils::log_level_warning, "disk full\n"}}));
    EXPECT_EQ(logger.writes, (Texts{"20240131 23:59:07 WARNING: disk full\n"}));
}

TEST_F(LogFront, CriticalIsWrittenThenSavedAndNeverFiltered) {
    std::string err = stderr_of([] {
        // Ten times the 100 at which the repeat filter starts to drop a text, so a filtered
        // critical entry would show up in the counts.
        for (int i = 0; i < 1000; ++i) utils::log_critical("engine stopped\n");
    });
    EXPECT_EQ(logger.writes.size(), 1000u);
    EXPECT_EQ(logger.crash_saves, 1000);
    EXPECT_EQ(logger.messages.front(), Message(utils::log_level_critical, "engine stopped\n"));
    EXPECT_EQ(logger.writes.back(), "20240131 23:59:07 CRITICAL: engine stopped\n");
    // Checks the first entry's three events; the save comes last, after the line has been written.
    EXPECT_EQ((Texts{logger.events.begin(), logger.events.begin() + 3}),
              (Texts{"notify", "write", "save"}));
    // Each of the 1000 lines went to the console as well, and all have the same length.
    EXPECT_EQ(err.size(), 1000 * logger.writes.back().size());
}

TEST_F(LogFront, QuietEntriesSkipTheConsoleOnly) {
    EXPECT_EQ(stderr_of([] {
                  utils::log_info_quiet("q\n");
                  utils::log_plain_quiet("p\n");
              }),
              "");
    // The quiet plain text has no timestamp, as with log_plain.
    EXPECT_EQ(logger.writes, (Texts{"20240131 23:59:07 q\n", "p\n"}));
    EXPECT_EQ(logger.messages, (Messages{{0, "q\n"}, {0, "p\n"}}));
}

TEST_F(LogFront, LongMessagesAreCutToTheBuffer) {
    const std::string big(70000, 'x');
    stderr_of([&] { utils::log_info("%s\n", big.c_str()); });
    ASSERT_EQ(logger.writes.size(), 1u);
    // The limit covers the whole line: an 18-character timestamp, 65516 letters and the line end
    // make 65535.
    EXPECT_EQ(logger.writes[0].size(), 65535u);
    EXPECT_EQ(logger.writes[0].back(), '\n');
    // The listeners get the same cut text without the 18 characters of the timestamp: 65517, line
    // end included.
    EXPECT_EQ(logger.messages[0].second.size(), 65535u - 18u);

    stderr_of([&] { utils::log_critical("%s\n", big.c_str()); });
    ASSERT_EQ(logger.writes.size(), 2u);
    EXPECT_EQ(logger.writes[1].size(), 65535u);
    // Unlike the info line above, a cut critical line ends in the text itself: its line end lay
    // past the limit and is not put back.
    EXPECT_EQ(logger.writes[1].back(), 'x');

    const std::string err = stderr_of([&] { utils::log_plain("%s", big.c_str()); });
    // Without a timestamp the full 65535 characters are left for the text.
    EXPECT_EQ(err, big.substr(0, 65535));
}

TEST_F(LogFront, FloodIsCutAndTheNoteCountsTheDropped) {
    std::string err = stderr_of([] {
        for (int i = 0; i < 150; ++i) {
            // Steps of 10 ms: the 150 warnings span 1.49 seconds, far within the filter's hour.
            fake_now = jan31 + static_cast<uint64_t>(i) * 10000;
            utils::log_warning("disk full\n");
        }
    });
    // The first 100 pass, and numbers 101 to 150 are the 50 that the note reports below.
    EXPECT_EQ(logger.writes.size(), 100u);
    // More than a minute after the 101st (the first dropped, at one second).
    fake_now = jan31 + 62 * second;
    err = stderr_of([] { utils::log_warning("disk full\n"); });
    // The note stands before the line end, and the stamp is 62 seconds after 23:59:07.
    EXPECT_EQ(err, "20240201 00:00:09 WARNING: disk full (50 messages suppressed)\n");
    EXPECT_EQ(logger.messages.back().second, "disk full (50 messages suppressed)\n");
    EXPECT_EQ(logger.writes.size(), 101u);
}

TEST_F(LogFront, SuppressedTailIsOneLinePerTextStillDropping) {
    // 300 warnings: 200 dropped. 150 long info lines: 50 dropped. A third text's drops were
    // all carried by the note of a later line: nothing left to report.
    const std::string long_text(250, 'y');
    stderr_of([&] {
        for (int i = 0; i < 300; ++i) {
            fake_now = jan31 + static_cast<uint64_t>(i) * 10000;
            utils::log_warning("disk full\n");
        }
        for (int i = 0; i < 150; ++i) {
            fake_now = jan31 + 4 * second + static_cast<uint64_t>(i) * 10000;
            utils::log_info_quiet("%s\n", long_text.c_str());
        }
        fake_now = jan31 + 8 * second;
        // One more than the filter lets through: 100 are shown and one is dropped.
        for (int i = 0; i < 101; ++i) utils::log_info("noted\n");
        fake_now = jan31 + 70 * second;
        // 62 seconds after that drop, so this line is shown again and its note takes the one drop
        // with it.
        utils::log_info("noted\n");
    });
    EXPECT_EQ(logger.writes.back(), "20240201 00:00:17 noted (1 messages suppressed)\n");
    logger.messages.clear();
    logger.writes.clear();
    fake_now = jan31 + 2 * minute;
    const std::string err = stderr_of([] { utils::detail::report_suppressed_tail(); });
    EXPECT_EQ(err, "") << "the tail goes to the log and the listeners only";
    // The tail repeats just the first 200 of the text's 250 characters.
    const std::string start = long_text.substr(0, 200);
    // In the tail the count stands before the text, so cutting a long text cannot lose it. "noted"
    // is absent because its drop was already reported.
    EXPECT_EQ(logger.writes,
              (Texts{"20240201 00:01:07 WARNING: (200 messages suppressed) disk full\n",
                     "20240201 00:01:07 (50 messages suppressed) " + start + "\n"}));
    EXPECT_EQ(logger.messages,
              (Messages{{utils::log_level_warning, "(200 messages suppressed) disk full\n"},
                        {utils::log_level_info, "(50 messages suppressed) " + start + "\n"}}));

    // Reported once, and no verdict changes: the next line shown still carries the algorithm's
    // note, and a later report has only what was dropped after it.
    logger.writes.clear();
    // With nothing dropped since the first report, a second one writes nothing.
    utils::detail::report_suppressed_tail();
    EXPECT_TRUE(logger.writes.empty());
    stderr_of([] {
        fake_now = jan31 + 2 * minute + second;
        utils::log_warning("disk full\n");
        fake_now = jan31 + 2 * minute + 2 * second;
        utils::log_warning("disk full\n");
    });
    utils::detail::report_suppressed_tail();
    // The tail report and the note keep separate counts. The line at 121 seconds still says 200,
    // although the tail has reported them; the one dropped at 122 seconds is all that the next
    // tail has.
    EXPECT_EQ(logger.writes,
              (Texts{"20240201 00:01:08 WARNING: disk full (200 messages suppressed)\n",
                     "20240201 00:01:09 WARNING: (1 messages suppressed) disk full\n"}));
}

TEST_F(LogFront, HardwareErrorIsAWarningOfNameAndMessage) {
    stderr_of([] {
        utils::log_hardware_error("disk0", "read %s", "error");
        utils::log_hardware_error("disk1", "read error\n");
    });
    // A line end is added to every hardware error, so a message that brings its own gets two, as
    // disk1 shows. Callers pass the text without one.
    EXPECT_EQ(logger.messages,
              (Messages{{utils::log_level_warning, "HARDWARE ERROR (disk0): read error\n"},
                        {utils::log_level_warning, "HARDWARE ERROR (disk1): read error\n\n"}}));
}

TEST_F(LogFront, PlainPiecesReachTheFileAtOnceAndTheListenersAsLines) {
    const std::string err = stderr_of([] {
        utils::log_plain("ab");
        utils::log_plain("c\n");
    });
    EXPECT_EQ(err, "abc\n");
    // The file gets the pieces as they come, while the listeners wait for the line end.
    EXPECT_EQ(logger.writes, (Texts{"ab", "c\n"}));
    EXPECT_EQ(logger.messages, (Messages{{utils::log_level_info, "abc\n"}}));
}

TEST_F(LogFront, StalePlainLineIsFlushedBeforeALaterEntry) {
    stderr_of([] {
        utils::log_plain("abc");
        fake_now = jan31 + 2 * second;
        utils::log_info("x\n");
    });
    // The line end that completes "abc" goes to the listeners; the file gets no extra write for
    // it.
    EXPECT_EQ(logger.writes, (Texts{"abc", "20240131 23:59:09 x\n"}));
    EXPECT_EQ(logger.messages, (Messages{{0, "abc\n"}, {0, "x\n"}}));
}

TEST_F(LogFront, PendingPlainTextGoesToTheListenersAtTheLineLimit) {
    // Pieces that never end a line and no stamped entry to flush them: at 65,535 characters the
    // pending text is handed over as a line, so it never grows past that.
    const std::string piece(1000, 'p');
    // The same piece many times over: plain text is not counted by the repeat filter, or pieces
    // after the 100th would be missing from the file.
    for (int i = 0; i < 65; ++i) utils::log_plain_quiet("%s", piece.c_str());
    EXPECT_TRUE(logger.messages.empty()) << "65,000 characters still wait for their line end";
    utils::log_plain_quiet("%s", piece.c_str());
    ASSERT_EQ(logger.messages.size(), 1u);
    // The 66th piece takes the pending text from 65000 past the limit to 66000, and all of it is
    // handed over: a piece is not split.
    EXPECT_EQ(logger.messages[0], Message(0, std::string(66000, 'p') + "\n"));
    for (int i = 0; i < 200; ++i) utils::log_plain_quiet("%s", piece.c_str());
    // 200 more pieces fill three lines of 66 and leave two over: 1 + 3 = 4 messages, with 2000
    // characters pending.
    EXPECT_EQ(logger.messages.size(), 4u);
    utils::log_plain_quiet("end\n");
    EXPECT_EQ(logger.messages.back(), Message(0, std::string(2000, 'p') + "end\n"));
    // 65 + 1 + 200 + 1 pieces.
    EXPECT_EQ(logger.writes.size(), 267u) << "the file gets every piece as it comes";
}

TEST_F(LogFront, StampFollowsTimeZoneChangesWithinOneSecond) {
    UTILS_SKIP_ON_WINDOWS(
        "zone rules in TZ: the Windows run-time reads TZ as \"XXX[+-]h[YYY]\" only");
    struct Case {
        const char* name;
        const char* tz;
        const char* line;
    };
    // All at the same instant; each zone differs from the one before it in what tzset sets.
    const std::vector<Case> cases = {
        {"utc", "UTC", "20240131 23:59:07 x\n"},
        {"other_name_and_offset", "XYZ-2", "20240201 01:59:07 x\n"},
        {"same_name_other_offset", "XYZ-3", "20240201 02:59:07 x\n"},
        {"zone_with_daylight_rules", "EST5EDT", "20240131 18:59:07 x\n"},
        // The same names, offset and daylight flag as before: only TZ tells them apart.
        {"same_names_other_rules", "EST5EDT,M1.1.0,M12.5.0", "20240131 19:59:07 x\n"},
        {"back_to_utc", "UTC", "20240131 23:59:07 x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TZ", c.tz, 1);
        tzset();
        // The clock stands still, so a timestamp kept from the row before for the same second
        // would show the old zone.
        utils::log_info_quiet("x\n");
        EXPECT_EQ(logger.writes.back(), c.line);
    }
}

TEST_F(LogFront, StampFollowsTzRemovedAndSetAgainWithinOneSecond) {
    UTILS_SKIP_ON_WINDOWS(
        "zone rules in TZ: the Windows run-time reads TZ as \"XXX[+-]h[YYY]\" only");
    // Both zones have the same names, offset and daylight flag; TZ moves to the end of the
    // environment when it is set again.
    setenv("TZ", "EST5EDT,M1.1.0,M12.5.0", 1);
    tzset();
    utils::log_info_quiet("x\n");
    EXPECT_EQ(logger.writes.back(), "20240131 19:59:07 x\n");
    unsetenv("TZ");
    // Takes a place in the environment after TZ was removed, so that TZ comes back in another
    // position.
    setenv("UTILS_TEST_AFTER_TZ", "1", 1);
    setenv("TZ", "EST5EDT", 1);
    tzset();
    utils::log_info_quiet("x\n");
    // Plain EST5EDT has standard time in January, five hours behind UTC, where the first zone had
    // daylight time.
    EXPECT_EQ(logger.writes.back(), "20240131 18:59:07 x\n");
    unsetenv("UTILS_TEST_AFTER_TZ");
}

TEST_F(LogFront, StampFollowsTzRewrittenInPlaceWithinOneSecond) {
    UTILS_SKIP_ON_WINDOWS(
        "zone rules in TZ: the Windows run-time reads TZ as \"XXX[+-]h[YYY]\" only");
    // The environment holds this buffer itself; both zones have the same names, offset and
    // daylight flag, and the entry stays where it is: only its text tells them apart.
    static char entry[64] = "TZ=EST5EDT,M1.1.0,M12.5.0";
    putenv(entry);
    tzset();
    utils::log_info_quiet("x\n");
    EXPECT_EQ(logger.writes.back(), "20240131 19:59:07 x\n");
    // Changes the value without a call that touches the environment: the pointer to the entry
    // stays the same. These rules start daylight time in March, so January falls back to 18:59.
    std::snprintf(entry, sizeof entry, "%s", "TZ=EST5EDT,M3.2.0,M11.1.0");
    tzset();
    utils::log_info_quiet("x\n");
    EXPECT_EQ(logger.writes.back(), "20240131 18:59:07 x\n");
    setenv("TZ", "UTC", 1);  // before the buffer leaves the environment's hands
}

TEST_F(LogFront, StampFollowsTheClockBothWays) {
    // The last microsecond of a second, the first of the next, a step back and a jump past a day:
    // the stamp has to follow the clock even when it runs backwards.
    const std::vector<std::pair<uint64_t, std::string>> steps = {
        {jan31, "20240131 23:59:07 "},
        {jan31 + second - 1, "20240131 23:59:07 "},
        {jan31 + second, "20240131 23:59:08 "},
        {jan31 - 1, "20240131 23:59:06 "},
        {jan31 + 25 * hour, "20240202 00:59:07 "},
    };
    for (const auto& [t, stamp] : steps) {
        fake_now = t;
        utils::log_info_quiet("x\n");
        EXPECT_EQ(logger.writes.back(), stamp + "x\n");
    }
}

TEST_F(LogFront, PlainLineWithinASecondStaysPending) {
    stderr_of([] {
        utils::log_plain("abc");
        fake_now = jan31 + second;  // exactly one second: not yet stale
        utils::log_info("x\n");
        utils::log_plain("def\n");
    });
    // "abc" is not flushed by the info line, so the listeners hear "x" first and then the line
    // joined from both plain pieces.
    EXPECT_EQ(logger.messages, (Messages{{0, "x\n"}, {0, "abcdef\n"}}));
}

TEST_F(LogFront, WithoutLoggerTheConsoleAndStdoutStillWork) {
    utils::set_global_logger(nullptr);
    const std::string err = stderr_of([] {
        utils::log_plain("p\n");
        utils::log_info("i\n");
        utils::log_warning("w\n");
        utils::log_critical("c\n");
    });
    // All four levels keep their layout on the console; no logger is needed for it.
    EXPECT_EQ(
        err,
        "p\n20240131 23:59:07 i\n20240131 23:59:07 WARNING: w\n20240131 23:59:07 CRITICAL: c\n");
    testing::internal::CaptureStdout();
    utils::print_and_log("to stdout\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    // The fixture's logger is no longer in the slot, so nothing may reach it.
    EXPECT_TRUE(logger.writes.empty());
}

TEST_F(LogFront, PrintAndLogWritesStdoutThenTheFile) {
    testing::internal::CaptureStdout();
    // The text is not a format: the percent sign and the s come out as they are.
    utils::print_and_log("100%s\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "100%s\n");
    EXPECT_EQ(logger.writes, (Texts{"100%s\n"}));
    // Unlike log_plain, print_and_log does not tell the listeners.
    EXPECT_TRUE(logger.messages.empty());
}

TEST_F(LogFront, GlobalSlotHoldsWhatWasSet) {
    EXPECT_EQ(utils::global_logger(), &logger);
    RecordingLogger other;
    utils::set_global_logger(&other);
    EXPECT_EQ(utils::global_logger(), &other);
    utils::save_global_crash_log();
    EXPECT_EQ(other.crash_saves, 1);
    EXPECT_EQ(logger.crash_saves, 0);
    // Put back before `other` goes out of scope, so that the slot does not point at a destroyed
    // logger.
    utils::set_global_logger(&logger);
}

TEST_F(LogFront, SettingTheHeaderWithoutLoggerIsAnAssertion) {
    utils::set_global_logger(nullptr);
    // The expected text is a regular expression, hence the escaped dot; the macro stands for the
    // line number.
    EXPECT_EXIT(utils::set_log_header("h"), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at src/utils/base/log_front\\.cpp" UTILS_TEST_LINE_RE
                ": logger != nullptr");
    EXPECT_EXIT(utils::save_global_crash_log(), ::testing::ExitedWithCode(1),
                "ASSERTION FAILED at src/utils/base/log_front\\.cpp" UTILS_TEST_LINE_RE
                ": logger != nullptr");
}

TEST_F(LogFront, ConsoleWriteNeverReadsPastTheText) {
    // The last argument is the number of characters to colour. 10 is more than "ab" has, and the
    // text still comes out once and whole.
    EXPECT_EQ(stderr_of([] { utils::write_console(utils::ConsoleStyle::info, "ab", 10); }), "ab");
    // The count limits the colour, not the output: all four characters are written.
    EXPECT_EQ(stderr_of([] { utils::write_console(utils::ConsoleStyle::info, "abcd", 2); }),
              "abcd");
    EXPECT_EQ(stderr_of([] { utils::write_console(utils::ConsoleStyle::warning, ""); }), "");
}

// One entry as a listener receives it.
struct Heard {
    int level;
    uint64_t time;
    long thread;
    std::string text;
    // Time and thread count as well, so an entry with the right text from the wrong thread fails
    // the comparison.
    bool operator==(const Heard& o) const {
        return level == o.level && time == o.time && thread == o.thread && text == o.text;
    }
};

// googletest finds this by its name and prints a failed comparison with it, in place of raw bytes.
void PrintTo(const Heard& h, std::ostream* os) {
    *os << "{level " << h.level << ", time " << h.time << ", thread " << h.thread << ", "
        << ::testing::PrintToString(h.text) << "}";
}

// What the front end hands over to a logger, with each entry's time and thread.
class EntryLogger : public utils::Logger {
public:
    EntryLogger() = default;

    void notify_entry(const utils::LogEntry& entry) override {
        std::lock_guard<std::mutex> hold(mutex_);
        heard.push_back({entry.level, entry.time, entry.thread_id, entry.text});
    }
    // An entry that came by this way has time 0 and thread 0 and fails the comparisons below,
    // which expect real values. No lock is taken here, because notify_entry takes the same mutex
    // and it cannot be locked twice.
    void notify_listeners(utils::LogLevel level, const std::string& text) override {
        notify_entry(utils::LogEntry{level, 0, 0, text});
    }
    void write(const char* text) override {
        std::lock_guard<std::mutex> hold(mutex_);
        writes.emplace_back(text);
    }
    void save_crash_log() override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++crash_saves;
    }
    // Takes no lock, so call it while no other thread logs.
    void clear() {
        heard.clear();
        writes.clear();
        crash_saves = 0;
    }

    std::vector<Heard> heard;
    std::vector<std::string> writes;
    int crash_saves = 0;

private:
    std::mutex mutex_;
};

// The front end as LogFront sets it up, an EntryLogger in the global slot, and the threshold
// back at its default afterwards.
class LogLevels : public LogFront {
protected:
    void SetUp() override {
        LogFront::SetUp();
        // Replaces the recording logger that the base SetUp has just put in the slot.
        utils::set_global_logger(&entries);
    }
    void TearDown() override {
        // The threshold belongs to the process, and later tests count on the default.
        utils::set_log_threshold(utils::log_level_info);
        LogFront::TearDown();
    }

    EntryLogger entries;
};

long this_thread() { return utils::platform::current_thread_id(); }

TEST_F(LogLevels, DefaultThresholdHoldsBackDebugOnly) {
    EXPECT_EQ(utils::log_threshold(), utils::log_level_info);
    EXPECT_FALSE(utils::log_enabled(utils::log_level_debug));
    for (auto level : {utils::log_level_info, utils::log_level_warning, utils::log_level_error,
                       utils::log_level_critical}) {
        EXPECT_TRUE(utils::log_enabled(level)) << level;
    }
}

// Runs each of the 11 kinds of entry at each of the 5 thresholds and checks console, file,
// listeners and crash saves together.
TEST_F(LogLevels, ThresholdDecidesWhatReachesConsoleFileAndListeners) {
    const std::string stamp = "20240131 23:59:07 ";
    struct Entry {
        const char* name;
        std::function<void()> call;
        std::string console;  // what stderr gets when the entry passes
        std::string line;     // what the file gets
        Heard heard;          // what the listeners get (time and thread filled in below)
        // One for a critical entry, zero for the others.
        int crash_saves;
    };
    const std::vector<Entry> entries_table = {
        {"debug",
         [] { utils::log_debug("d %d\n", 1); },
         stamp + "DEBUG: d 1\n",
         stamp + "DEBUG: d 1\n",
         {utils::log_level_debug, 0, 0, "d 1\n"},
         0},
        {"debug_quiet",
         [] { utils::log_debug_quiet("dq\n"); },
         "",
         stamp + "DEBUG: dq\n",
         {utils::log_level_debug, 0, 0, "dq\n"},
         0},
        {"info",
         [] { utils::log_info("i\n"); },
         stamp + "i\n",
         stamp + "i\n",
         {utils::log_level_info, 0, 0, "i\n"},
         0},
        {"info_quiet",
         [] { utils::log_info_quiet("iq\n"); },
         "",
         stamp + "iq\n",
         {utils::log_level_info, 0, 0, "iq\n"},
         0},
        {"warning",
         [] { utils::log_warning("w\n"); },
         stamp + "WARNING: w\n",
         stamp + "WARNING: w\n",
         {utils::log_level_warning, 0, 0, "w\n"},
         0},
        {"hardware_error",
         [] { utils::log_hardware_error("disk0", "read error"); },
         stamp + "WARNING: HARDWARE ERROR (disk0): read error\n",
         stamp + "WARNING: HARDWARE ERROR (disk0): read error\n",
         {utils::log_level_warning, 0, 0, "HARDWARE ERROR (disk0): read error\n"},
         0},
        {"error",
         [] { utils::log_error("e %s\n", "x"); },
         stamp + "ERROR: e x\n",
         stamp + "ERROR: e x\n",
         {utils::log_level_error, 0, 0, "e x\n"},
         0},
        {"error_quiet",
         [] { utils::log_error_quiet("eq\n"); },
         "",
         stamp + "ERROR: eq\n",
         {utils::log_level_error, 0, 0, "eq\n"},
         0},
        {"critical",
         [] { utils::log_critical("c\n"); },
         stamp + "CRITICAL: c\n",
         stamp + "CRITICAL: c\n",
         {utils::log_level_critical, 0, 0, "c\n"},
         1},
        {"plain",
         [] { utils::log_plain("p\n"); },
         "p\n",
         "p\n",
         {utils::log_level_info, 0, 0, "p\n"},
         0},
        {"plain_quiet",
         [] { utils::log_plain_quiet("pq\n"); },
         "",
         "pq\n",
         {utils::log_level_info, 0, 0, "pq\n"},
         0},
    };
    struct Threshold {
        utils::LogLevel level;
        // Names from the table above. The plain entries are in every set: they have no timestamp
        // or level word, and the threshold does not hold them back.
        std::set<std::string> passing;
    };
    const std::vector<Threshold> thresholds = {
        {utils::log_level_debug,
         {"debug", "debug_quiet", "info", "info_quiet", "warning", "hardware_error", "error",
          "error_quiet", "critical", "plain", "plain_quiet"}},
        {utils::log_level_info,
         {"info", "info_quiet", "warning", "hardware_error", "error", "error_quiet", "critical",
          "plain", "plain_quiet"}},
        {utils::log_level_warning,
         {"warning", "hardware_error", "error", "error_quiet", "critical", "plain", "plain_quiet"}},
        {utils::log_level_error, {"error", "error_quiet", "critical", "plain", "plain_quiet"}},
        {utils::log_level_critical, {"critical", "plain", "plain_quiet"}},
    };
    for (const auto& threshold : thresholds) {
        utils::set_log_threshold(threshold.level);
        EXPECT_EQ(utils::log_threshold(), threshold.level);
        for (const auto& entry : entries_table) {
            SCOPED_TRACE(std::string(entry.name) + " at threshold " +
                         std::to_string(threshold.level));
            entries.clear();
            // Starts each combination with an empty repeat filter, so no row depends on those
            // before it.
            utils::detail::reset_log_front();
            const std::string err = stderr_of(entry.call);
            // An entry that is held back must leave no trace in any of the four places.
            if (threshold.passing.count(entry.name) == 0) {
                EXPECT_EQ(err, "");
                EXPECT_TRUE(entries.writes.empty());
                EXPECT_TRUE(entries.heard.empty());
                EXPECT_EQ(entries.crash_saves, 0);
                continue;
            }
            Heard heard = entry.heard;
            // The clock stands at jan31 and the call runs on this thread, so both values are known
            // only here and not in the table.
            heard.time = jan31;
            heard.thread = this_thread();
            EXPECT_EQ(err, entry.console);
            // Exactly one write: the whole line arrives in one piece.
            EXPECT_EQ(entries.writes, (Texts{entry.line}));
            EXPECT_EQ(entries.heard, (std::vector<Heard>{heard}));
            EXPECT_EQ(entries.crash_saves, entry.crash_saves);
        }
    }
}

// The two texts are counted apart, although their lines alternate.
TEST_F(LogLevels, DebugAndErrorGoThroughTheRepeatFilter) {
    utils::set_log_threshold(utils::log_level_debug);
    stderr_of([] {
        for (int i = 0; i < 150; ++i) {
            utils::log_debug_quiet("same debug\n");
            utils::log_error_quiet("same error\n");
        }
    });
    EXPECT_EQ(entries.writes.size(), 200u) << "100 of each text, the rest dropped";
}

// Counts how often the front end asks for the time.
int clock_reads = 0;
uint64_t counting_clock() {
    ++clock_reads;
    return jan31;
}

TEST_F(LogLevels, HeldBackEntryReadsNoClockAndLeavesTheFilterAlone) {
    utils::detail::set_log_clock(&counting_clock);
    utils::set_log_threshold(utils::log_level_critical);
    clock_reads = 0;
    // Had these calls been counted, "flood\n" would be far past its 100 and nothing would be shown
    // below.
    for (int i = 0; i < 150; ++i) {
        utils::log_debug("flood\n");
        utils::log_info("flood\n");
        utils::log_warning("flood\n");
        utils::log_hardware_error("disk0", "flood");
        utils::log_error("flood\n");
    }
    EXPECT_EQ(clock_reads, 0);
    EXPECT_TRUE(entries.writes.empty());
    // None of them counted: the first 100 are shown once the threshold lets them through.
    utils::set_log_threshold(utils::log_level_debug);
    // Exactly as many as the filter shows of one text, so a single earlier count would leave 99
    // writes.
    for (int i = 0; i < 100; ++i) utils::log_info_quiet("flood\n");
    EXPECT_EQ(entries.writes.size(), 100u);
    utils::detail::set_log_clock(&fake_clock);
}

TEST_F(LogLevels, MacrosEvaluateTheirArgumentsOnlyWhenTheLevelPasses) {
    int evaluated = 0;
    // The value goes into the logged text, so the texts checked below tell which calls ran it:
    // debug 1, info 2, critical 3.
    auto next = [&] { return ++evaluated; };
    const std::string err = stderr_of([&] {
        UTILS_LOG_DEBUG("debug %d\n", next());
        UTILS_LOG_DEBUG_QUIET("debug %d\n", next());
        EXPECT_EQ(evaluated, 0) << "debug is below the default threshold";
        utils::set_log_threshold(utils::log_level_debug);
        UTILS_LOG_DEBUG_QUIET("debug %d\n", next());
        UTILS_LOG_INFO_QUIET("info %d\n", next());
        EXPECT_EQ(evaluated, 2);
        // Just the critical macro may pass from here on; the six calls before it must leave the
        // counter at 2.
        utils::set_log_threshold(utils::log_level_critical);
        UTILS_LOG_INFO("info %d\n", next());
        UTILS_LOG_INFO_QUIET("info %d\n", next());
        UTILS_LOG_WARNING("warning %d\n", next());
        UTILS_LOG_HARDWARE_ERROR("disk0", "hw %d", next());
        UTILS_LOG_ERROR("error %d\n", next());
        UTILS_LOG_ERROR_QUIET("error %d\n", next());
        EXPECT_EQ(evaluated, 2);
        UTILS_LOG_CRITICAL("critical %d\n", next());
        EXPECT_EQ(evaluated, 3);
    });
    EXPECT_EQ(entries.writes,
              (Texts{"20240131 23:59:07 DEBUG: debug 1\n", "20240131 23:59:07 info 2\n",
                     "20240131 23:59:07 CRITICAL: critical 3\n"}));
    // The first two entries were quiet ones, so the console shows the critical line alone.
    EXPECT_EQ(err, "20240131 23:59:07 CRITICAL: critical 3\n");
}

TEST_F(LogLevels, ThresholdOfNoLevelIsAnAssertion) {
    EXPECT_EXIT(
        utils::set_log_threshold(static_cast<utils::LogLevel>(7)), ::testing::ExitedWithCode(1),
        "ASSERTION FAILED at src/utils/base/log_front\\.cpp" UTILS_TEST_LINE_RE ": rank >= 0");
    // Asking about such a level is allowed and gives false.
    EXPECT_FALSE(utils::log_enabled(static_cast<utils::LogLevel>(7)));
}

TEST_F(LogLevels, StampedEntriesCarryTheirLineTimeAndTheLoggingThread) {
    utils::set_log_threshold(utils::log_level_debug);
    long other = 0;
    std::thread([&] {
        other = this_thread();
        utils::log_debug_quiet("d\n");
        // The entry keeps the 250 microseconds, while the line's timestamp shows the whole second,
        // 23:59:10.
        fake_now = jan31 + 3 * second + 250;
        utils::log_error_quiet("e\n");
    }).join();
    // Without two different ids the comparison below could not tell which thread was recorded.
    ASSERT_NE(other, this_thread());
    EXPECT_EQ(
        entries.heard,
        (std::vector<Heard>{{utils::log_level_debug, jan31, other, "d\n"},
                            {utils::log_level_error, jan31 + 3 * second + 250, other, "e\n"}}));
    EXPECT_EQ(entries.writes.back(), "20240131 23:59:10 ERROR: e\n");
}

TEST_F(LogLevels, AssembledLinesCarryTheirCompletionTimeAndTheThreadOfTheirFirstPiece) {
    long other = 0;
    std::thread([&] {
        other = this_thread();
        // Begins a line and ends without completing it, so the text stays pending after the thread
        // is gone.
        utils::log_plain_quiet("ab");
    }).join();
    fake_now = jan31 + 500;
    utils::log_plain_quiet("c\n");  // completes the line begun on the other thread
    utils::log_plain_quiet("own\n");
    long stale = 0;
    std::thread([&] {
        stale = this_thread();
        utils::log_plain_quiet("stale");
    }).join();
    // More than a second later a stamped entry on this thread hands the stale line over first.
    fake_now = jan31 + 2 * second;
    utils::log_info_quiet("x\n");
    const long self = this_thread();
    // The first line has the time of its last piece and the thread of its first. The stale line
    // has the time at which it was handed over, 2 seconds, and still the thread that wrote it.
    EXPECT_EQ(entries.heard,
              (std::vector<Heard>{{utils::log_level_info, jan31 + 500, other, "abc\n"},
                                  {utils::log_level_info, jan31 + 500, self, "own\n"},
                                  {utils::log_level_info, jan31 + 2 * second, stale, "stale\n"},
                                  {utils::log_level_info, jan31 + 2 * second, self, "x\n"}}));
}

#ifndef _WIN32  // a pseudo-terminal or a pipe as stderr of a forked child
// The bytes a raw pseudo-terminal on stderr receives while a child runs `f`.
std::string terminal_bytes_of(const std::function<void()>& f, const char* no_color) {
    // The cases here pass nullptr, an empty text and "1" as `no_color`.
    return test_support::run_child(f, test_support::ErrKind::terminal, no_color).err;
}

TEST(ConsoleColours, OnATerminalEachStyleIsWrappedInItsSequence) {
    struct Case {
        const char* name;
        utils::ConsoleStyle style;
        // How many characters to colour; nullopt colours the whole text, line end included.
        std::optional<size_t> coloured;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", utils::ConsoleStyle::plain, std::nullopt, "\x1b[0mtext\n\x1b[0m"},
        {"info_timestamp_only", utils::ConsoleStyle::info, 4, "\x1b[1;97mtext\x1b[0m\n"},
        {"warning", utils::ConsoleStyle::warning, std::nullopt, "\x1b[1;93mtext\n\x1b[0m"},
        {"critical", utils::ConsoleStyle::critical, std::nullopt, "\x1b[1;91mtext\n\x1b[0m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The info row stops after 4 characters, so its reset comes before the line end, where the
        // other rows have it after.
        EXPECT_EQ(terminal_bytes_of([&] { utils::write_console(c.style, "text\n", c.coloured); },
                                    nullptr),
                  c.expected);
    }
}

TEST(ConsoleColours, NoColorOnATerminalWritesTheTextOnly) {
    EXPECT_EQ(terminal_bytes_of(
                  [] { utils::write_console(utils::ConsoleStyle::critical, "text\n"); }, "1"),
              "text\n");
    // An empty NO_COLOR counts as unset.
    EXPECT_EQ(
        terminal_bytes_of([] { utils::write_console(utils::ConsoleStyle::critical, "t"); }, ""),
        "\x1b[1;91mt\x1b[0m");
}

TEST(ConsoleColours, InfoEntryColoursItsTimestampOnATerminal) {
    const std::string bytes = terminal_bytes_of([] { utils::log_info("x\n"); }, nullptr);
    // No fake clock here, so the timestamp is checked by its length alone: 7 for the sequence, 18
    // for the stamp, 4 for the reset, 2 for "x\n". An ASSERT, since the substr calls need these
    // bytes.
    ASSERT_EQ(bytes.size(), 7u + 18u + 4u + 2u) << bytes;
    EXPECT_EQ(bytes.substr(0, 7), "\x1b[1;97m");
    // 25 = 7 + 18: right after the timestamp the colour is reset, and the text itself is plain.
    EXPECT_EQ(bytes.substr(25), "\x1b[0mx\n");
}

TEST(ConsoleColours, DebugLineIsPlainAndErrorLineRedOnATerminal) {
    struct Case {
        const char* name;
        void (*call)();
        std::string sequence;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"debug", [] { utils::log_debug("x\n"); }, "\x1b[0m", "DEBUG: x\n\x1b[0m"},
        {"error", [] { utils::log_error("x\n"); }, "\x1b[1;91m", "ERROR: x\n\x1b[0m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = terminal_bytes_of(
            [&] {
                // Set inside the child, so the threshold of the test process stays as it is;
                // without it the debug line would be held back.
                utils::set_log_threshold(utils::log_level_debug);
                c.call();
            },
            nullptr);
        // The sequence, the 18 characters of the timestamp, the rest of the line, the reset.
        ASSERT_EQ(bytes.size(), c.sequence.size() + 18 + c.end.size()) << bytes;
        EXPECT_EQ(bytes.substr(0, c.sequence.size()), c.sequence);
        // The level word comes after the timestamp, and the reset follows the line end.
        EXPECT_EQ(bytes.substr(c.sequence.size() + 18), c.end);
    }
}

TEST(ConsoleColours, PipeGetsNoEscapeSequences) {
    const auto result = test_support::run_child([] {
        utils::write_console(utils::ConsoleStyle::warning, "text\n");
        utils::write_console(utils::ConsoleStyle::info, "text\n", 2);
    });
    // The count of 2 has no effect either: both texts arrive unchanged.
    EXPECT_EQ(result.err, "text\ntext\n");
}
#endif

// check_repeat on its own, with times passed in.
class CheckRepeat : public ::testing::Test {
protected:
    void SetUp() override { utils::detail::reset_log_front(); }
    void TearDown() override { utils::detail::reset_log_front(); }

    // Sends `count` messages `step` apart from `start`; returns the verdicts.
    static std::vector<int> send(const char* message, int count, uint64_t start, uint64_t step) {
        // The verdicts: -1 shows the message, -2 drops it, and a number from 0 up shows it with
        // the count of messages dropped since the last one shown, where 0 means no note.
        std::vector<int> verdicts;
        for (int i = 0; i < count; ++i)
            verdicts.push_back(utils::check_repeat(message, start + i * step));
        return verdicts;
    }
};

constexpr uint64_t t0 = 1700000000 * second;

TEST_F(CheckRepeat, HundredShownThenDroppedThenOneNoteAMinute) {
    // Sent 1 ms apart, so the 101st, the first to be dropped, comes at t0 + 100 ms; the minutes
    // below are counted from there.
    const auto verdicts = send("disk full\n", 150, t0, 1000);
    EXPECT_EQ(std::vector<int>(verdicts.begin(), verdicts.begin() + 100),
              std::vector<int>(100, -1));
    EXPECT_EQ(std::vector<int>(verdicts.begin() + 100, verdicts.end()), std::vector<int>(50, -2));
    const uint64_t t101 = t0 + 100 * 1000;
    EXPECT_EQ(utils::check_repeat("disk full\n", t101 + minute), -2)
        << "one minute exactly is not more";
    // The 50 dropped above and the one a microsecond earlier make 51.
    EXPECT_EQ(utils::check_repeat("disk full\n", t101 + minute + 1), 51);
    EXPECT_EQ(utils::check_repeat("disk full\n", t101 + minute + 2), -2);
    // Just the message dropped at one minute and 2 microseconds is left to report, so the count
    // starts again at each note.
    EXPECT_EQ(utils::check_repeat("disk full\n", t101 + 3 * minute), 1);
    EXPECT_EQ(utils::check_repeat("disk full\n", t101 + 5 * minute), 0)
        << "nothing dropped since: no note";
}

TEST_F(CheckRepeat, QuietHourEndsSuppression) {
    send("flood\n", 101, t0, 1);
    // The time of the 101st message, which is dropped and starts suppression; the hour runs from
    // here.
    const uint64_t since = t0 + 100;
    EXPECT_EQ(utils::check_repeat("flood\n", since + 10 * minute), 1);
    EXPECT_EQ(utils::check_repeat("flood\n", since + 10 * minute + 1), -2);
    EXPECT_EQ(utils::check_repeat("flood\n", since + hour), 1) << "the hour is not over yet";
    // Few messages came in that hour, so this one is shown as a normal message, without a count.
    EXPECT_EQ(utils::check_repeat("flood\n", since + hour + 1), -1);
    // Back in normal mode with a fresh window: 99 more are shown, the 101st of the window dropped.
    const auto verdicts = send("flood\n", 100, since + hour + 2, 1);
    EXPECT_EQ(std::vector<int>(verdicts.begin(), verdicts.begin() + 99), std::vector<int>(99, -1));
    EXPECT_EQ(verdicts.back(), -2);
}

TEST_F(CheckRepeat, BusyHourKeepsSuppressionForAnotherHour) {
    // The first 100 are shown and the 101st starts suppression at `since`.
    send("flood\n", 101, t0, 1);
    const uint64_t since = t0 + 100;
    send("flood\n", 100, since + 1, 1);  // 100 more within the hour, all dropped
    // The 101st of the hour closes it: suppression goes on, and a minute has passed, so it is
    // shown with the 101 dropped since the first.
    EXPECT_EQ(utils::check_repeat("flood\n", since + hour + 1), 101);
    EXPECT_EQ(utils::check_repeat("flood\n", since + hour + 2), -2);
    // The next hour began at since + hour + 1 and held too few messages to go on.
    EXPECT_EQ(utils::check_repeat("flood\n", since + 2 * hour + 3), -1)
        << "a quiet hour after it ends suppression";
}

TEST_F(CheckRepeat, TextsWithOneHashShareOneCount) {
    // The filter tells texts apart by this hash alone; the test needs two that collide.
    ASSERT_EQ(utils::string_hash32("msg bscsy\n"), utils::string_hash32("msg ckbhd\n"));
    send("msg bscsy\n", 60, t0, 1);
    // 60 of the first text and 40 of the second use up the shared 100, so the 41st here, at index
    // 40, is the first dropped.
    const auto verdicts = send("msg ckbhd\n", 41, t0 + 100, 1);
    EXPECT_EQ(verdicts[39], -1);
    EXPECT_EQ(verdicts[40], -2);
    EXPECT_EQ(utils::check_repeat("msg bscsy\n", t0 + 200), -2);
    EXPECT_EQ(utils::check_repeat("other text\n", t0 + 200), -1);
}

TEST_F(CheckRepeat, WindowRestartsAfterAnHour) {
    send("slow\n", 100, t0, 1);
    // The window runs from the first message, and exactly one hour later it is still open.
    EXPECT_EQ(utils::check_repeat("slow\n", t0 + hour), -2) << "still within the first window";
    utils::detail::reset_log_front();
    send("slow\n", 99, t0, 1);
    EXPECT_EQ(utils::check_repeat("slow\n", t0 + hour + 1), -1);  // 100th, starts a new window
    // With the message before them they make 100 in the new window. Had the 99 old ones still
    // counted, the second of these would be dropped.
    EXPECT_EQ(send("slow\n", 99, t0 + hour + 2, 1), std::vector<int>(99, -1));
}

TEST_F(CheckRepeat, QuietRecordsArePurgedAfterTwoHours) {
    // Within two hours of its window's start the full count is kept; past them the record is gone.
    send("old\n", 100, t0, 1);
    // All 100 were used up, so this one is dropped although the window's hour is over: the full
    // count lasts until the record is purged.
    EXPECT_EQ(utils::check_repeat("old\n", t0 + 2 * hour), -2);
    utils::detail::reset_log_front();
    send("old\n", 100, t0, 1);
    // One microsecond past two hours the record is gone, and the text starts from nothing.
    EXPECT_EQ(utils::check_repeat("old\n", t0 + 2 * hour + 1), -1);
}

// A text of its own for every number.
std::string numbered(const char* stem, int i) {
    return std::string(stem) + " " + std::to_string(i) + "\n";
}

TEST_F(CheckRepeat, CountsSurviveTheGrowthOfTheTable) {
    // Far more keys than the table starts with, each counted once, then the first ones again.
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(utils::check_repeat(numbered("grow", i).c_str(), t0), -1) << i;
    for (int i : {0, 1, 9999, 19999}) {
        SCOPED_TRACE(i);
        const std::string text = numbered("grow", i);
        // One from the loop above and these 99 fill the 100, which holds only if the first count
        // was carried along as the table grew.
        EXPECT_EQ(send(text.c_str(), 99, t0 + 1, 1), std::vector<int>(99, -1));
        EXPECT_EQ(utils::check_repeat(text.c_str(), t0 + 200), -2) << "the 101st of the window";
    }
}

TEST_F(CheckRepeat, PurgeAmongManyRecordsKeepsTheRecentOnes) {
    for (int i = 0; i < 3000; ++i) send(numbered("old", i).c_str(), 100, t0, 1);
    // The new windows are 31 minutes old when the purge comes, the old ones 121 minutes.
    const uint64_t later = t0 + 90 * minute;
    for (int i = 0; i < 3000; ++i) send(numbered("new", i).c_str(), 100, later, 1);
    // Past two hours after the old windows began: this call purges them, not the new ones.
    const uint64_t purge = t0 + 2 * hour + minute;
    for (int i : {0, 1234, 2999}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(utils::check_repeat(numbered("old", i).c_str(), purge), -1) << "a fresh record";
        EXPECT_EQ(utils::check_repeat(numbered("new", i).c_str(), purge), -2)
            << "its count of 100 kept";
    }
    // Keys added after the purge are found beside those it kept.
    EXPECT_EQ(send("after purge\n", 100, purge, 1), std::vector<int>(100, -1));
    EXPECT_EQ(utils::check_repeat("after purge\n", purge + 200), -2);
    EXPECT_EQ(utils::check_repeat(numbered("new", 7).c_str(), purge + 300), -2);
}

TEST_F(CheckRepeat, EmptyTextIsCountedLikeAnyOther) {
    // The empty text has hash 0, so 0 has to work as a key like any other; "x\n" below shows that
    // its count is not shared.
    ASSERT_EQ(utils::string_hash32(""), 0u);
    EXPECT_EQ(send("", 100, t0, 1), std::vector<int>(100, -1));
    EXPECT_EQ(utils::check_repeat("", t0 + 200), -2);
    EXPECT_EQ(utils::check_repeat("x\n", t0 + 200), -1);
}

TEST_F(CheckRepeat, ConcurrentSendersOfDistinctTextsGrowOneTable) {
    std::vector<std::thread> threads;
    std::atomic<int> shown{0};
    // `k` is captured by value, because the loop changes it while the threads run.
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 2000; ++i) {
                if (utils::check_repeat(
                        numbered(("thread " + std::to_string(k)).c_str(), i).c_str(), t0) == -1)
                    ++shown;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 8 threads with 2000 texts each, all different, so none may be dropped; a lost or mixed-up
    // record would change the number.
    EXPECT_EQ(shown.load(), 16000);
    // Every one of them has its own record with a count of 1.
    EXPECT_EQ(send(numbered("thread 5", 1999).c_str(), 99, t0 + 1, 1), std::vector<int>(99, -1));
    EXPECT_EQ(utils::check_repeat(numbered("thread 5", 1999).c_str(), t0 + 100), -2);
}

// Pairs of different texts with one string_hash32, found by search among random words.
std::vector<std::pair<std::string, std::string>> colliding_texts(size_t pairs) {
    // A fixed seed, so every run finds the same texts.
    std::mt19937 rng(3);
    std::unordered_map<uint32_t, std::string> seen;
    std::vector<std::pair<std::string, std::string>> found;
    while (found.size() < pairs) {
        std::string text = "event ";
        for (int i = 0; i < 6; ++i) text += static_cast<char>('a' + rng() % 26);
        text += "\n";
        // emplace keeps the text already stored under a hash, so `it` then refers to the earlier
        // one.
        const auto [it, inserted] = seen.emplace(utils::string_hash32(text), text);
        // The same word drawn twice is no collision and is passed over.
        if (!inserted && it->second != text) found.emplace_back(it->second, text);
    }
    return found;
}

TEST_F(CheckRepeat, TextsGetTheVerdictsOfTheAlgorithmOnTheirHashes) {
    std::vector<std::string> texts;
    // Inside this loop `second` is the other text of the pair and hides the constant of that name.
    for (const auto& [first, second] : colliding_texts(4)) {
        ASSERT_NE(first, second);
        texts.push_back(first);
        texts.push_back(second);
    }
    // The pairs take indexes 0 to 7, and these 30 texts follow from 8 on; the choice of text below
    // relies on this layout.
    for (int i = 0; i < 30; ++i) texts.push_back(numbered("plain", i));
    test_support::RepeatReference reference;
    std::mt19937_64 rng(5);
    uint64_t t = t0;
    size_t dropped = 0;
    for (int i = 0; i < 50000; ++i) {
        // Floods of one text, or of a pair that shares a key; gaps of up to three hours.
        const size_t which = rng() % texts.size();
        // About one round in 50 is a flood of 100 to 299 messages, enough to start suppression.
        const size_t n = rng() % 50 == 0 ? 100 + rng() % 200 : 1;
        // One gap in four may be up to three hours, past the window and the purge; the others stay
        // under two seconds.
        t += rng() % 4 == 0 ? rng() % (3 * hour) : rng() % (2 * second);
        for (size_t j = 0; j < n; ++j) {
            // For an index below 8 the messages alternate with the partner, whose index differs in
            // the lowest bit: 4 with 5, 6 with 7. From 8 on the same text is sent each time.
            const std::string& text = texts[j % 2 == 0 || which >= 8 ? which : which ^ 1];
            t += rng() % second;
            // The reference gets the hash and not the text, so two colliding texts are one message
            // to it.
            const int expected = reference.check(utils::string_hash32(text), t);
            ASSERT_EQ(utils::check_repeat(text.c_str(), t), expected) << text << " at " << t;
            if (expected == -2) ++dropped;
        }
    }
    // Makes sure that the random sequence did reach suppression; otherwise equal verdicts would
    // prove little.
    EXPECT_GT(dropped, 0u);
}

TEST_F(CheckRepeat, ConcurrentSendersShareOneCount) {
    std::atomic<int> shown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 100; ++j) {
                // All 800 messages have the same time, so no note falls due, and exactly 100 pass
                // whatever the order of the threads.
                if (utils::check_repeat("shared\n", t0 + 5) != -2) ++shown;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shown.load(), 100);
}

}  // namespace
