#pragma once

// Named settings read from text and written back. The program puts references to its own
// variables (or handlers) into the tables under the settings' names; parse() stores each
// line's value there, dump() writes the current values back as lines.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "utils/export.hpp"

namespace utils {

// Four tables, each ordered by byte-wise comparison of the names. The set does not own the
// variables: each must outlive every parse() and dump() of the set. Neither operation locks
// anything: keep other threads away from the set and its variables while one runs.
//
//     std::string name; int32_t fps = 0;
//     ParameterSet set;
//     set.strings.emplace("name", name);
//     set.integers.emplace("fps", fps);
//     set.parse("name cam\nfps 25");
struct UTILS_API ParameterSet {
    // Receives the set itself and the value text of every line that names it.
    using Handler = void (*)(ParameterSet& set, const std::string& value);

    // Text settings: the value is stored as it stands.
    std::map<std::string, std::reference_wrapper<std::string>> strings;
    // 32-bit integer settings: an optional sign and decimal digits, nothing else.
    std::map<std::string, std::reference_wrapper<int32_t>> integers;
    // Floating-point settings, read as Boost.LexicalCast reads a double.
    std::map<std::string, std::reference_wrapper<double>> reals;
    // Settings handed to a function; never written by dump().
    std::map<std::string, Handler> handlers;

    // Reads lines separated by "\n" (a carriage return is an ordinary byte). Empty lines and
    // lines starting with "#" are skipped. A line's name is its first word (blank, tab, CR, VT,
    // FF separate words; leading ones are passed over); its value is the rest of the line
    // after the blanks and tabs that follow the name. The first of strings, integers, reals,
    // handlers that holds the name serves the line: text as is, integers and reals converted
    // whole by Boost.LexicalCast. Lines of any length are read whole.
    // Throws std::runtime_error "cannot interpret line N" for a line of white space only,
    // "unknown parameter 'NAME', line N" for a name no table holds, and lets
    // boost::bad_lexical_cast and a handler's exceptions pass. Lines before the failing one
    // stay applied; the rest are not read. Lines are counted from 1, every line included.
    void parse(const std::string& text);

    // One line "name value" per entry of strings, integers ("%d") and reals ("%f"), in that
    // order and each by name, joined by "\n" with none after the last. Handlers are not
    // written. A value holding a line feed, or starting with blanks, does not read back the same.
    std::string dump() const;
};

}  // namespace utils
