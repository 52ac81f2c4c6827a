#pragma once

// The raw language table behind i18n_language_name.

#include <cstddef>

namespace utils::detail {

struct LanguageEntry {
    const char* code;      // two lower-case ASCII letters
    const char16_t* name;  // the language's own name
};

constexpr std::size_t language_count = 184;

// Ordered by code, byte-wise ascending.
extern const LanguageEntry language_table[language_count];

}  // namespace utils::detail
