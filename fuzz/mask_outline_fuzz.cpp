// mask_outline on masks taken from the input: only well-formed "line X1 Y1 X2 Y2 " commands with
// the suffix, each ended by a zero byte, with coordinates inside the grid (0 to 100 percent);
// none for an empty mask. mask_fill_level stays in 0..255 and is 0 only for an empty mask.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "utils/mask.hpp"

namespace {

void check_commands(const std::string& out, const std::string& suffix, bool any_set) {
    fuzz::check(any_set || out.empty(), "empty mask gives no commands", out);
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\0', at);
        fuzz::check(end != std::string::npos, "command ends with a zero byte", out.substr(at));
        const std::string command = out.substr(at, end - at);
        fuzz::check(command.compare(0, 5, "line ") == 0, "command starts with line", command);
        size_t pos = 5;
        for (int i = 0; i < 4; ++i) {
            const size_t blank = command.find(' ', pos);
            fuzz::check(blank != std::string::npos, "four coordinates", command);
            const std::string number = command.substr(pos, blank - pos);
            double v = -1;
            char extra = 0;
            fuzz::check(std::sscanf(number.c_str(), "%lf%c", &v, &extra) == 1 &&
                            number.find('.') == number.size() - 3,
                        "coordinate with two decimals", command);
            fuzz::check(v >= 0.0 && v <= 100.0, "coordinate inside the grid", command);
            pos = blank + 1;
        }
        fuzz::check(command.compare(pos, std::string::npos, suffix) == 0, "command suffix",
                    command);
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const int32_t width = in.byte() % 40;
    const int32_t height = in.byte() % 40;
    const int32_t stride = width + in.byte() % 4;
    // A zero byte in the suffix would end the command early; the commands could not be told apart.
    std::string suffix = in.text('\n', 16);
    for (char& c : suffix) {
        if (c == '\0') c = '0';
    }
    std::vector<uint8_t> cells(static_cast<size_t>(stride) * height + 1, 0);
    bool any_set = false;
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t k = 0; k < stride; ++k) {
            const uint8_t v = in.byte();
            cells[static_cast<size_t>(r) * stride + k] = v;
            if (k < width && v != 0) any_set = true;
        }
    }
    check_commands(utils::mask_outline(width, height, stride, cells.data(), suffix), suffix,
                   any_set);

    std::vector<uint8_t> packed(static_cast<size_t>(width) * height + 1, 0);
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t k = 0; k < width; ++k) {
            packed[static_cast<size_t>(r) * width + k] = cells[static_cast<size_t>(r) * stride + k];
        }
    }
    const int level = utils::mask_fill_level(width, height, packed.data());
    fuzz::check(level >= 0 && level <= 255, "fill level range", std::to_string(level));
    fuzz::check((level == 0) == !any_set, "fill level 0 only for an empty mask",
                std::to_string(level));
    return 0;
}
