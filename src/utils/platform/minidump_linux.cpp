#include "utils/platform/minidump.hpp"

namespace utils::platform {

void prepare_minidump() {}

bool write_minidump(int, long, const void*, const void*) { return false; }

}  // namespace utils::platform
