#pragma once

// The constants of the Linux minidump writer that its tests check a dump against.

#include <cstddef>
#include <cstdint>

namespace utils::platform::minidump {

constexpr uint32_t signature = 0x504d444d;  // "MDMP"
constexpr uint32_t version = 0xa793;

// Stream types.
constexpr uint32_t stream_thread_list = 3;
constexpr uint32_t stream_module_list = 4;
constexpr uint32_t stream_memory_list = 5;
constexpr uint32_t stream_exception = 6;
constexpr uint32_t stream_system_info = 7;
constexpr uint32_t stream_linux_proc_status = 0x47670004;  // text of /proc/self/status
constexpr uint32_t stream_linux_maps = 0x47670009;         // text of /proc/self/maps

constexpr uint32_t platform_linux = 0x8201;
constexpr uint16_t architecture_x86 = 0;
constexpr uint16_t architecture_amd64 = 9;

// The CodeView record of an ELF module: this signature, then the build id.
constexpr uint32_t cv_signature_elf = 0x4270454c;  // "BpEL"

// Context flags: the architecture bit with control, integer, segment and floating-point
// registers.
constexpr uint32_t context_amd64 = 0x00100000;
constexpr uint32_t context_x86 = 0x00010000;
constexpr uint32_t context_control = 0x1;
constexpr uint32_t context_integer = 0x2;
constexpr uint32_t context_segments = 0x4;
constexpr uint32_t context_floating_point = 0x8;
constexpr size_t context_amd64_size = 1232;
constexpr size_t context_x86_size = 716;

// The most stack memory a dump holds for the crashing thread, from below its stack pointer (the red
// zone included) upwards.
constexpr size_t max_stack_bytes = 256 * 1024;
// The other threads that wait in the kernel: at most this many, each with at most this much
// of its stack.
constexpr size_t max_other_threads = 127;
constexpr size_t max_other_stack_bytes = 64 * 1024;
constexpr size_t red_zone_bytes = 128;

}  // namespace utils::platform::minidump
