// The three number scanners on any text: a number or the documented error, never anything
// else; and the formatters' output reads back as the same number.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "utils/numbers.hpp"

namespace {

template <typename Scan>
void expect_number_or_error(Scan scan, const std::string& text, const std::string& error) {
    try {
        scan(text);
    } catch (const std::runtime_error& e) {
        // what() is a C string: a text with a zero byte shows up to that byte.
        fuzz::check(std::string(e.what()) == std::string(error.c_str()), "scanner error text",
                    fuzz::quoted(e.what()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint64_t value = in.u64();
    fuzz::check(utils::scan_uint64(utils::format_uint64(value)) == value, "decimal round trip",
                utils::format_uint64(value));
    fuzz::check(utils::scan_uint64hex(utils::format_uint64hex(value)) == value,
                "hexadecimal round trip", utils::format_uint64hex(value));

    const std::string text(reinterpret_cast<const char*>(data), size);
    expect_number_or_error([](const std::string& t) { return utils::scan_uint64(t); }, text,
                           "scan_uint64(): cannot convert '" + text + "' to number");
    expect_number_or_error([](const std::string& t) { return utils::scan_uint64hex(t); }, text,
                           "scan_uint64hex(): cannot convert '" + text + "' to number");
    expect_number_or_error([](const std::string& t) { return utils::scan_double(t); }, text,
                           "scan_double(): cannot convert '" + text + "' to floating number");
    utils::string_hash64(text);
    return 0;
}
