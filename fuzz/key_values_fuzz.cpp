// parse_key_values on any text gives exactly the pairs of its ";"-separated "key=value"
// pieces, the last one winning for an equal key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "utils/encoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> expected;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string piece = text.substr(start, end - start);
        const size_t eq = piece.find('=');
        if (eq != std::string::npos) expected[piece.substr(0, eq)] = piece.substr(eq + 1);
        start = end + 1;
    }
    fuzz::check(utils::parse_key_values(text) == expected, "key-value pairs", fuzz::quoted(text));
    return 0;
}
