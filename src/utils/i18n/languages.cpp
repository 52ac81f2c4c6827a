#include "utils/languages.hpp"

#include <map>
#include <stdexcept>

#include "utils/encoders.hpp"
#include "utils/i18n/language_table.hpp"

namespace utils {

namespace {

using LanguageMap = std::map<std::string, std::string>;

const LanguageMap& i18n_languages() {
    // Built once; the initialisation of a function-local static is thread-safe.
    static const LanguageMap languages = [] {
        LanguageMap map;
        for (const auto& entry : detail::language_table) {
            map.emplace(entry.code, wide_to_utf8(entry.name));
        }
        return map;
    }();
    return languages;
}

// Builds the table during start-up, so that lookups later never allocate for it.
[[maybe_unused]] const LanguageMap& g_languages_at_start_up = i18n_languages();

}  // namespace

std::string i18n_language_name(const std::string& code) {
    const auto& languages = i18n_languages();
    auto found = languages.find(code);
    if (found == languages.end()) throw std::runtime_error("unknown lang code");
    return found->second;
}

}  // namespace utils
