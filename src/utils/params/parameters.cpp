/*
 * Reads settings from text lines of a name and a value, and writes settings back in the same form.
 * Parsing looks each name up among strings, integers, reals and handlers, in that order, and the
 * first match stores the value or receives it together with the set itself. Lines take effect one
 * by one, so after an exception the earlier ones remain applied. The dump leaves out names that
 * belong to handlers.
 */
#include "utils/parameters.hpp"

#include <stdexcept>
#include <string_view>

#include <boost/lexical_cast.hpp>

#include "utils/format.hpp"

namespace utils {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void ParameterSet::parse(const std::string& text) {
    const std::string_view all(text);
    std::size_t line_start = 0;
    for (unsigned long line_number = 1; line_start < all.size(); ++line_number) {
        const auto line_feed = all.find('\n', line_start);
        const auto line_end = line_feed == std::string_view::npos ? all.size() : line_feed;
        const std::string_view line = all.substr(line_start, line_end - line_start);
        // A final line feed yields no extra empty line: for "a 1\n" line_start becomes 4, the
        // size, and the loop ends.
        line_start = line_feed == std::string_view::npos ? all.size() : line_feed + 1;

        // Skipped lines still count in line_number. A # is a comment only in the first column.
        if (line.empty() || line.front() == '#') continue;

        std::size_t name_begin = 0;
        while (name_begin < line.size() && is_space(line[name_begin])) ++name_begin;
        if (name_begin == line.size()) {
            throw std::runtime_error("cannot interpret line " + std::to_string(line_number));
        }
        std::size_t name_end = name_begin;
        while (name_end < line.size() && !is_space(line[name_end])) ++name_end;
        const std::string name(line.substr(name_begin, name_end - name_begin));

        std::size_t value_begin = name_end;
        while (value_begin < line.size() &&
               (line[value_begin] == ' ' || line[value_begin] == '\t')) {
            ++value_begin;
        }
        // The value runs to the end of the line, inner and trailing blanks included. It is empty
        // when the line holds a name only.
        const std::string value(line.substr(value_begin));

        if (auto it = strings.find(name); it != strings.end()) {
            it->second.get() = value;
        } else if (auto it = integers.find(name); it != integers.end()) {
            // The whole value must be a number; otherwise, and for an empty value, lexical_cast
            // throws boost::bad_lexical_cast.
            it->second.get() = boost::lexical_cast<int32_t>(value);
        } else if (auto it = reals.find(name); it != reals.end()) {
            it->second.get() = boost::lexical_cast<double>(value);
        } else if (auto it = handlers.find(name); it != handlers.end()) {
            it->second(*this, value);
        } else {
            throw std::runtime_error("unknown parameter '" + name + "', line " +
                                     std::to_string(line_number));
        }
    }
}

std::string ParameterSet::dump() const {
    std::string out;
    auto add_line = [&out](const std::string& name, const std::string& value) {
        out.append(name).append(" ").append(value).append("\n");
    };
    for (const auto& [name, value] : strings) add_line(name, value.get());
    for (const auto& [name, value] : integers)
        add_line(name, format_text("%d", static_cast<int>(value.get())));
    for (const auto& [name, value] : reals) add_line(name, format_text("%f", value.get()));
    // The last line goes without a line feed, which parse accepts.
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace utils
