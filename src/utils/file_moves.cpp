/*
 * Guards paths that are about to be deleted, and moves files with a copy as fallback between file
 * systems. check_removal_allowed brings the tested path and the forbidden places to one resolved
 * form, compares them and throws std::logic_error on a match; it deletes nothing itself. move_file
 * tries a rename and goes on to copy and remove only when the two names lie on different devices.
 * Its failures are thrown, or passed through report to the caller's list or the log.
 */
#include "utils/file_moves.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "utils/format.hpp"
#include "utils/log.hpp"

namespace fs = boost::filesystem;

namespace utils {

namespace {

// Canonical when the path exists, otherwise absolute and lexically normalised, without a
// trailing "." element, so that "/", "//", "/./" and "/tmp/.." resolve alike.
fs::path resolve(const fs::path& path) {
    fs::path resolved;
    if (fs::exists(fs::status(path))) {
        resolved = fs::canonical(path);
    } else {
        resolved = fs::absolute(path).lexically_normal();
    }
    // Stepping up ends when the last element is no longer "."; the inequality stops the loop where
    // the parent is the path itself, which would otherwise repeat forever.
    while (resolved.filename() == "." && resolved.has_parent_path() &&
           resolved.parent_path() != resolved) {
        resolved = resolved.parent_path();
    }
    return resolved;
}

// An unset and an empty variable both give null, so one test at the call covers both.
const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

std::vector<std::string> system_paths() {
    std::vector<std::string> paths;
    for (const char* name : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
        if (const char* value = env_value(name)) {
            // canonical throws when the named directory does not exist, and that exception passes
            // out through check_removal_allowed.
            paths.push_back(fs::canonical(value).generic_string());
        }
    }
    for (const char* dir : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64",
                            "/libx32", "/proc", "/sbin", "/sys", "/usr"}) {
        boost::system::error_code ec;
        // Links are followed here as they are in resolve: where /bin is a link to /usr/bin, the
        // entry becomes "/usr/bin". With the error code a directory absent from this system is
        // skipped instead of throwing.
        fs::path canonical = fs::canonical(dir, ec);
        if (!ec) paths.push_back(canonical.generic_string());
    }
    return paths;
}

void report(const std::string& message, std::vector<std::string>* messages) {
    if (messages != nullptr) {
        messages->push_back(message);
    } else {
        log_warning("%s", message.c_str());
    }
}

}  // namespace

void check_removal_allowed(const std::string& path, const char* working_folder_root) {
    const fs::path tested = resolve(path);

    const char* drive = std::getenv("SystemDrive");
    if (tested == resolve(drive != nullptr ? drive : "/")) {
        throw std::logic_error("SystemDrive root is a prohibited location for safety reasons");
    }
    if (working_folder_root != nullptr && *working_folder_root != '\0' &&
        tested == resolve(working_folder_root)) {
        throw std::logic_error(
            "Current working folder root is a prohibited location for safety reasons");
    }
    const std::string text = tested.generic_string();
    for (const std::string& system_path : system_paths()) {
        // Comparing only the first system_path.size() characters refuses the directory itself and
        // what lies below it: "/usr/share/doc" begins with "/usr".
        if (text.compare(0, system_path.size(), system_path) == 0) {
            throw std::logic_error("system paths are prohibited locations for safety reasons");
        }
    }
}

void move_file(const std::string& source, const std::string& target, bool throw_on_error,
               std::vector<std::string>* messages) {
    try {
        fs::rename(source, target);
        return;
    } catch (const fs::filesystem_error& rename_error) {
        // EXDEV is the one rename failure that a copy can get round; for the others the move ends
        // here.
        if (rename_error.code().value() != EXDEV) {
            if (throw_on_error) throw std::runtime_error(rename_error.what());
            report(format_text("filed to rename file from %s to %s: %s\n", source.c_str(),
                               target.c_str(), rename_error.what()),
                   messages);
            return;
        }
    }
    try {
        // With copy_options::none an existing target makes the copy fail. The source is removed
        // only after the copy succeeded, so a failed copy leaves it in place.
        fs::copy_file(source, target, fs::copy_options::none);
        fs::remove(source);
    } catch (const fs::filesystem_error& move_error) {
        if (throw_on_error) throw std::runtime_error(move_error.what());
        report(format_text("failed to move file from %s to %s: %s\n", source.c_str(),
                           target.c_str(), move_error.what()),
               messages);
    }
}

}  // namespace utils
