// ansi_to_utf8 and utf8_to_ansi when the ANSI character set is UTF-8 (the C locale): a text up
// to its first zero byte comes back unchanged when it is valid UTF-8; otherwise ansi_to_utf8
// gives the empty text (with its warning) and utf8_to_ansi replaces what is invalid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "utils/encoders.hpp"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= text.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The ANSI character set is taken once from the environment: the C locale counts as UTF-8.
    setenv("LC_ALL", "C", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.c_str();
    const bool valid = valid_utf8(text);
    const std::string utf8 = utils::ansi_to_utf8(bytes);
    fuzz::check(utf8 == (valid ? text : std::string()), "ansi_to_utf8 in a UTF-8 locale",
                fuzz::quoted(text) + " -> " + fuzz::quoted(utf8));
    const std::string ansi = utils::utf8_to_ansi(bytes);
    fuzz::check(!valid || ansi == text, "utf8_to_ansi keeps valid UTF-8",
                fuzz::quoted(text) + " -> " + fuzz::quoted(ansi));
    fuzz::check(valid_utf8(ansi), "utf8_to_ansi gives valid UTF-8", fuzz::quoted(ansi));
    return 0;
}
