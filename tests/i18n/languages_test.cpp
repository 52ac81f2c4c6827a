/*
 * Tests the lookup from a two-letter language code to the language's own name. One list of codes
 * drives the checks: all 676 lower-case pairs are tried against it, and each listed name is
 * checked for its length and for stray direction marks. Selected rows are compared byte for byte,
 * and input that is not an exact code must throw.
 */
#include "utils/languages.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

// Each piece but the last ends with a blank because adjacent literals are joined directly; without
// it cy and da would be read as one code, cyda.
const char* const all_codes =
    "aa ab ae af ak am an ar as av ay az ba be bg bh bi bm bn bo br bs ca ce ch co cr cs cu cv cy "
    "da de dv dz ee el en eo es et eu fa ff fi fj fo fr fy ga gd gl gn gu gv ha he hi ho hr ht hu "
    "hy hz ia id ie ig ii ik io is it iu ja jv ka kg ki kj kk kl km kn ko kr ks ku kv kw ky la lb "
    "lg li ln lo lt lu lv mg mh mi mk ml mn mr ms mt my na nb nd ne ng nl nn no nr nv ny oc oj om "
    "or os pa pi pl ps pt qu rm rn ro ru rw sa sc sd se sg si sk sl sm sn so sq sr ss st su sv sw "
    "ta te tg th ti tk tl tn to tr ts tt tw ty ug uk ur uz ve vi vo wa wo xh yi yo za zh zu";

std::vector<std::string> listed_codes() {
    std::istringstream in(all_codes);
    std::vector<std::string> codes;
    for (std::string code; in >> code;) codes.push_back(code);
    return codes;
}

// Only std::runtime_error means an unknown code; another kind of exception escapes and fails the
// test.
bool known(const std::string& code) {
    try {
        utils::i18n_language_name(code);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Number of code points in valid UTF-8.
size_t code_points(const std::string& text) {
    size_t count = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted, so C3 A7 adds 1.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// U+200E, the left-to-right mark, in UTF-8.
const std::string lrm = "\xE2\x80\x8E";

TEST(LanguageName, HoldsExactlyTheListedCodes) {
    const std::vector<std::string> listed = listed_codes();
    ASSERT_EQ(listed.size(), 184u);
    const std::set<std::string> expected(listed.begin(), listed.end());
    std::set<std::string> found;
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            const std::string code{a, b};
            if (known(code)) found.insert(code);
        }
    }
    EXPECT_EQ(found, expected);
}

TEST(LanguageName, EveryNameIsShortValidTextWithoutStrayMarks) {
    const std::set<std::string> marked{"ks", "ku", "ms", "pa", "sd", "tg", "ug", "uz"};
    for (const std::string& code : listed_codes()) {
        SCOPED_TRACE(code);
        const std::string name = utils::i18n_language_name(code);
        EXPECT_GE(code_points(name), 1u);
        EXPECT_LE(code_points(name), 30u);
        EXPECT_LE(name.size(), 70u);
        // The size test keeps the subtraction from wrapping below zero on a short name.
        const bool ends_with_mark = name.size() > lrm.size() &&
                                    name.compare(name.size() - lrm.size(), lrm.size(), lrm) == 0;
        EXPECT_EQ(ends_with_mark, marked.count(code) == 1);
        // find gives the first mark, so a marked name passes only if its single mark comes last,
        // and other names must hold none.
        EXPECT_EQ(name.find(lrm), ends_with_mark ? name.size() - lrm.size() : std::string::npos);
    }
}

struct TellingRow {
    const char* code;
    const char* name;
};

TEST(LanguageName, TellingRowsByteForByte) {
    // The French name is split after each A7 because a hex escape takes in every hex digit that
    // follows, and the next letter is an a. The codes nd and nr share a name, so a name does not
    // always lead back to one code.
    const TellingRow rows[] = {
        {"en", "English"},
        {"de", "Deutsch"},
        {"fr",
         "fran\xC3\xA7"
         "ais, langue fran\xC3\xA7"
         "aise"},
        {"ru", "Русский"},
        {"zh", "中文 (Zhōngwén), 汉语, 漢語"},
        {"ja", "日本語 (にほんご)"},
        {"ar", "العربية"},
        {"he", "עברית"},
        {"ha", "(Hausa) هَوُسَ"},
        {"no", "Norsk"},
        {"nb", "Norsk bokmål"},
        {"nn", "Norsk nynorsk"},
        {"nd", "isiNdebele"},
        {"nr", "isiNdebele"},
        {"ab", "аҧсуа бызшәа, аҧсшәа"},
        {"za", "Saɯ cueŋƅ, Saw cuengh"},
        {"zu", "isiZulu"},
        {"ms", "bahasa Melayu, بهاس ملايو\xE2\x80\x8E"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(utils::i18n_language_name(row.code), row.name) << row.code;
    }
}

TEST(LanguageName, RefusesAnythingButAnExactCode) {
    // iw, in and ji are withdrawn forms of he, id and yi; only the current codes are accepted.
    const char* const refused[] = {"EN", "En", "en ", " en", "eng", "en-US", "",
                                   "iw", "in", "ji",  "mo",  "sh",  "e"};
    for (const char* code : refused) {
        SCOPED_TRACE(code);
        EXPECT_EQ(utils::testing::error_of([&] { utils::i18n_language_name(code); }),
                  "unknown lang code");
    }
    // A code with an embedded zero byte is not "en".
    EXPECT_THROW(utils::i18n_language_name(std::string("en\0", 3)), std::runtime_error);
}

}  // namespace
