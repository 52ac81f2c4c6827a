#pragma once

// Comparison and matching of names that carry numbers and vendor words (model or version
// names). All operations work on byte strings, are pure and may be called from any thread.

#include <string>
#include <vector>

#include "utils/export.hpp"

namespace utils {

// Orders two texts so that decimal numbers inside them compare by value, part by part:
// "x9" before "x10", "1.9" before "1.10". Negative when `a` orders first, positive when `b`
// does, 0 when they count as equal. Texts without a number, or whose numbers start at
// different positions or after different prefixes, compare byte by byte. Numbers compare by
// their first five digits; two equal numbers of more than five digits fall back to the
// byte-wise comparison. When the numbers are equal and either text ends with its number, the
// texts count as equal ("1.2" and "1.2.3", "file1" and "file1.txt").
UTILS_API int natural_compare(const std::string& a, const std::string& b);

// `x` upper-cased with the global locale, with every occurrence of `ignored_upper` removed
// (one left-to-right pass; an empty word removes nothing), then every blank, "-" and "_".
UTILS_API std::string normalize_name(const std::string& x, const std::string& ignored_upper);

// `x` up to and including its last decimal digit; `x` whole when it holds none.
UTILS_API std::string cut_after_last_digit(const std::string& x);

// The candidate that fits `name` best, tried in this order, each step over the whole list:
// an exact match (returns `name`); equal normalised forms (see normalize_name, with the vendor
// word `ignored` upper-cased); "AUTODETECT" when listed; a candidate whose normalised form is
// contained in the name's; equal normalised forms after cut_after_last_digit; "UNIFIED" when
// listed. Returns the empty text when nothing fits or when the name's normalised form is empty
// (and no candidate equals it exactly).
UTILS_API std::string best_name_match(const std::string& name, const std::string& ignored,
                                      const std::vector<std::string>& candidates);

}  // namespace utils
