/*
 * Orders and matches names that mix letters and numbers. natural_compare walks two strings number
 * by number and falls back to plain byte order where their shapes differ. best_name_match picks
 * one of a list of candidates, going from an exact match to ever looser ones on keys made by
 * normalize_name and cut_after_last_digit.
 */
#include "utils/names.hpp"

#include <cctype>
#include <locale>
#include <string_view>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/erase.hpp>

namespace utils {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int sign_of(int value) { return (value > 0) - (value < 0); }

int plain_compare(std::string_view a, std::string_view b) { return sign_of(a.compare(b)); }

// Zeros are passed over, so natural_compare treats leading zeros as part of the text before the
// number.
std::string_view::size_type first_nonzero_digit(std::string_view s) {
    for (std::string_view::size_type i = 0; i < s.size(); ++i) {
        if (s[i] >= '1' && s[i] <= '9') return i;
    }
    return std::string_view::npos;
}

std::string_view::size_type digit_run_end(std::string_view s, std::string_view::size_type from) {
    while (from < s.size() && is_digit(s[from])) ++from;
    return from;
}

// Reading at most five digits keeps the value at 99999 or less, so a long digit run cannot
// overflow the int.
int leading_value(std::string_view digits) {
    int value = 0;
    for (std::string_view::size_type i = 0; i < digits.size() && i < 5; ++i) {
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}

}  // namespace

// Returns -1, 0 or 1. For "disk2" and "disk10" both numbers start at index 4 after equal text, and
// 2 < 10 gives -1, where byte order would give 1.
int natural_compare(const std::string& a_text, const std::string& b_text) {
    std::string_view a(a_text);
    std::string_view b(b_text);
    // Each pass consumes at least one digit of each text, so this ends; a loop rather than
    // recursion keeps long texts of many numbers off the stack.
    for (;;) {
        const auto pa = first_nonzero_digit(a);
        const auto pb = first_nonzero_digit(b);
        // Numbers are compared only when they start at the same index: "a07" and "a7" start theirs
        // at 2 and 1, so byte order decides.
        if (pa == std::string_view::npos || pb == std::string_view::npos || pa != pb) {
            return plain_compare(a, b);
        }
        if (a.compare(0, pa, b, 0, pb) != 0) return plain_compare(a, b);

        const auto ea = digit_run_end(a, pa);
        const auto eb = digit_run_end(b, pb);
        const int va = leading_value(a.substr(pa, ea - pa));
        const int vb = leading_value(b.substr(pb, eb - pb));
        if (va < vb) return -1;
        if (va > vb) return 1;
        // The first five digits agree and both runs go on, so the values read so far cannot
        // decide.
        if (ea - pa > 5 && eb - pb > 5) return plain_compare(a, b);
        if (ea == a.size() || eb == b.size()) return 0;
        a.remove_prefix(ea);
        b.remove_prefix(eb);
    }
}

// Expects ignored_upper in upper case already, as it is searched for in the upper-cased text. It
// is erased before the separators, so an ignored text that itself contains a space or hyphen can
// still be found.
std::string normalize_name(const std::string& x, const std::string& ignored_upper) {
    std::string result = boost::algorithm::to_upper_copy(x, std::locale());
    if (!ignored_upper.empty()) boost::algorithm::erase_all(result, ignored_upper);
    boost::algorithm::erase_all(result, " ");
    boost::algorithm::erase_all(result, "-");
    boost::algorithm::erase_all(result, "_");
    return result;
}

// "AB12CD" becomes "AB12"; text without a digit is returned whole.
std::string cut_after_last_digit(const std::string& x) {
    for (auto i = x.size(); i > 0; --i) {
        if (std::isdigit(static_cast<unsigned char>(x[i - 1]))) return x.substr(0, i);
    }
    return x;
}

// Within each step the earliest candidate wins, so the order of the list matters.
std::string best_name_match(const std::string& name, const std::string& ignored,
                            const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        if (candidate == name) return name;
    }
    const std::string ignored_upper = boost::algorithm::to_upper_copy(ignored, std::locale());
    const std::string key = normalize_name(name, ignored_upper);
    // A name made up only of separators and ignored text stops here, before the AUTODETECT and
    // UNIFIED entries are considered.
    if (key.empty()) return std::string();

    std::vector<std::string> normalized;
    normalized.reserve(candidates.size());
    for (const auto& candidate : candidates)
        normalized.push_back(normalize_name(candidate, ignored_upper));

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (normalized[i] == key) return candidates[i];
    }
    // A list with this entry never reaches the looser steps below.
    for (const auto& candidate : candidates) {
        if (candidate == "AUTODETECT") return candidate;
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The candidate must lie within the name, not the reverse: key "AB12X" accepts candidate
        // "AB12".
        if (key.find(normalized[i]) != std::string::npos) return candidates[i];
    }
    const std::string short_key = cut_after_last_digit(key);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Differing endings after the last digit are forgiven: "AB12X" and "AB12Y" both shorten to
        // "AB12".
        if (cut_after_last_digit(normalized[i]) == short_key) return candidates[i];
    }
    for (const auto& candidate : candidates) {
        if (candidate == "UNIFIED") return candidate;
    }
    return std::string();
}

}  // namespace utils
