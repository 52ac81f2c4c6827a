#include "utils/aligned.hpp"

#include <cstdint>
#include <cstdlib>

#include "utils/assert.hpp"

namespace utils {

namespace {

constexpr uintptr_t guard_value = 0xDEADBEEF;
constexpr size_t header_size = 2 * sizeof(uintptr_t);

// The guard test reads the word before `ptr`, which for a pointer that did not come from
// aligned_malloc lies outside its block: that read is the purpose of the test.
__attribute__((no_sanitize("address"))) void check_guard(void* ptr) {
    UTILS_ASSERT(*(uintptr_t*)((char*)ptr - sizeof(uintptr_t) * 2) == 0xDEADBEEF);
}

}  // namespace

void* aligned_malloc(size_t alignment, size_t size) {
    UTILS_ASSERT((alignment & (alignment - 1)) == 0);
    if (alignment == 0) alignment = 1;
    if (size > SIZE_MAX - alignment - header_size) return nullptr;
    void* block = std::malloc(size + alignment + header_size);
    if (block == nullptr) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t result = (start + alignment + header_size - 1) & ~(uintptr_t(alignment) - 1);
    uintptr_t* header = reinterpret_cast<uintptr_t*>(result - header_size);
    header[0] = guard_value;
    header[1] = start;
    return reinterpret_cast<void*>(result);
}

void aligned_free(void* ptr) {
    if (ptr == nullptr) return;
    check_guard(ptr);
    const uintptr_t* header =
        reinterpret_cast<const uintptr_t*>(static_cast<char*>(ptr) - header_size);
    std::free(reinterpret_cast<void*>(header[1]));
}

}  // namespace utils
