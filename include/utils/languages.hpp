#pragma once

// The table of ISO 639-1 language codes and the languages' own names.

#include <string>

#include "utils/export.hpp"

namespace utils {

// The UTF-8 name of the language with the two-letter ISO 639-1 `code` in that language
// ("de" -> "Deutsch"). The code must match exactly: no case folding, trimming or region suffix.
// Throws std::runtime_error("unknown lang code") for any other text.
// The table is built once, on first use; any number of threads may call this at once.
UTILS_API std::string i18n_language_name(const std::string& code);

}  // namespace utils
