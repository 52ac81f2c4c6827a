// natural_compare is antisymmetric and reflexive; best_name_match returns the name itself, one
// of the candidates, or the empty text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "utils/names.hpp"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // "a \n b \n ignored \n candidates, one per line"
    const std::string a = in.text('\n');
    const std::string b = in.text('\n');
    const std::string ignored = in.text('\n');
    std::vector<std::string> candidates;
    while (!in.empty() && candidates.size() < 64) candidates.push_back(in.text('\n'));

    const int ab = utils::natural_compare(a, b);
    const int ba = utils::natural_compare(b, a);
    fuzz::check(sign(ab) == -sign(ba), "natural_compare antisymmetry",
                fuzz::quoted(a) + " vs " + fuzz::quoted(b));
    fuzz::check(utils::natural_compare(a, a) == 0, "natural_compare reflexive", fuzz::quoted(a));

    const std::string match = utils::best_name_match(a, ignored, candidates);
    const bool listed = std::find(candidates.begin(), candidates.end(), match) != candidates.end();
    fuzz::check(match.empty() || match == a || listed, "best_name_match result",
                fuzz::quoted(a) + " -> " + fuzz::quoted(match));
    return 0;
}
