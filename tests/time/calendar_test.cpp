/*
 * Checks the conversion of timestamps, counted in microseconds since 1970, into calendar times and
 * days. Tables give the expected date and both midnights for UTC and for zones with clock changes,
 * including years that are replaced by a substitute year. ZoneScope sets the zone before a
 * conversion that depends on it. Invalid times are tested by the way each function answers them:
 * an exception, a false result, or the end of the process, which is observed in a child.
 */
#include "utils/calendar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/test_support.hpp"
#include "support/line_regex.hpp"

namespace {

using utils::check_days;
using utils::check_time_to_day;
using utils::is_plausible_time;
using utils::is_valid_time;
using utils::time_to_day;
using utils::time_to_ptime;
using utils::testing::ZoneScope;

// The last microsecond of the year 9999, which is itself already refused. The largest valid time
// therefore ends in .999998.
constexpr uint64_t first_invalid = 253402300799999999u;
constexpr uint64_t hour = 3600000000u;

TEST(TimeToPtime, CoversTheValidIntervalExactly) {
    EXPECT_EQ(time_to_ptime(0), boost::posix_time::time_from_string("1970-01-01 00:00:00"));
    EXPECT_EQ(time_to_ptime(first_invalid - 1),
              boost::posix_time::time_from_string("9999-12-31 23:59:59.999998"));
    EXPECT_EQ(time_to_ptime(1394003289123456u),
              boost::posix_time::time_from_string("2014-03-05 07:08:09.123456"));
}

TEST(TimeToPtime, RejectsEveryValueFromTheEndOfTheInterval) {
    // Values past the signed 64-bit range must not wrap back into the interval.
    for (uint64_t t : {first_invalid, first_invalid + 1, uint64_t{1} << 63, (uint64_t{1} << 63) + 5,
                       ~uint64_t{0}, ~uint64_t{0} - 1000000}) {
        try {
            time_to_ptime(t);
            // Reached only when no exception came, and without it an accepted value would pass
            // unnoticed.
            ADD_FAILURE() << t << " accepted";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Timestamp is out of valid interval!");
        }
        // The predicate has to agree with the conversion, value by value.
        EXPECT_FALSE(is_valid_time(t)) << t;
    }
    EXPECT_TRUE(is_valid_time(0));
    EXPECT_TRUE(is_valid_time(first_invalid - 1));
}

// Times are in microseconds. day_start is the midnight that begins the day and day_end the one
// that begins the next, so day_end no longer belongs to the day.
struct DayCase {
    const char* name;
    const char* zone;
    uint64_t t;
    bool utc;
    int32_t year, month, day;
    uint64_t day_start, day_end;
};

void PrintTo(const DayCase& c, std::ostream* os) { *os << c.name; }

class TimeToDay : public ::testing::TestWithParam<DayCase> {};

TEST_P(TimeToDay, FindsTheDayAndItsMidnights) {
    const auto& c = GetParam();
    // Cases that are asked for in UTC, or whose local zone is UTC, need no zone database and still
    // run on Windows.
    if (!c.utc && std::string(c.zone) != "UTC")
        UTILS_SKIP_ON_WINDOWS(utils::testing::zone_database_reason);
    ZoneScope tz(c.zone);
    // Zero is neither a month nor a day of the month, so a destination left unwritten is noticed.
    int32_t year = 0, month = 0, day = 0;
    uint64_t start = 0, end = 0;
    time_to_day(c.t, &year, &month, &day, &start, &end, c.utc);
    EXPECT_EQ(year, c.year);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(start, c.day_start);
    EXPECT_EQ(end, c.day_end);
}

// The distance between the midnights shows the clock change: Berlin's spring day runs from
// 1396134000 to 1396216800 seconds, which is 82800 seconds or 23 hours, and its autumn day has
// 90000 seconds or 25 hours. With a substitute year the date can move by a day as well: 15 June
// 2035 becomes 16 June 2030, 15 June 1985 becomes 14 June 1990, and 31 December 2035 even leaves
// the substitute year for 1 January 2031.
INSTANTIATE_TEST_SUITE_P(
    Zones, TimeToDay,
    ::testing::Values(
        DayCase{"UtcMorning", "UTC", 1394013600000000u, true, 2014, 3, 5, 1393977600000000u,
                1394064000000000u},
        DayCase{"UtcFlagIgnoresTheLocalZone", "Europe/Berlin", 1394013600000000u, true, 2014, 3, 5,
                1393977600000000u, 1394064000000000u},
        DayCase{"BerlinJustAfterLocalMidnightIsStillYesterdayInUtc", "Europe/Berlin",
                1393974001000000u, false, 2014, 3, 5, 1393974000000000u, 1394060400000000u},
        DayCase{"BerlinSameTimeInUtc", "Europe/Berlin", 1393974001000000u, true, 2014, 3, 4,
                1393891200000000u, 1393977600000000u},
        DayCase{"BerlinSpringDayHas23Hours", "Europe/Berlin", 1396173600000000u, false, 2014, 3, 30,
                1396134000000000u, 1396216800000000u},
        DayCase{"BerlinAutumnDayHas25Hours", "Europe/Berlin", 1414321200000000u, false, 2014, 10,
                26, 1414274400000000u, 1414364400000000u},
        DayCase{"NewYorkJustBeforeLocalMidnightIsTomorrowInUtc", "America/New_York",
                1394081999000000u, false, 2014, 3, 5, 1393995600000000u, 1394082000000000u},
        DayCase{"NewYorkSpringDayHas23Hours", "America/New_York", 1394380800000000u, false, 2014, 3,
                9, 1394341200000000u, 1394424000000000u},
        DayCase{"NewYorkAutumnDayHas25Hours", "America/New_York", 1414947600000000u, false, 2014,
                11, 2, 1414900800000000u, 1414990800000000u},
        // Outside 1990..2030 the day is computed for the substitute year and does not hold t.
        DayCase{"LaterYearBecomes2030", "UTC", 2065521600000000u, true, 2030, 6, 16,
                1907798400000000u, 1907884800000000u},
        DayCase{"LastDayOfLaterYearGives2031", "UTC", 2082715200000000u, true, 2031, 1, 1,
                1924992000000000u, 1925078400000000u},
        DayCase{"EarlierYearBecomes1990", "UTC", 487684800000000u, true, 1990, 6, 14,
                645321600000000u, 645408000000000u},
        DayCase{"LeapDayOfLaterYearBecomes28February", "UTC", 1961668800000000u, true, 2030, 3, 1,
                1898553600000000u, 1898640000000000u},
        DayCase{"LeapDayOfEarlierYearBecomes28February", "UTC", 573134400000000u, true, 1990, 2, 27,
                636076800000000u, 636163200000000u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeToDayDestinations, EachMayBeOmitted) {
    ZoneScope tz("UTC");
    int32_t month = 0;
    uint64_t end = 0;
    // Omitted and wanted destinations alternate, so a missing one must not keep a later one from
    // being filled.
    time_to_day(1394013600000000u, nullptr, &month, nullptr, nullptr, &end, true);
    EXPECT_EQ(month, 3);
    EXPECT_EQ(end, 1394064000000000u);
    // With no destination at all the call still has to return, here on the path for local time.
    time_to_day(1394013600000000u, nullptr, nullptr, nullptr, nullptr, nullptr, false);
}

TEST(TimeToDayDeath, InvalidTimeIsABugReportThatEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_EXIT looks at the child's stderr only, so stdout is redirected there to make both
    // messages visible to the matchers.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the "BUG: " line goes to stdout
            time_to_day(first_invalid, nullptr, nullptr, nullptr, nullptr, nullptr, true);
        },
        ::testing::ExitedWithCode(1),
        ::testing::AllOf(::testing::HasSubstr("BUG: Timestamp is out of valid interval!\n"),
                         ::testing::ContainsRegex(
                             "ASSERTION FAILED at .*calendar\\.cpp" UTILS_TEST_LINE_RE ": false")));
}

struct PlausibleCase {
    const char* name;
    uint64_t t;
    bool plausible;
};

void PrintTo(const PlausibleCase& c, std::ostream* os) { *os << c.name; }

class IsPlausibleTime : public ::testing::TestWithParam<PlausibleCase> {};

TEST_P(IsPlausibleTime, AcceptsUtcDaysOf2000To2030) {
    EXPECT_EQ(is_plausible_time(GetParam().t), GetParam().plausible);
}

// The year is judged after substitution. A day in the middle of 2035 is read as 2030 and accepted,
// while the last day of 2035 is read as 2031 and refused. The lower limit is exact: one second
// before 2000 is already too early. An invalid time gives false here, although time_to_day would
// end the process for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsPlausibleTime,
    ::testing::Values(PlausibleCase{"FirstMomentOf2000", 946684800000000u, true},
                      PlausibleCase{"LastSecondOf1999", 946684799000000u, false},
                      PlausibleCase{"Year2014", 1394013600000000u, true},
                      PlausibleCase{"Year2035ReadAs2030", 2065521600000000u, true},
                      PlausibleCase{"LastDayOf2035ReadAs2031", 2082715200000000u, false},
                      PlausibleCase{"Year1985", 487684800000000u, false},
                      PlausibleCase{"Epoch", 0, false},
                      PlausibleCase{"InvalidTime", first_invalid, false},
                      PlausibleCase{"LargestValue", ~uint64_t{0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

class CheckDays : public ::testing::TestWithParam<const char*> {};

TEST_P(CheckDays, HoldsInTheZone) {
    ZoneScope tz(GetParam());
    check_days();                                 // a violated contract ends the process
    // In Berlin this is 01:00 on 30 March 2014, the day of the spring clock change. In UTC the
    // same value is exactly midnight, so there the check meets the first moment of a day.
    check_time_to_day(1396134000000000u + hour);  // on a 23-hour day
    // Neither check returns a value; getting here is the result.
    SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Zones, CheckDays,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York"),
                         [](const auto& info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so "Europe/Berlin" becomes "Europe_Berlin".
                             for (auto& c : name) {
                                 if (c == '/') c = '_';
                             }
                             return name;
                         });

TEST(CheckTimeToDayDeath, TimeOutsideTheExactYearsViolatesTheContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 1985 is computed for the substitute year 1990, whose midnights lie years after t. The
    // condition t >= day_start therefore fails, and its text is what the pattern looks for. The
    // zone is set inside the statement, so only the child is affected.
    EXPECT_EXIT(
        {
            ZoneScope tz("Europe/Berlin");
            check_time_to_day(487684800000000u);  // 1985
        },
        ::testing::ExitedWithCode(1),
        "ASSERTION FAILED at .*calendar\\.cpp" UTILS_TEST_LINE_RE
        ": t >= day_start && t < day_end");
}

}  // namespace
