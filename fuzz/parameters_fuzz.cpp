// ParameterSet::parse on any text, with an entry in every table (one name in two tables):
// it applies the text or fails with one of its documented errors. What dump() writes reads
// back to the same values whenever the texts can be read back (no line feed, no leading blank).

#include <boost/lexical_cast.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "utils/parameters.hpp"

namespace {

int handler_calls = 0;

void count_call(utils::ParameterSet&, const std::string&) { ++handler_calls; }

bool reads_back(const std::string& value) {
    return value.find('\n') == std::string::npos &&
           (value.empty() || (value[0] != ' ' && value[0] != '\t'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name = "cam";
    std::string shared_text = "text";
    int32_t fps = 25;
    int32_t shared_number = 7;
    double gain = 0.5;
    utils::ParameterSet set;
    set.strings.emplace("name", name);
    set.strings.emplace("both", shared_text);
    set.integers.emplace("fps", fps);
    set.integers.emplace("both", shared_number);
    set.reals.emplace("gain", gain);
    set.handlers.emplace("hook", &count_call);

    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        set.parse(text);
    } catch (const boost::bad_lexical_cast&) {
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        fuzz::check(what.rfind("cannot interpret line ", 0) == 0 ||
                        what.rfind("unknown parameter '", 0) == 0,
                    "parse error text", fuzz::quoted(what));
    }
    fuzz::check(shared_number == 7, "a name in strings and integers is served as text");

    // The round trip on a set without a shared name (dump writes a shared name twice).
    if (!reads_back(name)) return 0;
    utils::ParameterSet plain;
    plain.strings.emplace("name", name);
    plain.integers.emplace("fps", fps);
    plain.reals.emplace("gain", gain);
    const std::string first = plain.dump();
    plain.parse(first);
    fuzz::check(plain.dump() == first, "dump, parse, dump gives the same text",
                fuzz::quoted(first));
    return 0;
}
