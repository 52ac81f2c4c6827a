// join_list and split_list: a list of items (any bytes) survives the round trip, except the
// list of one empty item, which joins to the empty text and splits into no items. split_list
// of any text never fails and joins back to a text that splits into the same items.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "utils/encoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const bool from_items = (in.byte() & 1) != 0;
    if (from_items) {
        // Items separated by a zero byte, so that "," and "%" can be inside them.
        std::vector<std::string> items;
        while (!in.empty() && items.size() < 64) items.push_back(in.text('\0'));
        const std::vector<std::string> back = utils::split_list(utils::join_list(items));
        if (items.size() == 1 && items[0].empty()) {
            fuzz::check(back.empty(), "one empty item splits into none");
        } else {
            fuzz::check(back == items, "split(join(items)) == items");
        }
    } else {
        const std::string text = in.rest();
        const std::vector<std::string> items = utils::split_list(text);
        fuzz::check(utils::split_list(utils::join_list(items)) == items ||
                        (items.size() == 1 && items[0].empty()),
                    "split(join(split(t))) == split(t)", fuzz::quoted(text));
    }
    return 0;
}
