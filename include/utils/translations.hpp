#pragma once

// Discovery of the installed user-interface translations.

#include <set>
#include <string>

#include "utils/export.hpp"

namespace utils {

// The language codes of the translation files "qicore-XX.qm" found in `directory`, in
// `directory` + "/i18n/" and in `directory` + "/../Resources/i18n/" (plain concatenation),
// always with "en". Only regular files count (links followed); the two letters are taken as
// written. Missing directories are skipped. Any other error stops the search: it is logged
// with log_warning("i18n_codes_available error, ...") and the codes found so far are returned.
// Never throws.
UTILS_API std::set<std::string> i18n_codes_available(const std::string& directory);

}  // namespace utils
