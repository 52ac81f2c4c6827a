/*
 * Checks a text format of one name and value per line, in both directions. Settings binds its own
 * variables into a ParameterSet, so parsing a text writes straight into them, and dumping reads
 * their current values. The parameterized cases cover single lines and errors, and the later tests
 * cover table order, handlers, long or random input and the round trip. Parsing is not all or
 * nothing: lines before a failing one stay applied, so the cases check the variables after errors
 * too.
 */
#include "utils/parameters.hpp"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using utils::ParameterSet;

// A set with one entry in each table; the handler records what it was given.
struct Settings {
    // No case parses "unset" or -7, so a variable that still holds its start value was not
    // written.
    std::string name = "unset";
    std::string both = "unset";
    int32_t count = -7;
    int32_t both_int = -7;
    double gain = -7.0;
    std::vector<std::string> handled;
    ParameterSet set;

    // The handler is a static function without access to the object, so it finds the list through
    // this pointer. Each constructor redirects it: with several Settings in a test, calls are
    // recorded in the one constructed last.
    static std::vector<std::string>* calls;
    static void record(ParameterSet&, const std::string& value) { calls->push_back(value); }

    Settings() {
        calls = &handled;
        set.strings.emplace("name", name);
        set.strings.emplace("both", both);
        set.integers.emplace("count", count);
        set.integers.emplace("both", both_int);
        set.reals.emplace("gain", gain);
        set.handlers.emplace("run", &Settings::record);
    }
};
std::vector<std::string>* Settings::calls = nullptr;

enum class Outcome { ok, runtime_error, bad_cast };

// The three values named "after" are checked for each outcome; in a failing case they show how far
// the parse got.
struct ParseCase {
    const char* name;
    std::string text;
    Outcome outcome;
    std::string error;  // the runtime error's text
    std::string name_after;
    int32_t count_after;
    double gain_after;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, StoresValuesUpToTheFirstFailure) {
    const auto& c = GetParam();
    Settings s;
    switch (c.outcome) {
    case Outcome::ok: EXPECT_NO_THROW(s.set.parse(c.text)); break;
    case Outcome::runtime_error:
        EXPECT_EQ(utils::testing::error_of([&] { s.set.parse(c.text); }), c.error);
        break;
    case Outcome::bad_cast: EXPECT_THROW(s.set.parse(c.text), boost::bad_lexical_cast); break;
    }
    EXPECT_EQ(s.name, c.name_after);
    EXPECT_EQ(s.count, c.count_after);
    EXPECT_EQ(s.gain, c.gain_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    ::testing::Values(
        ParseCase{"TwoLinesWithFinalLineFeed", "name cam\ncount 3\n", Outcome::ok, "", "cam", 3,
                  -7},
        ParseCase{"TwoLinesWithoutFinalLineFeed", "name cam\ncount 3", Outcome::ok, "", "cam", 3,
                  -7},
        ParseCase{"CommentEmptyLineAndBareNameAccepted", "# note\n\nname", Outcome::ok, "", "", -7,
                  -7},
        ParseCase{"HashAfterBlanksIsNoComment", "  # note", Outcome::runtime_error,
                  "unknown parameter '#', line 1", "unset", -7, -7},
        ParseCase{"BlanksOnlyLineCannotBeInterpreted", "name a\n   \ncount 1",
                  Outcome::runtime_error, "cannot interpret line 2", "a", -7, -7},
        ParseCase{"CrLfFailsAtItsFirstEmptyLine", "name a\r\n\r\ncount 1\r\n",
                  Outcome::runtime_error, "cannot interpret line 2", "a\r", -7, -7},
        ParseCase{"CrLfIntegerFailsToConvert", "count 5\r\n", Outcome::bad_cast, "", "unset", -7,
                  -7},
        ParseCase{"CrLfRealFailsToConvert", "gain 0.5\r\n", Outcome::bad_cast, "", "unset", -7, -7},
        ParseCase{"LeadingBlanksBeforeName", "  count 5", Outcome::ok, "", "unset", 5, -7},
        ParseCase{"ValueKeepsInnerAndTrailingWhiteSpace", "name \t a b \t", Outcome::ok, "",
                  "a b \t", -7, -7},
        ParseCase{"TabSeparatesNameAndValue", "name\tcam", Outcome::ok, "", "cam", -7, -7},
        ParseCase{"IntegerWithTrailingBlankFails", "count 12 ", Outcome::bad_cast, "", "unset", -7,
                  -7},
        ParseCase{"IntegerWithPlusSign", "count +12", Outcome::ok, "", "unset", 12, -7},
        ParseCase{"SmallestInteger", "count -2147483648", Outcome::ok, "", "unset", INT32_MIN, -7},
        ParseCase{"IntegerBeyond32BitsFails", "count 2147483648", Outcome::bad_cast, "", "unset",
                  -7, -7},
        ParseCase{"EmptyIntegerFails", "count", Outcome::bad_cast, "", "unset", -7, -7},
        ParseCase{"RealWithExponent", "gain 1e3", Outcome::ok, "", "unset", -7, 1000.0},
        ParseCase{"RealWithBareExponentFails", "gain 1e", Outcome::bad_cast, "", "unset", -7, -7},
        ParseCase{"RealWithLeadingBlankInValueFails", "gain\t 0.5x", Outcome::bad_cast, "", "unset",
                  -7, -7},
        ParseCase{"UnknownNameReportsLineCountingCommentsAndEmptyLines", "# c\n\nspeed 5",
                  Outcome::runtime_error, "unknown parameter 'speed', line 3", "unset", -7, -7},
        ParseCase{"EarlierLinesStayAppliedAfterAFailure", "name cam\ncount 4\nzoom 2\ngain 0.5",
                  Outcome::runtime_error, "unknown parameter 'zoom', line 3", "cam", 4, -7},
        ParseCase{"LaterLineOverridesEarlier", "count 1\ncount 2", Outcome::ok, "", "unset", 2,
                  -7}),
    [](const auto& info) { return std::string(info.param.name); });

// "both" is a string and an integer entry. The string table takes the line, and the integer keeps
// -7.
TEST(ParseTables, NameInTwoTablesIsServedByTheFirst) {
    Settings s;
    s.set.parse("both 12");
    EXPECT_EQ(s.both, "12");
    EXPECT_EQ(s.both_int, -7);
}

// A bare name passes an empty value. In "run  b c" the two blanks after the name are dropped and
// the inner one is kept.
TEST(ParseTables, HandlerIsCalledForEveryLineThatNamesIt) {
    Settings s;
    s.set.parse("run a\nrun\nrun  b c");
    EXPECT_EQ(s.handled, (std::vector<std::string>{"a", "", "b c"}));
}

// What a handler throws passes through parse unchanged. The line before it has been applied, and
// the line after it is not reached.
TEST(ParseTables, HandlerExceptionEndsTheParse) {
    Settings s;
    s.set.handlers["fail"] = [](ParameterSet&, const std::string& value) {
        throw std::logic_error(value);
    };
    EXPECT_THROW(s.set.parse("name x\nfail why\nname y"), std::logic_error);
    EXPECT_EQ(s.name, "x");
}

// The second line shows that reading goes on at the right place after 5000 characters.
TEST(ParseInput, LongLineIsReadWhole) {
    Settings s;
    const std::string value(5000, 'v');
    s.set.parse("name " + value + "\ncount 9");
    EXPECT_EQ(s.name, value);
    EXPECT_EQ(s.count, 9);
}

TEST(ParseInput, AnyBytesEndInAValueOrADocumentedError) {
    // The fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937 rng(5);
    // The explicit length keeps the bytes from the embedded NUL on, where a plain char pointer
    // would end the string. The 41 bytes include the literal's own terminator, so NUL occurs twice
    // among them.
    const std::string alphabet("name count gain run\n\r\t #0123456789e.+-\0\xff", 41);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Texts are 0 to 59 bytes long.
        for (int i = static_cast<int>(rng() % 60); i > 0; --i)
            text += alphabet[rng() % alphabet.size()];
        Settings s;
        try {
            s.set.parse(text);
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // These are the two runtime errors parse may raise. bad_lexical_cast derives from
            // std::bad_cast and needs its own handler below; an exception of another type escapes
            // and fails the test.
            ASSERT_TRUE(what.rfind("cannot interpret line ", 0) == 0 ||
                        what.rfind("unknown parameter '", 0) == 0)
                << what;
        } catch (const boost::bad_lexical_cast&) {
        }
    }
    Settings s;
    // A single line of 1048576 NUL bytes, without a line feed.
    EXPECT_THROW(s.set.parse(std::string(1 << 20, '\0')), std::runtime_error);
}

