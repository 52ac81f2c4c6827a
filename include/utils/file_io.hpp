#pragma once

// File input and output with uniform error texts, atomic replacement, and helpers for file
// names as text. Errors are std::runtime_error carrying one text that names the file and, where
// the system gives one, its reason. No operation keeps state or takes a lock.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "utils/export.hpp"

namespace utils {

// Closes a stream opened by open_stream when its holder goes.
struct UTILS_API StreamCloser {
    // Closes `stream` unless it is null.
    void operator()(std::FILE* stream) const {
        if (stream != nullptr) std::fclose(stream);
    }
};
// Owns a stream from open_stream and closes it when it goes.
using StreamHolder = std::unique_ptr<std::FILE, StreamCloser>;

// Opens `name` with the fopen `mode` ("rb", "w", ...). The caller owns the stream.
// Throws "empty filename" for an empty name, and "cannot open '" + name + "' with mode '" +
// mode + "': " + reason when the system refuses.
UTILS_API std::FILE* open_stream(const std::string& name, const std::string& mode);

// Writes all `len` bytes (len > 0, else an assertion report) or throws
// "cannot write '" + name + "': " + reason.
UTILS_API void write_exact(std::FILE* stream, const void* data, size_t len,
                           const std::string& name);

// Reads exactly `len` bytes (len > 0, else an assertion report) or throws
// "cannot read from '" + name + "', eof", at the end of the file and on a read error alike.
UTILS_API void read_exact(std::FILE* stream, void* buffer, size_t len, const std::string& name);

// The whole content of the file, any size. Throws open_stream's errors, "cannot stat '" +
// name + "': " + reason when its size cannot be found, and read_exact's error when the file is
// shorter than its size.
UTILS_API std::string read_whole_file(const std::string& name);

// Replaces the content of `name`: writes `content` to name + "-temp", forces it to storage and
// renames it over `name`. `text_mode` asks for the platform's text line ends (none on POSIX).
// The temporary file is opened without following a symbolic link (a link planted under that
// name makes the write fail) and a stale regular file there is truncated. If anything fails,
// `name` keeps its old content and the temporary file may be left behind.
// Throws the errors of open_stream and write_exact for the temporary file,
// "cannot FlushFileBuffers '" + temporary name + "'" when it cannot be forced to storage, and
// boost::filesystem::filesystem_error when the rename fails. Callers serialise writes of one file.
UTILS_API void write_file_atomically(const std::string& name, const std::string& content,
                                     bool text_mode);

// True for a text that starts with "/" or "\\" or holds a ":" anywhere ("C:x", "a:b").
UTILS_API bool is_absolute_path(const std::string& path);

// The name after the last "/" or "\\", cut before its last ".": "dir/name.tar.gz" gives
// "name.tar", "dir/.hidden" and ".log" give "".
UTILS_API std::string file_stem(const std::string& path);

// The last "." of the name and what follows it: "dir/name.tar.gz" gives ".gz", ".log" gives
// ".log", "a.b/c" gives "".
UTILS_API std::string file_extension(const std::string& path);

// A copy in which each of " * / : < > ? \ | is a blank; all other bytes are kept.
UTILS_API std::string safe_file_name(const std::string& name);

}  // namespace utils
