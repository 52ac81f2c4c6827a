/*
 * Converts byte strings to and from text notations: hex, percent-encoding, comma lists, key=value
 * pairs, dotted IPv4 addresses, XML escapes and the ANSI, UTF-8 and UTF-16 encodings. The hex and
 * URL encoders share append_hex, and the list functions lay the URL coding over a comma separator.
 * UTF-8 to ANSI and UTF-16 to UTF-8 both go through to_utf8_replacing, so broken input yields
 * replacement characters rather than an error. No state is kept between calls.
 */
#include "utils/encoders.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>

#include <boost/locale/utf.hpp>

#include "utils/format.hpp"
#include "utils/log.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";

// Writes the high half first, so 0x2F gives "2f" with the lower-case table. The byte has to be
// unsigned: a negative value shifted right would index before the table.
void append_hex(std::string& out, unsigned char byte, const char* digits) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

// Explicit ranges keep the answer independent of the locale. The comma and the percent sign must
// stay out of this set: join_list needs commas inside items escaped, and url_decode would misread
// a bare percent sign followed by two hex digits.
bool is_url_safe(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '$':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '@':
    case '_':
    case '~': return true;
    default: return false;
    }
}

// Expects a hex digit and does not check it; url_decode tests both characters with isxdigit before
// calling.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Re-encodes UTF units of `CharIn` as UTF-8, each invalid unit read as U+FFFD.
template <typename CharIn>
std::string to_utf8_replacing(const CharIn* begin, const CharIn* end) {
    using in_traits = boost::locale::utf::utf_traits<CharIn>;
    using out_traits = boost::locale::utf::utf_traits<char>;
    constexpr boost::locale::utf::code_point replacement = 0xFFFD;
    std::string out;
    out.reserve(static_cast<std::size_t>(end - begin));
    auto sink = std::back_inserter(out);
    const CharIn* p = begin;
    while (p != end) {
        // A failed decode may already have moved p over several units, hence the saved start. The
        // UTF-8 bytes E2 41 thus give U+FFFD and then "A", not U+FFFD alone.
        const CharIn* start = p;
        boost::locale::utf::code_point c = in_traits::decode(p, end);
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
            // Resume right after the unit that began the broken sequence, so that a valid
            // character following it is kept.
            c = replacement;
            p = start + 1;
        }
        sink = out_traits::encode(c, sink);
    }
    return out;
}

}  // namespace

std::string hex_dump(const std::string& data) {
    std::string out;
    // Three characters per byte and one separator per eight bytes: 16 bytes make 48 + 2 = 50
    // characters, within the 51 reserved.
    out.reserve(data.size() * 3 + data.size() / 8 + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        append_hex(out, static_cast<unsigned char>(data[i]), lower_digits);
        out += ' ';
        // The test for 16 comes first because a multiple of 16 is also a multiple of 8 and would
        // otherwise never end the row. A last row of fewer than 16 bytes gets no line break.
        if ((i + 1) % 16 == 0) {
            out += '\n';
        } else if ((i + 1) % 8 == 0) {
            out += ' ';
        }
    }
    return out;
}

std::string to_hex(const std::string& data, bool upper) {
    std::string out;
    out.reserve(data.size() * 2);
    for (char c : data)
        append_hex(out, static_cast<unsigned char>(c), upper ? upper_digits : lower_digits);
    return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte: C3 A9 turns
// into "%C3%A9".
std::string url_encode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_url_safe(byte)) {
            out += c;
        } else {
            out += '%';
            append_hex(out, byte, upper_digits);
        }
    }
    return out;
}

// An escape that is cut short or has a non-hex character is copied as it stands, so "100%" and
// "%zz" come back unchanged. A "+" stays a plus sign and does not become a space.
std::string url_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The separators are the only raw commas in the result: the items "a,b" and "c" join to "a%2Cb,c".
std::string join_list(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += url_encode(items[i]);
    }
    return out;
}

