/*
 * Reads and writes files through stdio streams, and takes file names apart by their text alone.
 * The stream functions throw exceptions that carry the file name. read_whole_file opens the file,
 * measures it and reads exactly that many bytes. write_file_atomically fills a temporary file next
 * to the target, flushes and closes it, and then renames it onto the target. The name functions at
 * the end never touch the disk.
 */
#include "utils/file_io.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "utils/assert.hpp"
#include "utils/base/error_text.hpp"
#include "utils/files/file_io_internal.hpp"
#include "utils/platform/platform.hpp"

namespace utils {

namespace {

// What open_stream and write_file_atomically throw when the system refuses to open `name`
// with `error`. Nothing is allocated before the error number is read.
std::runtime_error open_error(const std::string& name, const char* mode, int error) {
    return std::runtime_error("cannot open '" + name + "' with mode '" + mode +
                              "': " + detail::error_text(error));
}

}  // namespace

namespace detail {

// The size of an open stream in bytes, 64-bit; the stream is left at its start.
uint64_t stream_size(std::FILE* stream, const std::string& name) {
    int64_t end = -1;
    // The steps run in this order and stop at the first failure, so errno still belongs to the
    // step that failed.
    if (!platform::seek_stream(stream, 0, SEEK_END) ||
        (end = platform::stream_position(stream)) < 0 ||
        !platform::seek_stream(stream, 0, SEEK_SET))
        throw std::runtime_error("cannot stat '" + name + "': " + detail::error_text(errno));
    return static_cast<uint64_t>(end);
}

bool read_to_end(std::FILE* stream, std::string& text) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
    // fread returns 0 both at the end and on an error; only ferror tells them apart. What was read
    // before an error stays in the text.
    return std::ferror(stream) == 0;
}

}  // namespace detail

std::FILE* open_stream(const std::string& name, const std::string& mode) {
    if (name.empty()) throw std::runtime_error("empty filename");
    std::FILE* stream = std::fopen(name.c_str(), mode.c_str());
    if (stream == nullptr) throw open_error(name, mode.c_str(), errno);
    return stream;
}

void write_exact(std::FILE* stream, const void* data, size_t len, const std::string& name) {
    // A zero length cannot be told from a failure below, since fwrite then returns 0.
    // write_file_atomically skips the call for empty content for this reason.
    UTILS_ASSERT(len);
    // Cleared so that a value left by an earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    if (std::fwrite(data, len, 1, stream) != 1)
        throw std::runtime_error("cannot write '" + name + "': " + detail::error_text(errno));
}

void read_exact(std::FILE* stream, void* buffer, size_t len, const std::string& name) {
    UTILS_ASSERT(len);
    // The data is requested as a single item of `len` bytes, so a result other than 1 means that
    // fewer bytes arrived.
    if (std::fread(buffer, len, 1, stream) != 1)
        throw std::runtime_error("cannot read from '" + name + "', eof");
}

std::string read_whole_file(const std::string& name) {
    StreamHolder stream(open_stream(name, "rb"));
    const uint64_t size = detail::stream_size(stream.get(), name);
    // Matters where size_t has 32 bits: a 5 GB size would be cut short by the cast below.
    if (size > std::numeric_limits<size_t>::max())
        throw std::length_error("cannot read '" + name + "': too large");
    std::string content(static_cast<size_t>(size), '\0');
    // The size was taken before this read: a file that shrank since then makes read_exact throw,
    // and bytes added since then are not read.
    if (size > 0) read_exact(stream.get(), &content[0], content.size(), name);
    return content;
}

void write_file_atomically(const std::string& name, const std::string& content, bool text_mode) {
    const std::string temporary = name + "-temp";
    const char* mode = text_mode ? "w" : "wb";
    // Whatever someone planted at the temporary name (a link, a FIFO, a second name of another
    // file) is refused rather than written through.
    StreamHolder stream(platform::open_regular_file(
        temporary, platform::open_write | platform::open_create | platform::open_truncate |
                       platform::open_single_link | (text_mode ? platform::open_text : 0u)));
    if (!stream) throw open_error(temporary, mode, errno);
    if (!content.empty()) write_exact(stream.get(), content.data(), content.size(), temporary);
    // The content must reach storage before the rename; otherwise a system crash could leave the
    // target name on an incomplete file.
    if (!platform::flush_to_storage(stream.get()))
        throw std::runtime_error("cannot FlushFileBuffers '" + temporary + "'");
    // Closed before the rename, because Windows can refuse to rename a file that is still open.
    stream.reset();
    // Until this line the target is untouched, so an exception thrown earlier leaves its old
    // content in place.
    boost::filesystem::rename(temporary, name);
}

bool is_absolute_path(const std::string& path) {
    if (path.empty()) return false;
    // Both slash styles count on every platform, as does a colon, for drive names such as
    // "C:\data".
    if (path[0] == '/' || path[0] == '\\') return true;
    return path.find(':') != std::string::npos;
}

std::string file_stem(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    // The only dot is the first character, as in ".profile": the stem is empty and file_extension
    // returns the whole name.
    if (dot == 0) return std::string();
    const size_t start = separator == std::string::npos ? 0 : separator + 1;
    // A dot before `start` belongs to a directory: in "a.d/file" the dot is at 1 and the name
    // starts at 4, giving "file".
    if (dot == std::string::npos || dot < start) return path.substr(start);
    // Only the last extension is dropped: "a/b.tar.gz" has start 2 and dot 7, which gives "b.tar".
    return path.substr(start, dot - start);
}

std::string file_extension(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string();
    if (separator != std::string::npos && dot < separator) return std::string();
    return path.substr(dot);
}

// Each character that Windows reserves in file names becomes one space, so the length is kept, but
// different names can become equal: "a:b" and "a?b" both give "a b".
std::string safe_file_name(const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|': c = ' '; break;
        default: break;
        }
    }
    return safe;
}

}  // namespace utils
