// ansi_to_utf8 and utf8_to_ansi with a single-byte ANSI character set (ISO-8859-1, where every
// byte is a character): any text up to its first zero byte converts to valid UTF-8 and back to
// itself; utf8_to_ansi of any bytes never fails and gives one byte per character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "utils/encoders.hpp"

namespace {

// Number of characters of valid UTF-8, or -1 when `text` is not valid UTF-8.
long utf8_characters(const std::string& text) {
    long count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xe  ? 3
                         : (c >> 3) == 0x1e ? 4
                                            : 0;
        if (n == 0 || i + n > text.size()) return -1;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return -1;
        }
        i += n;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The ANSI character set is taken once from the environment; the locale need not exist.
    setenv("LC_ALL", "en_US.ISO-8859-1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.c_str();
    const std::string utf8 = utils::ansi_to_utf8(bytes);
    fuzz::check(utf8_characters(utf8) == static_cast<long>(text.size()),
                "one UTF-8 character per ANSI byte", fuzz::quoted(utf8));
    fuzz::check(utils::utf8_to_ansi(utf8) == text, "utf8_to_ansi(ansi_to_utf8(x)) == x",
                fuzz::quoted(text));
    const std::string ansi = utils::utf8_to_ansi(bytes);
    fuzz::check(ansi.size() <= text.size(), "at most one byte per UTF-8 byte", fuzz::quoted(ansi));
    return 0;
}
