#pragma once

// Text encoders and code-page converters. Texts may hold any byte value; the operations work
// byte by byte unless they say otherwise. All are reentrant and may be called from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/export.hpp"

namespace utils {

// The bytes as "%02x " each, 16 to a line: an extra blank after the eighth byte of a line,
// "\n" after the sixteenth; a last line of fewer than 16 bytes has no line end.
UTILS_API std::string hex_dump(const std::string& data);

// Two hexadecimal digits per byte, no separators; upper-case when `upper` is true.
UTILS_API std::string to_hex(const std::string& data, bool upper);

// Percent-encoding: letters, digits and ! $ ' ( ) * + - . / : = @ _ ~ stay, every other byte
// becomes "%XX" (upper-case hexadecimal).
UTILS_API std::string url_encode(const std::string& text);

// Replaces each "%" followed by two hexadecimal digits (either case) by that byte; everything
// else, a lone or incomplete "%" included, is copied. "+" stays "+".
UTILS_API std::string url_decode(const std::string& text);

// The url_encode()d items joined by ",". An empty list gives the empty text.
UTILS_API std::string join_list(const std::vector<std::string>& items);

// The inverse of join_list: the text cut at every "," into url_decode()d items, so "a,,b"
// gives three items and "a," two, the last empty. The empty text gives no items (so a list
// of one empty item does not survive join_list followed by split_list).
UTILS_API std::vector<std::string> split_list(const std::string& text);

// Reads "key=value" pieces separated by ";". A piece without "=" is ignored; the key ends at
// the first "=" (it may be empty), nothing is trimmed, and a later piece replaces the value of
// an equal key.
UTILS_API std::map<std::string, std::string> parse_key_values(const std::string& text);

// "a.b.c.d" of the four bytes of `address`, least significant first: 0x0100007F gives
// "127.0.0.1" (an address in network byte order read as a little-endian integer).
UTILS_API std::string ipv4_to_text(uint32_t address);

// Escapes for XML and HTML attribute values: tab, line feed, vertical tab, form feed and
// carriage return become a blank; " & ' < > become &quot; &amp; &#39; &lt; &gt;. Every other
// byte stays.
UTILS_API std::string xml_escape(const std::string& text);

// The zero-terminated string in the ANSI character set (the locale's, see the platform layer)
// as UTF-8. A null pointer gives the empty text. A string that is not valid in the character
// set is logged with log_warning ("cannot convert ansi string '...' to unicode") and gives
// the empty text.
UTILS_API std::string ansi_to_utf8(const char* text);
// As above, up to the first zero byte of `text`.
UTILS_API std::string ansi_to_utf8(const std::string& text);

// The zero-terminated UTF-8 string in the ANSI character set. A null pointer or an empty
// string gives the empty text. Never fails: an invalid UTF-8 sequence is read as U+FFFD, and
// a character the set lacks becomes "?". On Windows, too, the system converter's best-fit
// stand-ins are refused: U+014D (o with macron) gives "?", not "o". Best fit would turn
// characters such as the full-width solidus U+FF0F into "/" or "\", which changes what a path
// or a command means.
UTILS_API std::string utf8_to_ansi(const char* text);
// As above, up to the first zero byte of `text`.
UTILS_API std::string utf8_to_ansi(const std::string& text);

// The UTF-16 string up to its terminator, as UTF-8; invalid units become U+FFFD.
UTILS_API std::string wide_to_utf8(const char16_t* text);
UTILS_API std::string wide_to_utf8(const std::u16string& text);

}  // namespace utils
