/*
 * Checks time parsing, calendar conversion, formatting and sleeping in the utils library, with
 * times held as unsigned microseconds since 1970. Parsing is checked twice: against fixed tables
 * in two time zones, and against a reference built on regular expressions with randomly altered
 * texts. Tests whose result depends on the zone set it through a ZoneScope that must outlive the
 * calls it covers. The last sleep tests install a global logger, which adds a second way for a
 * sleep to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <random>

#include <boost/regex.hpp>

#include "support/test_support.hpp"
#include "utils/log.hpp"
#include "utils/logger.hpp"
#include "utils/time.hpp"

namespace {

using namespace std::string_literals;
using utils::testing::ZoneScope;

// Microseconds in a second. Being unsigned 64-bit, it makes the products below unsigned 64-bit
// too.
constexpr uint64_t second = 1000000;
const char* const parse_error =
    "cannot parse time, use ISO format YYYY-MM-DD HH:MM:SS or UNIX time";

// Drops the parsed value, so callers compare the message alone.
std::string parse_error_of(const std::string& text, bool utc) {
    return utils::testing::error_of([&] { utils::parse_time(text, utc); });
}

// Expected results are whole seconds; the test multiplies them by `second` before comparing.
struct ParseCase {
    const char* name;
    std::string text;
    int64_t utc_seconds;     // the result with utc = true (and with utc = false under TZ=UTC)
    int64_t berlin_seconds;  // the result with utc = false under TZ=Europe/Berlin
};

// 2014-03-05 07:08:09 UTC; Berlin is one hour ahead in March before the switch.
constexpr int64_t ref = 1394003289;
// In seconds, so it needs a factor of `second` before it meets a value from the library.
constexpr int64_t hour = 3600;

// Clock fields are added to midnight without a range check: 25:00:00 is 1393977600 + 90000 =
// 1394067600, one o'clock the next day. The rows of plain digits hold the same value in both
// columns, because UNIX time does not depend on the zone.
const std::vector<ParseCase> accepted = {
    {"iso_with_blank", "2014-03-05 07:08:09", ref, ref - hour},
    {"iso_with_t", "2014-03-05T07:08:09", ref, ref - hour},
    {"compact_with_t", "20140305T070809", ref, ref - hour},
    {"compact_with_dash", "20140305-070809", ref, ref - hour},
    {"compact_with_underscore", "20140305_070809", ref, ref - hour},
    {"dotted_one_digit_fields", "05.03.2014 7:8:9", ref, ref - hour},
    {"dotted_with_t", "05.03.2014T07:08:09", ref, ref - hour},
    {"date_only_is_midnight", "20140305", 1393977600, 1393977600 - hour},
    {"ten_digits_are_seconds", "1394003289", ref, ref},
    {"sixteen_digits_are_microseconds", "1394003289000000", ref, ref},
    {"february_30_normalised", "2014-02-30 00:00:00", 1393718400, 1393718400 - hour},
    {"hour_25_is_next_day", "2014-03-05 25:00:00", 1394067600, 1394067600 - hour},
    {"second_99_runs_on", "2014-03-05 00:00:99", 1393977699, 1393977699 - hour},
    // Berlin moves from 02:00 to 03:00 on 30 March 2014: 3.5 hours after midnight show 04:30.
    {"elapsed_time_across_dst_switch", "2014-03-30 03:30:00", 1396150200, 1396150200 - hour},
};

// The s suffix keeps embedded NUL characters: "1394003289\0"s has 11 characters, while a parser
// that stopped at the NUL would see ten valid digits. The literal after "13940\0" is split because
// \003 would otherwise be read as one octal escape. Runs of 9, 11, 15 and 17 digits sit on either
// side of the accepted lengths 10 and 16.
const std::vector<std::string> refused = {
    ""s,
    "00"s,
    "2014-03-05"s,
    "2014-03-05T07:08:09Z"s,
    "2014-03-05 07:08:09.5"s,
    "123456789"s,
    "12345678901"s,
    "123456789012345"s,
    "12345678901234567"s,
    "-1394003289"s,
    " 1394003289"s,
    "1394003289 "s,
    " 2014-03-05 07:08:09"s,
    "2014-03-05 07:08:09\n"s,
    "2014-03-05 7:08:09"s,
    "20140305 070809"s,
    "2014/03/05 07:08:09"s,
    "5.03.2014 7:8:9"s,
    "05.03.2014 7:8:123"s,
    "1394003289\0"s,
    "13940\0"
    "03289"s,
    "\xff\xfe\x00\x01"s,
    "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9\xd9\xa0"s,  // non-ASCII
                                                                                          // digits
    std::string(1 << 20, '1'),
    std::string(1 << 20, '\0'),
};

class ParseTimeInZone : public ::testing::TestWithParam<const char*> {};

// Every text is parsed with utc both true and false. The utc = true result must stay the same in
// either zone; only the false one may shift.
TEST_P(ParseTimeInZone, EveryNotationAndEveryRefusedForm) {
    const bool berlin = std::string(GetParam()) == "Europe/Berlin";
    // The UTC instance still runs on Windows; only the Berlin one depends on the zone database.
    if (berlin) UTILS_SKIP_ON_WINDOWS(utils::testing::zone_database_reason);
    ZoneScope zone(GetParam());
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::parse_time(c.text, true), static_cast<uint64_t>(c.utc_seconds) * second);
        EXPECT_EQ(utils::parse_time(c.text, false),
                  static_cast<uint64_t>(berlin ? c.berlin_seconds : c.utc_seconds) * second);
    }
    for (const auto& text : refused) {
        // Cut to 40 characters, since two of the refused texts are a mebibyte long.
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)));
        EXPECT_EQ(parse_error_of(text, true), parse_error);
        EXPECT_EQ(parse_error_of(text, false), parse_error);
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, ParseTimeInZone, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the slash of "Europe/Berlin" rules out using the
                             // parameter itself.
                             return std::string(info.param) == "UTC" ? "utc" : "berlin";
                         });

// The notations as regular expressions, read with atoi: what parse_time must match exactly.
std::optional<uint64_t> reference_parse(const std::string& text) {
    // Static, so the expressions are compiled once and not for each of the thousands of calls. The
    // indices used below depend on this order.
    static const boost::regex notations[] = {
        boost::regex(R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2}))"),
        boost::regex(R"((\d{4})(\d{2})(\d{2})[T\-\_](\d{2})(\d{2})(\d{2}))"),
        boost::regex(R"((\d{2})\.(\d{2})\.(\d{4})[T ](\d{1,2}):(\d{1,2}):(\d{1,2}))"),
        boost::regex(R"((\d{4})(\d{2})(\d{2}))"),
        boost::regex(R"((\d{10}))"),
        boost::regex(R"((\d{16}))"),
    };
    boost::smatch m;
    // A group holds at most four digits, so atoi cannot overflow, and it reads leading zeros as
    // decimal: "08" gives 8.
    auto n = [&](int i) { return std::atoi(m.str(i).c_str()); };
    // Adds the clock fields to midnight UTC as plain durations, so hour 25 or second 99 runs on
    // past its usual limit.
    auto clock = [&](int y, int mo, int d, int h, int mi, int s) {
        return utils::ymd_to_time(y, mo, d, true) + static_cast<uint64_t>(h * 3600) * second +
               static_cast<uint64_t>(mi * 60) * second + static_cast<uint64_t>(s) * second;
    };
    if (boost::regex_match(text, m, notations[0])) return clock(n(1), n(2), n(3), n(4), n(5), n(6));
    if (boost::regex_match(text, m, notations[1])) return clock(n(1), n(2), n(3), n(4), n(5), n(6));
    // The dotted notation puts the day first, hence groups 3, 2, 1 for year, month and day.
    if (boost::regex_match(text, m, notations[2])) return clock(n(3), n(2), n(1), n(4), n(5), n(6));
    if (boost::regex_match(text, m, notations[3]))
        return utils::ymd_to_time(n(1), n(2), n(3), true);
    // Ten digits are seconds; even 9999999999 times a million fits in 64 bits. Sixteen digits are
    // microseconds already and are returned unscaled.
    if (boost::regex_match(text, m, notations[4])) return std::stoull(text) * second;
    if (boost::regex_match(text, m, notations[5])) return std::stoull(text);
    return std::nullopt;
}

// Makes one to three random edits to a valid text, then requires parse_time to give the
// reference's value, or the parse error where the reference matches nothing.
TEST(ParseTime, AgreesWithTheRegularExpressionsOnMutatedTexts) {
    ZoneScope zone("UTC");
    const std::vector<std::string> seeds = {
        "2014-03-05 07:08:09", "20140305T070809", "05.03.2014 7:8:9",
        "05.03.2014T17:08:59", "20140305",        "1394003289",
        "1394003289000000"};
    // Digits and separators often yield another valid text; the letters, newline, non-ASCII byte
    // and NUL mostly break it. The NUL is appended as a character of its own so that it counts
    // towards the size.
    const std::string alphabet = "0123456789-_:. TZx\n\xff"s + '\0';
    // The fixed seed, with plain remainders in place of a library distribution, gives the same
    // sequence of draws on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    int accepted_count = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const char c = alphabet[random() % alphabet.size()];
            // May equal the size: an insertion then appends, while a replacement or erasure is
            // skipped because there is no character at that position.
            const size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
            case 0: text.insert(at, 1, c); break;
            case 1:
                if (at < text.size()) text[at] = c;
                break;
            default:
                if (at < text.size()) text.erase(at, 1);
                break;
            }
        }
        // Zero means the current time, for which the reference has no notation.
        if (text == "0") continue;
        const auto expected = reference_parse(text);
        SCOPED_TRACE(testing::PrintToString(text));
        if (expected) {
            ++accepted_count;
            EXPECT_EQ(utils::parse_time(text, true), *expected);
        } else {
            EXPECT_EQ(parse_error_of(text, true), parse_error);
        }
    }
    // Without this floor the test could pass while checking hardly anything but refusals.
    EXPECT_GT(accepted_count, 1000) << "the corpus must exercise the accepted notations";
}

// The result changes from call to call, so it is bracketed by two clock readings. Equality is
// allowed because all three may fall in the same microsecond.
TEST(ParseTime, ZeroIsNow) {
    uint64_t before = utils::time_now();
    uint64_t parsed = utils::parse_time("0", true);
    uint64_t after = utils::time_now();
    EXPECT_LE(before, parsed);
    EXPECT_LE(parsed, after);
}

TEST(TimeNow, IsMicrosecondsSinceTheEpoch) {
    // The precise wall clock on both sides: time() reads a coarse clock that may lag by a tick.
    auto micros = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    uint64_t before = micros();
    uint64_t now = utils::time_now();
    uint64_t after = micros();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// Out-of-range fields carry over: month 13 of 2013 is January 2014, day 0 of March is the last of
// February, and 30 February is 2 March, as February 2014 has 28 days.
TEST(YmdToTime, NormalisesMonthAndDay) {
    ZoneScope zone("UTC");
    EXPECT_EQ(utils::ymd_to_time(2014, 3, 5, true), 1393977600 * second);
    EXPECT_EQ(utils::ymd_to_time(2013, 13, 1, true), utils::ymd_to_time(2014, 1, 1, true));
    EXPECT_EQ(utils::ymd_to_time(2014, 3, 0, true), utils::ymd_to_time(2014, 2, 28, true));
    EXPECT_EQ(utils::ymd_to_time(2014, 2, 30, true), utils::ymd_to_time(2014, 3, 2, true));
}

// Midnight in Berlin comes before midnight UTC, so the local result is smaller: 1 July starts
// there at 22:00 UTC on 30 June.
TEST(YmdToTime, LocalMidnightFollowsTheZone) {
    UTILS_SKIP_ON_WINDOWS(utils::testing::zone_database_reason);
    ZoneScope zone("Europe/Berlin");
    // Summer time: two hours ahead of UTC.
    EXPECT_EQ(utils::ymd_to_time(2014, 7, 1, false),
              utils::ymd_to_time(2014, 7, 1, true) - 2 * hour * second);
    EXPECT_EQ(utils::ymd_to_time(2014, 1, 1, false),
              utils::ymd_to_time(2014, 1, 1, true) - hour * second);
}

// Here `t` is in microseconds, unlike the seconds of ParseCase.
struct FormatCase {
    const char* name;
    const char* zone;
    bool utc;
    uint64_t t;
    std::string expected;
};

// Tests both sides of the upper limit: the last microsecond of the year 3000 still formats, and
// the next one gives "invalid time".
TEST(FormatTime, DropsTheFractionAndKeepsTheRange) {
    UTILS_SKIP_ON_WINDOWS(utils::testing::zone_database_reason);
    const uint64_t last = 32535215999ull;  // 3000-12-31 23:59:59 UTC
    const std::vector<FormatCase> cases = {
        {"fraction_dropped", "UTC", true, 1394003289999999ull, "2014-03-05 07:08:09"},
        {"local_berlin", "Europe/Berlin", false, 1394003289999999ull, "2014-03-05 08:08:09"},
        {"utc_ignores_zone", "Europe/Berlin", true, 1394003289000000ull, "2014-03-05 07:08:09"},
        {"epoch", "UTC", true, 0, "1970-01-01 00:00:00"},
        {"last_second", "UTC", true, last * second + 999999, "3000-12-31 23:59:59"},
        {"after_last_second", "UTC", true, (last + 1) * second, "invalid time"},
        {"after_last_second_local", "Europe/Berlin", false, (last + 1) * second, "invalid time"},
        {"largest_value", "UTC", true, std::numeric_limits<uint64_t>::max(), "invalid time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that one row's zone does not reach the next.
        ZoneScope zone(c.zone);
        EXPECT_EQ(utils::format_time("%Y-%m-%d %H:%M:%S", c.t, c.utc), c.expected);
    }
}

// A result of 1023 characters must come back whole. For a longer one only the size is bounded, so
// the test does not settle what text is returned.
TEST(FormatTime, OverlongResultNeverOverflows) {
    std::string format(4000, 'x');
    EXPECT_LE(utils::format_time(format, 0, true).size(), 1023u);
    EXPECT_EQ(utils::format_time(std::string(1023, 'y'), 0, true), std::string(1023, 'y'));
}

TEST(SleepUntil, PastTimeReturnsAtOnce) {
    utils::sleep_until(0);
    utils::sleep_until(utils::time_now() - second);
    SUCCEED();
}

// The deadline is 20 ms ahead. Only the lower bound is checked, since a busy machine may wake the
// thread much later.
TEST(SleepUntil, WaitsUntilTheDeadline) {
    uint64_t deadline = utils::time_now() + 20000;
    utils::sleep_until(deadline);
    EXPECT_GE(utils::time_now(), deadline);
}

TEST(SleepMs, SleepsAtLeastThatLong) {
    uint64_t before = utils::time_now();
    utils::sleep_ms(5);
    EXPECT_GE(utils::time_now() - before, 5000u);
}

// Lets the sleep tests have a logger, and with it a sleep condition, without naming a log
// directory or file.
class QuietLogger : public utils::Logger {
public:
    QuietLogger() = default;
};

// Sets the global logger for one test.
class GlobalLoggerScope {
public:
    // Stores the pointer without taking ownership, so the logger must be declared before the scope
    // and thus destroyed after it. The destructor sets null and does not restore an earlier
    // logger, so scopes must not be nested.
    explicit GlobalLoggerScope(utils::Logger* logger) { utils::set_global_logger(logger); }
    ~GlobalLoggerScope() { utils::set_global_logger(nullptr); }
    GlobalLoggerScope(const GlobalLoggerScope&) = delete;
    GlobalLoggerScope& operator=(const GlobalLoggerScope&) = delete;
};

// With a global logger set, sleep_until must return once the logger's sleep condition is notified,
// even though the deadline is still far off.
TEST(SleepUntil, WithALoggerAWakeUpEndsTheSleep) {
    QuietLogger logger;
    GlobalLoggerScope scope(&logger);
    std::atomic<bool> done{false};
    // A deadline far beyond any clock the thread library counts.
    std::thread sleeper([&] {
        utils::sleep_until(std::numeric_limits<uint64_t>::max());
        done = true;
    });
    // Notifies repeatedly because a notification sent before the sleeper starts to wait is lost.
    // Gives up after 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !done; ++i) {
        logger.sleep_condition().notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // EXPECT and not ASSERT: leaving the test here would destroy a joinable thread, which calls
    // std::terminate.
    EXPECT_TRUE(done);
    if (!done) {
        // Do not leave the thread behind, whatever happened.
        while (!done) logger.sleep_condition().notify_all();
    }
    // The thread uses `done` by reference and the logger through the global pointer, so it must
    // end before either goes out of scope.
    sleeper.join();
}

// No thread notifies the condition here, so the return has to come from the deadline having
// passed.
TEST(SleepUntil, WithALoggerThePastReturnsAtOnce) {
    QuietLogger logger;
    GlobalLoggerScope scope(&logger);
    utils::sleep_until(utils::time_now() - second);
    SUCCEED();
}

}  // namespace