// Tables come in a fixed order and entries in name order within each: alpha precedes fps although
// it was added later. Handlers are left out, reals have six decimals, and no line feed follows the
// last line.
TEST(Dump, WritesStringsIntegersRealsInNameOrder) {
    std::string name = "cam";
    int32_t fps = 25;
    double gain = 0.5;
    ParameterSet set;
    set.strings.emplace("name", name);
    set.integers.emplace("fps", fps);
    set.reals.emplace("gain", gain);
    set.handlers.emplace("run", [](ParameterSet&, const std::string&) {});
    EXPECT_EQ(set.dump(), "name cam\nfps 25\ngain 0.500000");

    int32_t alpha = -3;
    set.integers.emplace("alpha", alpha);
    EXPECT_EQ(set.dump(), "name cam\nalpha -3\nfps 25\ngain 0.500000");
    EXPECT_EQ(ParameterSet().dump(), "");
}

TEST(Dump, ReadsBackExceptLeadingBlanksAndLineFeeds) {
    Settings s;
    s.name = "a b";
    s.count = -12;
    // 2.25 is written as 2.250000 and reads back exactly; a value that needs more than six
    // decimals would not.
    s.gain = 2.25;
    const std::string text = s.set.dump();
    Settings t;
    t.set.parse(text);
    EXPECT_EQ(t.name, "a b");
    EXPECT_EQ(t.count, -12);
    EXPECT_EQ(t.gain, 2.25);

    // The dump holds the name, a separator and the two blanks; parse drops all of them before the
    // value.
    s.name = "  lead";
    Settings u;
    u.set.parse(s.set.dump());
    EXPECT_EQ(u.name, "lead");
    // The line feed splits the entry: "name two" is one line, and "lines" becomes a line of its
    // own.
    s.name = "two\nlines";
    Settings v;
    EXPECT_THROW(v.set.parse(s.set.dump()), std::runtime_error);  // "lines" is no known name
}

}  // namespace
