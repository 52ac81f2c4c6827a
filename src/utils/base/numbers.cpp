#include "utils/numbers.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <stdexcept>

namespace utils {

namespace {

// The C run-time's "%" SCNu64 / "%" SCNx64 conversion, as sscanf reports it. strtoull reads the
// same number wherever it reads one, without sscanf's format parsing; where it reads nothing,
// sscanf decides: a bare "0x" prefix ("0x", "0xg") is the number 0 to a conforming sscanf, but
// some run-times' strtoull stops before it.
bool scan_unsigned(const std::string& text, int base, uint64_t& value) {
    const char* start = text.c_str();
    char* end = nullptr;
    int saved = errno;
    unsigned long long result = std::strtoull(start, &end, base);
    bool converted = end != start;
    if (converted) {
        value = static_cast<uint64_t>(result);
    } else {
        converted = std::sscanf(start, base == 16 ? "%" SCNx64 : "%" SCNu64, &value) == 1;
    }
    errno = saved;
    return converted;
}

uint32_t hash32(const char* bytes, size_t length) {
    // The first byte of an empty text is its terminating zero.
    const signed char first = length > 0 ? static_cast<signed char>(bytes[0]) : 0;
    uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(first)) * 128u;
    for (size_t i = 0; i < length; ++i) {
        h = (h * 1000003u) ^
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])));
    }
    return h ^ static_cast<uint32_t>(length);
}

}  // namespace

uint64_t scan_uint64(const std::string& text) {
    uint64_t value = 0;
    if (!scan_unsigned(text, 10, value))
        throw std::runtime_error("scan_uint64(): cannot convert '" + text + "' to number");
    return value;
}

uint64_t scan_uint64hex(const std::string& text) {
    uint64_t value = 0;
    if (!scan_unsigned(text, 16, value))
        throw std::runtime_error("scan_uint64hex(): cannot convert '" + text + "' to number");
    return value;
}

double scan_double(const std::string& text) {
    const char point = std::use_facet<std::numpunct<char>>(std::cout.getloc()).decimal_point();
    // Up to the first zero character, as the conversion reads it.
    std::string copy(text.c_str());
    for (char& c : copy) {
        if (c == ',' || c == '.') c = point;
    }
    double result = 0.0;
    if (std::sscanf(copy.c_str(), "%lf", &result) == 0)
        throw std::runtime_error("scan_double(): cannot convert '" + text + "' to floating number");
    return result;
}

std::string format_uint64(uint64_t value) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string format_uint64hex(uint64_t value) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%" PRIx64, value);
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

uint32_t string_hash32(const std::string& text) { return hash32(text.data(), text.size()); }

uint32_t string_hash32(const char* bytes, size_t length) { return hash32(bytes, length); }

uint64_t string_hash64(const std::string& text) {
    uint64_t high = text.empty() ? 0 : hash32(text.data() + 1, text.size() - 1);
    return (high << 32) | string_hash32(text);
}

}  // namespace utils
