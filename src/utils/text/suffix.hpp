#pragma once

// Suffix tests on byte strings, compared exactly.

#include <string_view>

namespace utils::detail {

// True when `text` ends with `suffix`; an empty suffix always matches.
inline bool ends_with(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace utils::detail
