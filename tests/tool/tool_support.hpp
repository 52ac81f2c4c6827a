#pragma once
// Support for the tool's end-to-end tests: file sizes, lines and line ends, hex dumps, with the
// helpers every test program shares (temporary directory, polling, reading a file). Portable;
// the processes and the loopback addresses are in tool_process.hpp.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tool_test {

using namespace std::chrono_literals;
using utils::testing::read_file;
using utils::testing::TempDir;
using utils::testing::wait_until;

// The size of a file that another process writes; 0 while it does not exist.
inline std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// The lines of `text`, each without its `line_end`.
inline std::vector<std::string> split_lines(const std::string& text, const std::string& line_end) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(line_end, start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + line_end.size();
    }
    return lines;
}

// `text` with every "\n" replaced by `line_end`.
inline std::string with_line_ends(const std::string& text, const std::string& line_end) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += line_end;
        } else {
            out += c;
        }
    }
    return out;
}

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace tool_test
