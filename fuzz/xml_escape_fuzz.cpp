// xml_escape on any bytes: no markup character and no line-breaking control byte survives,
// and undoing the five entities gives the input with those control bytes as blanks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "utils/encoders.hpp"

namespace {

// Works in one pass from left to right and never looks again at what it has written. So "&amp;lt;"
// becomes "&lt;" and stops there; replacing entity by entity over the whole text could turn it
// into "<".
std::string unescape(const std::string& text) {
    static const struct {
        const char* entity;
        char c;
    } entities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& e : entities) {
            const std::string entity = e.entity;
            // compare cuts the length at the end of the text, so a shortened entity such as "&am"
            // just does not match and is copied byte by byte.
            if (text.compare(i, entity.size(), entity) == 0) {
                out += e.c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = utils::xml_escape(text);
    for (char c : escaped) {
        // The ampersand is not tested here because each entity starts with one.
        fuzz::check(c != '"' && c != '\'' && c != '<' && c != '>' && c != '\t' && c != '\n' &&
                        c != '\v' && c != '\f' && c != '\r',
                    "no markup or control byte stays", fuzz::quoted(escaped));
    }
    // Each control byte becomes its own blank: "\r\n" must come back as two blanks, not one.
    std::string blanked = text;
    for (char& c : blanked) {
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') c = ' ';
    }
    fuzz::check(unescape(escaped) == blanked, "unescape(escape(x))", fuzz::quoted(text));
    return 0;
}
