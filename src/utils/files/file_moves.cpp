/*
 * Refuses the removal of protected directories and moves files, also between devices.
 * check_removal_allowed resolves the path and puts it through the platform's case rule, does the
 * same with the drive roots and the working folder root, and throws std::logic_error on a match.
 * move_file renames, and only for a cross-device error calls detail::copy_regular_file and then
 * removes the source. The copy throws the same exception type as the path library, so a single
 * handler in move_file covers both copying and removing.
 */
#include "utils/file_moves.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "utils/base/error_text.hpp"
#include "utils/files/file_moves_internal.hpp"
#include "utils/format.hpp"
#include "utils/log.hpp"
#include "utils/platform/platform.hpp"

namespace fs = boost::filesystem;

namespace utils {

namespace {

// Canonical when the path exists, otherwise absolute and lexically normalised, without a
// trailing "." element, so that "/", "//", "/./" and "/tmp/.." resolve alike.
std::string collapse_slashes(std::string text) {
    // unique treats two neighbours as equal only when both are slashes, so other doubled
    // characters stay: "//data///book" becomes "/data/book".
    text.erase(
        std::unique(text.begin(), text.end(), [](char a, char b) { return a == '/' && b == '/'; }),
        text.end());
    return text;
}

// Canonical when the path exists, otherwise absolute and lexically normalised, without a
// trailing "." element, so that "/", "//", "/./" and "/tmp/.." resolve alike. Repeated
// slashes are collapsed first: the path library reads a leading "//" as a network name.
fs::path resolve(const std::string& text) {
    const fs::path path = collapse_slashes(text);
    fs::path resolved;
    if (fs::exists(fs::status(path))) {
        resolved = fs::canonical(path);
    } else {
        resolved = fs::absolute(path).lexically_normal();
    }
    // Ends once the last element is not "."; the comparison with the parent prevents an endless
    // loop at a path that is its own parent.
    while (resolved.filename() == "." && resolved.has_parent_path() &&
           resolved.parent_path() != resolved) {
        resolved = resolved.parent_path();
    }
    return resolved;
}

const char* env_value(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

std::vector<std::string> system_paths() {
    std::vector<std::string> paths;
    for (const char* name : {"SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
        if (const char* value = env_value(name)) {
            // canonical throws for a variable that names a missing directory, and the exception
            // leaves check_removal_allowed.
            paths.push_back(platform::guard_path_case(fs::canonical(value).generic_string()));
        }
    }
    for (const std::string& dir : platform::extra_system_paths()) {
        // These entries are not resolved here, only put through the case rule, so they have to
        // arrive in the form that resolve gives.
        paths.push_back(platform::guard_path_case(dir));
    }
    return paths;
}

// The path in the form the guard compares.
fs::path guard_form(const fs::path& path) {
    // Both sides of a comparison need this form; a path compared without it could miss a match
    // that differs only in case.
    return fs::path(platform::guard_path_case(path.generic_string()));
}

}  // namespace

// Copies through two open streams and reports each failure as fs::filesystem_error with both
// names. `replace` decides whether an existing target is emptied or makes the call fail.
void detail::copy_regular_file(const std::string& source, const std::string& target, bool replace) {
    // Always throws, so the code after a call to it runs only on success. errno is read at the
    // call, before the streams are closed during unwinding.
    auto fail = [&](int error) {
        throw fs::filesystem_error("copy_file", source, target, detail::errno_code(error));
    };
    using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    File in(platform::open_regular_file(source, platform::open_read | platform::open_single_link),
            std::fclose);
    if (!in) fail(errno);
    // Exclusive creation leaves the check for an existing target to the open itself, so no other
    // process can create the name between a check and the open.
    const unsigned target_flags = platform::open_write | platform::open_create |
                                  platform::open_single_link |
                                  (replace ? platform::open_truncate : platform::open_exclusive);
    File out(platform::open_regular_file(target, target_flags), std::fclose);
    if (!out) fail(errno);
    char buffer[65536];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, in.get());
        if (got > 0 && std::fwrite(buffer, 1, got, out.get()) != got) fail(errno);
        // A short read means the end or an error. A file of 100000 bytes takes reads of 65536 and
        // 34464; one of exactly 65536 needs a second read that returns 0.
        if (got < sizeof buffer) {
            // EIO stands in when errno is 0, so the exception never carries a code that means
            // success.
            if (std::ferror(in.get())) fail(errno != 0 ? errno : EIO);
            break;
        }
    }
    // Through the open files: the names may be replaced meanwhile.
    if (std::fflush(out.get()) != 0 || !platform::copy_permissions(in.get(), out.get()))
        fail(errno);
    // fclose gives up the stream even when it fails, so ownership is released first; otherwise the
    // holder would close it a second time. The result is checked because buffered data may fail to
    // be written only at the close.
    std::FILE* closing = out.release();
    if (std::fclose(closing) != 0) fail(errno);
}

namespace {

void report(const std::string& message, std::vector<std::string>* messages) {
    if (messages != nullptr) {
        messages->push_back(message);
    } else {
        // The text goes in as an argument, not as the format, because a path may contain percent
        // signs.
        log_warning("%s", message.c_str());
    }
}

}  // namespace

void check_removal_allowed(const std::string& path, const char* working_folder_root) {
    const fs::path tested = guard_form(resolve(path));

    // Each root passes through the same resolve and guard_form as the path, so a link to a root or
    // another spelling of it also matches.
    for (const std::string& root : platform::system_drive_roots()) {
        if (tested == guard_form(resolve(root))) {
            throw std::logic_error("SystemDrive root is a prohibited location for safety reasons");
        }
    }
    // A null or empty root means that there is no working folder to protect.
    if (working_folder_root != nullptr && *working_folder_root != '\0' &&
        tested == guard_form(resolve(working_folder_root))) {
        throw std::logic_error(
            "Current working folder root is a prohibited location for safety reasons");
    }
    const std::string& text = tested.generic_string();
    for (const std::string& system_path : system_paths()) {
        // A match at the start covers the system directory and what lies below it.
        if (text.compare(0, system_path.size(), system_path) == 0) {
            throw std::logic_error("system paths are prohibited locations for safety reasons");
        }
    }
    // A directory directly under the top level (/var, /home, /tmp) is refused itself, by exact
    // match; what lies below it is not.
    const std::string top = platform::top_level_parent();
    // With "/" as the top level, "/home" has the parent "/" and is refused, while "/home/user" has
    // the parent "/home" and passes. A file or a missing name directly under the top level passes
    // too, and an empty top level switches the test off.
    if (!top.empty() && tested.has_parent_path() && tested.parent_path() == guard_form(top) &&
        fs::is_directory(tested)) {
        throw std::logic_error("system paths are prohibited locations for safety reasons");
    }
}

void move_file(const std::string& source, const std::string& target, bool throw_on_error,
               std::vector<std::string>* messages) {
    try {
        fs::rename(source, target);
        return;
    } catch (const fs::filesystem_error& rename_error) {
        // Compared with the portable condition, not a raw number, so the platform's own error code
        // for a move between devices matches.
        if (rename_error.code() != boost::system::errc::cross_device_link) {
            if (throw_on_error) throw std::runtime_error(rename_error.what());
            report(format_text("filed to rename file from %s to %s: %s\n", source.c_str(),
                               target.c_str(), rename_error.what()),
                   messages);
            return;
        }
    }
    try {
        // Across devices a new file is made: an existing target name fails.
        detail::copy_regular_file(source, target, false);
        // Reached only after the copy was written and closed without error. If the removal fails,
        // both files exist and the failure is reported like a failed copy.
        fs::remove(source);
    } catch (const fs::filesystem_error& move_error) {
        if (throw_on_error) throw std::runtime_error(move_error.what());
        report(format_text("failed to move file from %s to %s: %s\n", source.c_str(),
                           target.c_str(), move_error.what()),
               messages);
    }
}

}  // namespace utils
