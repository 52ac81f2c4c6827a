// hex_dump and to_hex: two digits per byte; the dump is the lower-case digits
// in groups of "XX " with the documented blanks and line ends, and nothing
// else.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "utils/encoders.hpp"

namespace {

// The dump as documented: "%02x " per byte, one more blank after the eighth
// byte of a line, a line end after the sixteenth; no line end after a shorter
// last line.
std::string expected_dump(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x ", static_cast<unsigned char>(data[i]));
        out += buf;
        if (i % 16 == 7) out += ' ';
        if (i % 16 == 15) out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string lower = utils::to_hex(bytes, false);
    const std::string upper = utils::to_hex(bytes, true);
    fuzz::check(lower.size() == 2 * size && upper.size() == 2 * size, "two digits per byte");
    for (size_t i = 0; i < lower.size(); ++i) {
        fuzz::check(std::strchr("0123456789abcdef", lower[i]) != nullptr, "lower-case digits",
                    lower);
        fuzz::check(upper[i] == std::toupper(static_cast<unsigned char>(lower[i])),
                    "upper-case digits", upper);
    }
    const std::string dump = utils::hex_dump(bytes);
    std::string digits;
    for (char c : dump) {
        if (c != ' ' && c != '\n') digits += c;
    }
    fuzz::check(digits == lower, "the dump holds the digits of to_hex", dump);
    fuzz::check(dump == expected_dump(bytes), "dump layout", fuzz::quoted(dump));
    return 0;
}
