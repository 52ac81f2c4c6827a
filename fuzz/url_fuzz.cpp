// url_decode on any text never fails; url_encode gives only the kept characters and "%XX",
// and url_decode turns it back into the original bytes.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.hpp"
#include "utils/encoders.hpp"

namespace {

// strchr also finds the terminating zero of its list, so without the c != 0 test a raw zero byte
// would count as kept. A comma or a blank is not in the list and has to arrive as an escape.
bool kept(unsigned char c) {
    return std::isalnum(c) != 0 || (c != 0 && std::strchr("!$'()*+-./:=@_~", c) != nullptr);
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = utils::url_decode(text);
    fuzz::check(decoded.size() <= text.size(), "decoding never grows", fuzz::quoted(text));

    const std::string encoded = utils::url_encode(text);
    for (size_t i = 0; i < encoded.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(encoded[i]);
        if (c == '%') {
            // The length test comes first, so both digits are inside the text when they are read:
            // "%4" at the very end fails here. Lower-case digits, as in "%2f", fail too.
            fuzz::check(
                i + 2 < encoded.size() && upper_hex(encoded[i + 1]) && upper_hex(encoded[i + 2]),
                "%XX escape", fuzz::quoted(encoded));
            // Skips the two digits; the loop's ++i then passes the last one.
            i += 2;
        } else {
            fuzz::check(kept(c), "only kept characters stay", fuzz::quoted(encoded));
        }
    }
    fuzz::check(utils::url_decode(encoded) == text, "decode(encode(x)) == x", fuzz::quoted(text));
    return 0;
}
