/*
 * Checks the text encoders and their inverses: hex, URL, list, key-value, IPv4, XML, UTF-16 and
 * ANSI code-page conversion. Fixed examples pin down the exact output, round trips over all byte
 * values and seeded random bytes show that nothing is lost, and a shared mebibyte of noise shows
 * that large arbitrary input is handled. The code-page tests go through run_with_charset, which
 * starts a child process for each character set and turns the failures found there into its exit
 * code. Those tests are skipped on Windows.
 */
#include "utils/encoders.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "utils/platform/platform.hpp"

namespace {

using namespace utils;

std::string every_byte() {
    std::string bytes;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// The caller owns the generator and seeds it with a constant, so a failing text comes up again in
// the next run.
std::string random_bytes(std::mt19937& rng, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// 1 MiB of random bytes with zero bytes and broken UTF-8 in it.
const std::string& mebibyte_of_noise() {
    // Built on first use and then kept for the rest of the process, since several checks need the
    // same 1048576 bytes.
    static const std::string noise = [] {
        std::mt19937 rng(99);
        return random_bytes(rng, 1 << 20);
    }();
    return noise;
}

TEST(HexDump, SixteenBytesALineInTwoGroups) {
    std::string bytes;
    for (int b = 0; b <= 16; ++b) bytes += static_cast<char>(b);
    // Seventeen bytes show all the separators: one space after each byte, a second one after the
    // eighth, a line end after the sixteenth, and then the last byte alone on an unfinished line.
    EXPECT_EQ(hex_dump(bytes), "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f \n10 ");
    EXPECT_EQ(hex_dump(bytes.substr(0, 16)), "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f \n");
    EXPECT_EQ(hex_dump("\xff"), "ff ");
    EXPECT_EQ(hex_dump(""), "");
}

TEST(ToHex, TwoDigitsPerByteInTheChosenCase) {
    EXPECT_EQ(to_hex("\xab\x01", true), "AB01");
    EXPECT_EQ(to_hex("\xab\x01", false), "ab01");
    // The size is given because the literal "\0" would be taken as an empty string.
    EXPECT_EQ(to_hex(std::string(1, '\0'), true), "00");
    EXPECT_EQ(to_hex("", true), "");
}

TEST(UrlEncode, KeepsExactlyTheSafeSet) {
    std::string kept;
    for (char c : every_byte()) {
        const std::string encoded = url_encode(std::string(1, c));
        // A result of one character means that the byte was kept, as an escape takes three. The
        // kept bytes are collected in ascending order, which is the order of the expected string
        // below.
        if (encoded.size() == 1) {
            kept += c;
        } else {
            EXPECT_EQ(encoded, "%" + to_hex(std::string(1, c), true));
        }
    }
    EXPECT_EQ(kept,
              "!$'()*+-./0123456789:=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
    // 52 letters, 10 digits and 15 punctuation characters. The comma is not among them, and
    // join_list relies on that to tell a comma inside an item from one between items.
    EXPECT_EQ(kept.size(), 77u);
    EXPECT_EQ(url_encode("a b,k/d~"), "a%20b%2Ck/d~");
}

struct DecodeCase {
    const char* name;
    std::string in;
    std::string out;
};

// GoogleTest prints the parameter through this overload, which gives a readable name where the
// texts may hold zero or non-ASCII bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class UrlDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(UrlDecode, DecodesCompleteEscapesOnly) {
    EXPECT_EQ(url_decode(GetParam().in), GetParam().out);
}

// An escape is decoded only when two hex digits follow the percent sign; otherwise the characters
// are copied as they stand. Decoding is a single pass: in "%2541" the "%25" becomes "%", and the
// "41" after it is plain text, so the result is "%41" and not "A". A plus sign is not read as a
// space.
INSTANTIATE_TEST_SUITE_P(Examples, UrlDecode,
                         ::testing::Values(DecodeCase{"Example", "a%20b%2Ck/d~", "a b,k/d~"},
                                           DecodeCase{"NonHexAndIncompleteStay", "%zz%4", "%zz%4"},
                                           DecodeCase{"TrailingPercentStays", "100%", "100%"},
                                           DecodeCase{"LowerCaseDigits", "%e9", "\xe9"},
                                           DecodeCase{"ZeroByte", "a%00b", std::string("a\0b", 3)},
                                           DecodeCase{"PlusStaysPlus", "a+b", "a+b"},
                                           DecodeCase{"EscapedPercentIsNotDecodedTwice", "%2541",
                                                      "%41"},
                                           DecodeCase{"HalfHexStays", "%4g", "%4g"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UrlRoundTrip, EveryByteValueSurvives) {
    EXPECT_EQ(url_decode(url_encode(every_byte())), every_byte());
    std::mt19937 rng(1);
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 0 to 39, so the empty text can occur as well.
        const std::string text = random_bytes(rng, rng() % 40);
        ASSERT_EQ(url_decode(url_encode(text)), text);
    }
}

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> items;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitList : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitList, CutsAtEveryComma) { EXPECT_EQ(split_list(GetParam().text), GetParam().items); }

// A text with n commas gives n + 1 items, some of which may be empty, so "," gives two. The empty
// text is the exception and gives none. Cutting comes before decoding: in "x%2Cy,z" the escaped
// comma does not separate, and the first item becomes "x,y".
INSTANTIATE_TEST_SUITE_P(Examples, SplitList,
                         ::testing::Values(SplitCase{"TwoItems", "a,b", {"a", "b"}},
                                           SplitCase{"EmptyMiddleItem", "a,,b", {"a", "", "b"}},
                                           SplitCase{
                                               "TrailingCommaGivesEmptyLastItem", "a,", {"a", ""}},
                                           SplitCase{"LoneCommaGivesTwoEmptyItems", ",", {"", ""}},
                                           SplitCase{"LeadingComma", ",a", {"", "a"}},
                                           SplitCase{"EmptyTextGivesNoItems", "", {}},
                                           SplitCase{"ItemsAreDecoded", "x%2Cy,z", {"x,y", "z"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinList, EncodesItemsAndJoinsWithCommas) {
    EXPECT_EQ(join_list({"x,y", "z"}), "x%2Cy,z");
    EXPECT_EQ(join_list({}), "");
    EXPECT_EQ(join_list({"", ""}), ",");
}

TEST(ListRoundTrip, ListsOfAnyBytesComeBackUnchanged) {
    EXPECT_EQ(split_list(join_list({every_byte(), "", every_byte()})),
              (std::vector<std::string>{every_byte(), "", every_byte()}));
    std::mt19937 rng(2);
    for (int i = 0; i < 300; ++i) {
        // One to five items of up to five bytes each; such short items make empty ones frequent.
        std::vector<std::string> items(1 + rng() % 5);
        for (auto& item : items) item = random_bytes(rng, rng() % 6);
        // A single empty item joins to the empty text, just as a list without items does, so it
        // cannot come back. The next test states this exception.
        if (items.size() == 1 && items[0].empty()) continue;
        ASSERT_EQ(split_list(join_list(items)), items);
    }
}

TEST(ListRoundTrip, OneEmptyItemComesBackAsNoItems) {
    EXPECT_EQ(join_list({""}), "");
    EXPECT_TRUE(split_list(join_list({""})).empty());
}

TEST(ParseKeyValues, LastOccurrenceWinsAndPiecesWithoutEqualsAreIgnored) {
    using Map = std::map<std::string, std::string>;
    // Pieces end at a semicolon and are cut at their first equals sign, so "b=2=3" gives the value
    // "2=3". The empty piece and the "k" have no equals sign and are dropped, and the second "a"
    // replaces the first.
    EXPECT_EQ(parse_key_values("a=1;b=2=3;;k;a=4"), (Map{{"a", "4"}, {"b", "2=3"}}));
    EXPECT_EQ(parse_key_values("=v"), (Map{{"", "v"}}));
    // Spaces belong to the key and the value; nothing is trimmed.
    EXPECT_EQ(parse_key_values(" a = 1 ;"), (Map{{" a ", " 1 "}}));
    EXPECT_EQ(parse_key_values("k=;"), (Map{{"k", ""}}));
    EXPECT_TRUE(parse_key_values("").empty());
}

TEST(Ipv4ToText, LeastSignificantByteFirst) {
    // 16777343 is 0x0100007F. Its lowest byte 0x7F is 127 and comes first, followed by 0, 0 and 1.
    EXPECT_EQ(ipv4_to_text(16777343u), "127.0.0.1");
    EXPECT_EQ(ipv4_to_text(4294967295u), "255.255.255.255");
    EXPECT_EQ(ipv4_to_text(0u), "0.0.0.0");
    EXPECT_EQ(ipv4_to_text(0x0A01A8C0u), "192.168.1.10");
}

TEST(XmlEscape, ReplacesControlsQuotesAndMarkupOnly) {
    // Each control character listed becomes one space, so the three at the end give three spaces.
    // The ampersand of the input is escaped once, and those of the new entities are not escaped
    // again.
    EXPECT_EQ(xml_escape("a\tb\rc\"d'e&f<g>h\n\v\f"), "a b c&quot;d&#39;e&amp;f&lt;g&gt;h   ");
    std::string others;
    for (char c : every_byte()) {
        // Collects the bytes that have no replacement, among them the zero byte and the remaining
        // control characters, which must pass through unchanged.
        if (std::string("\t\n\v\f\r\"&'<>").find(c) == std::string::npos) others += c;
    }
    EXPECT_EQ(xml_escape(others), others);
}

TEST(EncodersInput, AMebibyteOfAnyBytesIsHandled) {
    const std::string& noise = mebibyte_of_noise();
    const std::size_t n = noise.size();
    // Three characters per byte, and for each full line of 16 bytes one more space and one line
    // end, which is n / 8. This holds because 1048576 is a multiple of 16.
    EXPECT_EQ(hex_dump(noise).size(), 3 * n + n / 8);
    EXPECT_EQ(to_hex(noise, false).size(), 2 * n);
    EXPECT_EQ(url_decode(url_encode(noise)), noise);
    EXPECT_EQ(join_list(split_list(noise)).size() > 0, true);
    EXPECT_EQ(split_list(join_list({noise, noise})), (std::vector<std::string>{noise, noise}));
    // There is no known result to compare for noise; the call only has to return.
    parse_key_values(noise);
    const std::string escaped = xml_escape(noise);
    // The ampersand is left out of this set because the entities themselves begin with one.
    EXPECT_EQ(escaped.find_first_of("\t\n\v\f\r\"'<>"), std::string::npos);
    // No percent sign here is followed by two hex digits, so the text has to stay as it is.
    EXPECT_EQ(url_decode(std::string(n, '%')), std::string(n, '%'));
}

TEST(WideToUtf8, ConvertsUpToTheTerminatorAndReplacesBrokenUnits) {
    EXPECT_EQ(wide_to_utf8(u"caf\u00e9"), "caf\xc3\xa9");
    EXPECT_EQ(wide_to_utf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
    // The string has five units, but conversion goes by the terminator and stops after "ab".
    EXPECT_EQ(wide_to_utf8(std::u16string(u"ab\0cd", 5)), "ab");
    // A high surrogate must be followed by a low one. Here a "b" follows, so the surrogate becomes
    // U+FFFD, written EF BF BD, and the "b" is still converted.
    const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
    // The literal is split because "\xbdb" would be read as one longer hex escape.
    EXPECT_EQ(wide_to_utf8(lone_high),
              "a\xef\xbf\xbd"
              "b");
    const char16_t lone_low[] = {0xDC00, 0};
    EXPECT_EQ(wide_to_utf8(lone_low), "\xef\xbf\xbd");
    EXPECT_EQ(wide_to_utf8(static_cast<const char16_t*>(nullptr)), "");
}

// The ANSI character set is fixed once per process from the environment, so every code-page
// check runs in a child process started with LC_ALL set; the child exits 0 when all held.
class ScopedLcAll {
public:
    explicit ScopedLcAll(const char* value) {
        const char* old = std::getenv("LC_ALL");
        // Copied at once, because the setenv call below may invalidate the pointer that getenv
        // returned.
        if (old != nullptr) saved_ = old;
        // Tells a variable that was not set from one set to an empty text, so that the destructor
        // can restore either state.
        had_ = old != nullptr;
        setenv("LC_ALL", value, 1);
    }
    ~ScopedLcAll() {
        if (had_) {
            setenv("LC_ALL", saved_.c_str(), 1);
        } else {
            unsetenv("LC_ALL");
        }
    }
    // A copy would restore the variable a second time, at the end of its own life.
    ScopedLcAll(const ScopedLcAll&) = delete;
    ScopedLcAll& operator=(const ScopedLcAll&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// The parent shows what a child wrote to stderr.
void report_failures_to_stderr() {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const auto& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(),
                         part.message());
    }
    // The child leaves through std::_Exit, which does not promise to flush open streams.
    std::fflush(stderr);
}

// Why the character-set tests are skipped on Windows.
const char* const charset_from_locale_reason =
    "the ANSI character set chosen through LC_ALL: Windows has its code page instead";

template <typename Checks>
void run_with_charset(const char* locale, const char* charset, Checks checks) {
    // The threadsafe style runs the test program anew for the child. A plain fork would inherit a
    // character set that the parent may already have fixed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Has to come before EXPECT_EXIT, since the child takes its environment from the parent when
    // it starts.
    ScopedLcAll lc_all(locale);
    // The child first confirms that the wanted character set is in force, so a locale missing on
    // the machine shows up as a failure and not as a meaningless pass. Failed expectations do not
    // stop the checks; they are gathered, printed and turned into exit code 1, which the parent
    // sees as a failed test.
    EXPECT_EXIT(
        {
            EXPECT_EQ(platform::ansi_charset(), charset);
            checks();
            report_failures_to_stderr();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "code-page checks failed under LC_ALL=" << locale;
}

// Runs `convert` with stderr captured and returns what it wrote there.
template <typename F>
std::string stderr_of(F convert) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one stderr capture at a time, so the callable must not start another.
    convert();
    return ::testing::internal::GetCapturedStderr();
}

// Independent reference for the Latin-1 test, where the byte value is also the code point. From
// 0x80 on, the upper two bits go into the first byte and the lower six into the second: 0xE9 gives
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_as_utf8(const std::string& latin1) {
    std::string out;
    for (char c : latin1) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

TEST(CodePageUtf8, MultiByteCharactersConvertAndBrokenTextIsReported) {
    UTILS_SKIP_ON_WINDOWS(charset_from_locale_reason);
    run_with_charset("en_US.UTF-8", "UTF-8", [] {
        EXPECT_EQ(ansi_to_utf8("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac");
        // A value that no conversion here returns, so an empty result proves that the assignment
        // took place.
        std::string result = "unset";
        // 0xC3 announces a second byte, but "(" cannot be one. The whole text is refused,
        // including its valid beginning.
        const std::string warning = stderr_of([&] { result = ansi_to_utf8("bad \xc3("); });
        EXPECT_EQ(result, "");
        EXPECT_NE(warning.find("cannot convert ansi string 'bad \xc3(' to unicode\n"),
                  std::string::npos)
            << warning;
        // Beyond U+10FFFF, a surrogate and an overlong form are not UTF-8 either.
        for (const char* broken : {"\xf4\x90\x80\x80", "\xed\xa0\x80", "\xc0\xaf"}) {
            result = "unset";
            stderr_of([&] { result = ansi_to_utf8(broken); });
            EXPECT_EQ(result, "") << broken;
        }
        // Null gives an empty text without a warning, unlike the broken texts above.
        EXPECT_EQ(stderr_of([&] { result = ansi_to_utf8(static_cast<const char*>(nullptr)); }), "");
        EXPECT_EQ(result, "");
        EXPECT_EQ(ansi_to_utf8(""), "");

        EXPECT_EQ(utf8_to_ansi("caf\xc3\xa9"), "caf\xc3\xa9");
        // In this direction broken bytes are replaced and the rest is kept, where ansi_to_utf8
        // gives up the whole text. The lead byte cut off at the end is replaced as well.
        EXPECT_EQ(utf8_to_ansi("a\xff"
                               "b\xc3"),
                  "a\xef\xbf\xbd"
                  "b\xef\xbf\xbd");
        // Each of the three bytes of the encoded surrogate is replaced by itself, which gives
        // three replacement characters.
        EXPECT_EQ(utf8_to_ansi("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
        EXPECT_EQ(utf8_to_ansi(static_cast<const char*>(nullptr)), "");
        EXPECT_EQ(utf8_to_ansi(""), "");
    });
}

TEST(CodePageLatin1, EveryByteMapsToOneCharacterAndBack) {
    UTILS_SKIP_ON_WINDOWS(charset_from_locale_reason);
    run_with_charset("en_US.ISO-8859-1", "ISO-8859-1", [] {
        const std::string bytes = every_byte().substr(1);  // a character string has no zero byte
        const std::string utf8 = ansi_to_utf8(bytes);
        EXPECT_EQ(utf8, latin1_as_utf8(bytes));
        EXPECT_EQ(utf8_to_ansi(utf8), bytes);
        EXPECT_EQ(ansi_to_utf8("caf\xe9"), "caf\xc3\xa9");
        // Characters the set lacks, and broken UTF-8, become the default character.
        EXPECT_EQ(utf8_to_ansi("1 \xe2\x82\xac"), "1 ?");
        EXPECT_EQ(utf8_to_ansi("a\xff"
                               "b"),
                  "a?b");
        // Three bytes that form one valid character give a single "?", so replacement goes by
        // character when the UTF-8 is sound.
        EXPECT_EQ(utf8_to_ansi("\xe4\xbd\xa0\xc3\xa9"), "?\xe9");
    });
}

TEST(CodePageDoubleByte, DoubleByteCharactersConvertWhole) {
    UTILS_SKIP_ON_WINDOWS(charset_from_locale_reason);
    run_with_charset("zh_CN.GBK", "GBK", [] {
        // Two characters of two bytes each in GBK, three bytes each in UTF-8, followed by an ASCII
        // character that stays one byte.
        EXPECT_EQ(ansi_to_utf8("\xc4\xe3\xba\xc3!"), "\xe4\xbd\xa0\xe5\xa5\xbd!");
        EXPECT_EQ(utf8_to_ansi("\xe4\xbd\xa0\xe5\xa5\xbd!"), "\xc4\xe3\xba\xc3!");
        std::string result = "unset";
        // 0xC4 opens a two-byte character and the text ends before the second byte, so everything
        // is refused.
        const std::string warning = stderr_of([&] { result = ansi_to_utf8("cut \xc4"); });
        EXPECT_EQ(result, "");
        EXPECT_NE(warning.find("cannot convert ansi string"), std::string::npos) << warning;
    });
}

TEST(CodePageInput, AMebibyteOfAnyBytesIsHandledInEachCharset) {
    UTILS_SKIP_ON_WINDOWS(charset_from_locale_reason);
    for (const auto& [locale, charset] : {std::pair<const char*, const char*>{"C.UTF-8", "UTF-8"},
                                          {"en_US.ISO-8859-1", "ISO-8859-1"}}) {
        run_with_charset(locale, charset, [] {
            const std::string& noise = mebibyte_of_noise();
            const std::string text =
                noise.c_str();  // up to the first zero byte, as the callers see it
            std::string utf8;
            stderr_of([&] { utf8 = ansi_to_utf8(noise); });
            // Either the text was refused and is empty, or each byte became at least one byte of
            // UTF-8, so the result cannot be shorter than the input.
            EXPECT_TRUE(utf8.empty() || utf8.size() >= text.size());
            const std::string ansi = utf8_to_ansi(noise);
            EXPECT_EQ(ansi.find('\0'), std::string::npos);
            std::string no_zero = noise;
            // Without zero bytes the conversions below go through the whole mebibyte instead of
            // stopping at the first one.
            for (auto& c : no_zero) c = c == '\0' ? 'x' : c;
            stderr_of([&] { utf8 = ansi_to_utf8(no_zero); });
            const std::string back = utf8_to_ansi(no_zero);
            // Broken parts are replaced and not refused, so noise still has to give some output.
            EXPECT_FALSE(back.empty());
        });
    }
}

}  // namespace