// Empty text gives no items, but empty pieces between or after commas are kept: "a,,b" has three
// items and "a," has two.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        if (comma == std::string::npos) {
            items.push_back(url_decode(text.substr(start)));
            break;
        }
        // Decoding comes after the cut, so that a comma restored from "%2C" is not taken for a
        // separator.
        items.push_back(url_decode(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return items;
}

// Pieces without "=" are skipped, and a repeated key keeps its last value. Only the first "=" of a
// piece divides it, so "a=1=2" stores "1=2" under "a". Nothing is trimmed or unescaped.
std::map<std::string, std::string> parse_key_values(const std::string& text) {
    std::map<std::string, std::string> pairs;
    std::string::size_type start = 0;
    for (;;) {
        const auto semicolon = text.find(';', start);
        const auto end = semicolon == std::string::npos ? text.size() : semicolon;
        // The "=" is looked for within the piece only: a search to the end of the text for
        // every piece would make many pieces without one quadratic.
        const auto piece_begin = text.begin() + static_cast<std::ptrdiff_t>(start);
        const auto piece_end = text.begin() + static_cast<std::ptrdiff_t>(end);
        const auto equals_at = std::find(piece_begin, piece_end, '=');
        if (equals_at != piece_end) {
            const auto equals = static_cast<std::string::size_type>(equals_at - text.begin());
            // For "k=v;x" the first piece has start 0, equals 1 and end 3, so the key takes 1
            // character and the value 3 - 1 - 1 = 1.
            pairs[text.substr(start, equals - start)] = text.substr(equals + 1, end - equals - 1);
        }
        if (semicolon == std::string::npos) break;
        // After a trailing semicolon start equals the text's size; the next pass then sees an
        // empty piece and ends the loop.
        start = semicolon + 1;
    }
    return pairs;
}

std::string ipv4_to_text(uint32_t address) {
    return format_text(
        "%d.%d.%d.%d", static_cast<int>(address & 0xFF), static_cast<int>((address >> 8) & 0xFF),
        static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 24) & 0xFF));
}

// Each white-space control character becomes one space, so a CR LF pair leaves two. Both kinds of
// quote are escaped, which lets the result stand in an attribute value with either delimiter.
std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r': out += ' '; break;
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Null text and a failed conversion both return an empty string; only the failure is logged.
std::string ansi_to_utf8(const char* text) {
    if (text == nullptr) return std::string();
    std::string out;
    // The converter itself judges the text: a multi-byte character is no failure.
    if (!platform::ansi_to_utf8(text, out)) {
        log_warning("cannot convert ansi string '%s' to unicode\n", text);
        return std::string();
    }
    return out;
}

// Passing c_str() means that anything after the first zero byte is ignored.
std::string ansi_to_utf8(const std::string& text) { return ansi_to_utf8(text.c_str()); }

std::string utf8_to_ansi(const char* text) {
    if (text == nullptr || *text == '\0') return std::string();
    const char* end = text;
    while (*end != '\0') ++end;
    // Invalid sequences are replaced before the call, so the platform converter receives
    // well-formed UTF-8.
    std::string ansi = platform::utf8_to_ansi_replacing(to_utf8_replacing(text, end), '?');
    // Up to the first zero byte, as a character string.
    ansi.resize(std::char_traits<char>::length(ansi.c_str()));
    return ansi;
}

std::string utf8_to_ansi(const std::string& text) { return utf8_to_ansi(text.c_str()); }

// Needs a zero terminator unless the pointer is null. A surrogate without its partner becomes
// U+FFFD.
std::string wide_to_utf8(const char16_t* text) {
    if (text == nullptr) return std::string();
    const char16_t* end = text;
    while (*end != u'\0') ++end;
    return to_utf8_replacing(text, end);
}

std::string wide_to_utf8(const std::u16string& text) {
    // Up to the terminator, as for a character string.
    return wide_to_utf8(text.c_str());
}

}  // namespace utils
