// parse_time on any text, in UTC: a time value or the documented error. A value it gives for a
// calendar text formats back to the same second and reads again as that second.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "utils/time.hpp"

namespace {

const char* const parse_error =
    "cannot parse time, use ISO format YYYY-MM-DD HH:MM:SS or UNIX time";

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Calendar forms in local time would depend on the machine's zone; this process uses UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool utc = size > 0 && (data[0] & 1) != 0;
    uint64_t t = 0;
    try {
        t = utils::parse_time(text, utc);
    } catch (const std::runtime_error& e) {
        fuzz::check(std::string(e.what()) == parse_error, "parse_time error text", e.what());
        return 0;
    }
    if (text == "0") return 0;
    if (all_digits(text) && text.size() == 16) {
        fuzz::check(t == std::strtoull(text.c_str(), nullptr, 10), "16-digit time", text);
        return 0;
    }
    if (all_digits(text) && text.size() == 10) {
        fuzz::check(t == std::strtoull(text.c_str(), nullptr, 10) * 1000000u, "10-digit time",
                    text);
        return 0;
    }
    const std::string again = utils::format_time("%Y%m%dT%H%M%S", t, true);
    if (again == "invalid time" || again.size() != 15) return 0;
    fuzz::check(utils::parse_time(again, true) == t - t % 1000000u, "format and parse again",
                fuzz::quoted(text) + " -> " + again);
    return 0;
}
