/*
 * Scans a directory and two i18n folders relative to it for regular files named qicore-xx.qm and
 * collects the two letters of each name in a set, which merges duplicates. The result contains
 * "en" even when no file matches.
 */
#include "utils/translations.hpp"

#include <exception>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "utils/log.hpp"

namespace utils {

std::set<std::string> i18n_codes_available(const std::string& directory) {
    namespace fs = boost::filesystem;
    std::set<std::string> codes{"en"};
    try {
        const boost::regex pattern("qicore-([[:alpha:]]{2})\\.qm");
        for (const std::string& dir :
             {directory, directory + "/i18n/", directory + "/../Resources/i18n/"}) {
            if (!fs::is_directory(fs::status(dir))) continue;
            for (fs::directory_iterator it(dir), end; it != end; ++it) {
                if (!fs::is_regular_file(it->status())) continue;
                const std::string name = it->path().filename().string();
                boost::smatch match;
                if (boost::regex_match(name, match, pattern)) codes.insert(match[1].str());
            }
        }
    } catch (const std::exception& e) {
        // Codes found before the error are kept, but the rest of the scan is skipped.
        log_warning("i18n_codes_available error, %s\n", e.what());
    }
    return codes;
}

}  // namespace utils
