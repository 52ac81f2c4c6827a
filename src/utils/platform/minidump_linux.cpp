// The Linux minidump writer. prepare_minidump() reads the module list (with build ids), the
// memory map and the system information into static tables; write_minidump() lays out the
// dump from them, from the signal's context and from the crashing thread's stack, with
// write/pwrite/lseek/open/read/close only.
//
// The crashing thread comes with the registers of its signal context. Another thread comes
// only while it waits in the kernel, with the stack and instruction pointers that
// /proc/self/task/TID/syscall shows for it (enough to unwind by the call-frame information);
// a thread that is running cannot be read without stopping it from another process.

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "utils/platform/minidump.hpp"
#include "utils/platform/minidump_internal.hpp"

namespace utils::platform {
namespace {

namespace md = minidump;

#pragma pack(push, 4)
// Writes a minidump of the process from inside its own crash handler, in two phases. Preparation
// fills one of two static tables with modules, build ids and system facts and publishes its index;
// the dump loads that index and joins the table with fresh /proc text and the interrupted
// registers. Output runs forward through a cursor whose position gives each block's RVA, and the
// header and directory, reserved as zeros at the start, are filled in last. The buffers are
// static, so one dump may run at a time; without preparation the module list is empty.
struct Location {
    uint32_t size;
    uint32_t rva;
};
// Pairs an address range of the process with the place of its bytes in the dump. The thread list
// and the memory list hold the same descriptors, so each stack is stored once.
struct MemoryDescriptor {
    uint64_t start;
    Location memory;
};
struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t stream_count;
    uint32_t directory_rva;
    uint32_t checksum;
    uint32_t time_date_stamp;
    uint64_t flags;
};
struct Directory {
    uint32_t type;
    Location location;
};
struct Thread {
    uint32_t id;
    uint32_t suspend_count;
    uint32_t priority_class;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location context;
};
// Depends on the packing to 4: `reserved0` lies at offset 92, where 8-byte alignment would move it
// to 96 and grow the record from 108 to 112 bytes.
struct Module {
    uint64_t base;
    uint32_t size;
    uint32_t checksum;
    uint32_t time_date_stamp;
    uint32_t name_rva;
    uint32_t version_info[13];
    Location cv_record;
    Location misc_record;
    uint64_t reserved0;
    uint64_t reserved1;
};
// Carries the signal in the exception fields: its number as the code, si_code as the flags and
// si_addr as the address.
struct ExceptionRecord {
    uint32_t code;
    uint32_t flags;
    uint64_t record;
    uint64_t address;
    uint32_t parameter_count;
    uint32_t unused_alignment;
    uint64_t information[15];
};
struct ExceptionStream {
    uint32_t thread_id;
    uint32_t alignment;
    ExceptionRecord exception;
    Location context;
};
struct SystemInfo {
    uint16_t processor_architecture;
    uint16_t processor_level;
    uint16_t processor_revision;
    uint8_t processor_count;
    uint8_t product_type;
    uint32_t major_version;
    uint32_t minor_version;
    uint32_t build_number;
    uint32_t platform_id;
    uint32_t csd_version_rva;
    uint16_t suite_mask;
    uint16_t reserved;
    uint32_t vendor_id[3];
    uint32_t version_information;
    uint32_t feature_information;
    uint32_t amd_extended_features;
};
// Field order and widths are the file format: `float_save` must start at offset 256 and the whole
// must come to 1232 bytes, so nothing may be inserted or reordered.
struct ContextAmd64 {
    uint64_t home[6];
    uint32_t context_flags;
    uint32_t mx_csr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t float_save[512];  // the FXSAVE area
    uint8_t vector_register[26 * 16];
    uint64_t vector_control;
    uint64_t debug_control;
    uint64_t last_branch_to_rip, last_branch_from_rip;
    uint64_t last_exception_to_rip, last_exception_from_rip;
};
struct ContextX86 {
    uint32_t context_flags;
    uint32_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint8_t float_save[112];  // the FSAVE area and the Cr0 NPX state
    uint32_t gs, fs, es, ds;
    uint32_t edi, esi, ebx, edx, ecx, eax;
    uint32_t ebp, eip, cs, eflags, esp, ss;
    uint8_t extended_registers[512];
};
#pragma pack(pop)

// A reader finds fields by fixed offsets, so a changed size has to stop the build rather than
// yield a dump that is misread.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(ContextAmd64) == md::context_amd64_size);
static_assert(sizeof(ContextX86) == md::context_x86_size);

// Modules past this count are left out of the dump; the tables are static, so the limit also sets
// their size.
constexpr size_t max_modules = 512;
constexpr size_t max_name_units = 512;
constexpr size_t max_build_id = 64;
constexpr size_t max_text = 512 * 1024;  // /proc/self/maps
constexpr size_t max_status = 16 * 1024;
constexpr size_t max_os_units = 256;

// Holds copies of the name and build id, so that the handler need not follow the loader's own
// structures while the process is dying.
struct ModuleInfo {
    uint64_t base;
    uint32_t size;
    uint32_t name_units;  // without the terminating zero
    uint16_t name[max_name_units + 1];
    uint8_t build_id[max_build_id];
    uint32_t build_id_size;
};

// What prepare_minidump() reads. Two tables: one is filled while the handler may read the
// other, then published.
struct Prepared {
    ModuleInfo modules[max_modules];
    size_t module_count;
    char maps[max_text];
    size_t maps_size;
    uint16_t os_version[max_os_units + 1];
    uint32_t os_version_units;
    uint32_t major, minor, build;
    uint32_t processor_count;
    uint16_t processor_level, processor_revision;
    uint32_t vendor_id[3];
    uint32_t version_information, feature_information;
};

Prepared prepared[2];
// Index of the published table, -1 before the first preparation. The release store pairs with the
// handler's acquire load, so a table whose index is seen is also seen filled.
std::atomic<int> current{-1};
// Keeps two preparations from filling the same table. The handler does not take it, as the
// interrupted thread might be holding it.
std::mutex prepare_mutex;

// The handler's own buffers.
char crash_maps[max_text];
char crash_status[max_status];
// Where each module's name landed; with `cv_location` it is filled while names and records are
// written and read back when the module list is.
uint32_t name_rva[max_modules];
Location cv_location[max_modules];
unsigned char zeros[4096];

// The other threads: ids, stacks and contexts.
constexpr size_t max_threads = 1 + md::max_other_threads;
// Index i means the same thread in this and the next two arrays; slot 0 is the crashing thread.
long thread_ids[max_threads];
MemoryDescriptor thread_stacks[max_threads];
Location thread_contexts[max_threads];
char task_entries[16 * 1024];
char task_text[512];

// Decodes UTF-8 into at most `capacity` UTF-16 units, U+FFFD for a bad sequence; returns the
// number of units, terminated with a zero.
uint32_t to_utf16(const char* text, uint16_t* out, size_t capacity) {
    size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // `capacity` leaves out the terminating zero, so `out` must have room for one unit more.
    while (*p != 0 && n < capacity) {
        uint32_t c = *p++;
        int extra = 0;
        if (c >= 0xf0 && c < 0xf8) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xe0) {
            c &= 0x0f;
            extra = 2;
        } else if (c >= 0xc0) {
            c &= 0x1f;
            extra = 1;
        } else if (c >= 0x80) {
            c = 0xfffd;
        }
        for (int i = 0; i < extra; ++i) {
            // The offending byte is not consumed, so decoding resumes at it: C3 41 gives U+FFFD
            // and then "A". The test also stops at the terminating zero of a sequence cut short.
            if ((*p & 0xc0) != 0x80) {
                c = 0xfffd;
                break;
            }
            c = (c << 6) | (*p++ & 0x3f);
        }
        if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) c = 0xfffd;
        if (c >= 0x10000) {
            // A surrogate pair is written whole or not at all, so a full buffer does not end in
            // half a character.
            if (n + 2 > capacity) break;
            // U+1F600 leaves 0xF600 here: the upper ten bits, 0x3D, give D83D and the lower ten,
            // 0x200, give DE00.
            c -= 0x10000;
            out[n++] = static_cast<uint16_t>(0xd800 + (c >> 10));
            out[n++] = static_cast<uint16_t>(0xdc00 + (c & 0x3ff));
        } else {
            out[n++] = static_cast<uint16_t>(c);
        }
    }
    out[n] = 0;
    return static_cast<uint32_t>(n);
}

// Reads a whole file into `buffer` with open/read/close; the number of bytes read.
size_t read_text(const char* path, char* buffer, size_t capacity) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t size = 0;
    // Loops because /proc may hand out its text in pieces. A file longer than `capacity` is cut
    // without notice, and the result has no terminating zero, so callers go by the size.
    while (size < capacity) {
        const ssize_t n = ::read(fd, buffer + size, capacity - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<size_t>(n);
    }
    ::close(fd);
    return size;
}

// Walks the note segments as they are mapped in memory, so the module's file need not be opened.
// The size stays 0 when no fitting build id is found, which the dump writer accepts.
void read_build_id(const dl_phdr_info* info, ModuleInfo& module) {
    module.build_id_size = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) note;
            std::memcpy(&note, p, sizeof note);
            const unsigned char* name = p + sizeof note;
            // Name and descriptor are each padded to 4 bytes: a name of 4 bytes takes 4, one of 5
            // takes 8.
            const unsigned char* desc = name + ((note.n_namesz + 3) & ~3U);
            const unsigned char* next = desc + ((note.n_descsz + 3) & ~3U);
            if (next > end) break;
            // Note types are numbered per owner, so the type counts only together with the owner
            // name "GNU" and its zero. An id longer than the buffer is passed over, not cut.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0 && note.n_descsz <= max_build_id) {
                std::memcpy(module.build_id, desc, note.n_descsz);
                module.build_id_size = note.n_descsz;
                return;
            }
            p = next;
        }
    }
}

// Callback of dl_iterate_phdr that appends one module to the table. Returning 1 ends the iteration
// and is kept for a full table; a module that is skipped returns 0 so that the following ones are
// still visited.
int add_module(dl_phdr_info* info, size_t, void* data) {
    auto& table = *static_cast<Prepared*>(data);
    if (table.module_count == max_modules) return 1;
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<uintptr_t>(low, ph.p_vaddr);
        high = std::max<uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
    }
    // Without a loadable segment `low` is still UINTPTR_MAX and `high` 0, so there is no range to
    // record.
    if (low >= high) return 0;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Widened to whole pages, as the loader maps them: with 4096-byte pages, 0x1234 to 0x5678
    // becomes 0x1000 to 0x6000.
    low &= ~(page - 1);
    high = (high + page - 1) & ~(page - 1);

    // The executable comes first, without a name.
    char path[4096];
    const char* name = info->dlpi_name;
    if (name == nullptr || name[0] == '\0') {
        if (table.module_count != 0) return 0;
        // readlink() adds no terminating zero; the byte held back here leaves room for the one set
        // below.
        const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return 0;
        path[n] = '\0';
        name = path;
    }
    ModuleInfo& module = table.modules[table.module_count++];
    // `dlpi_addr` is the offset added to the file's addresses, not the start of the image. An
    // executable linked at 0x400000 and loaded there has offset 0, and only adding `low` gives its
    // base.
    module.base = info->dlpi_addr + low;
    module.size = static_cast<uint32_t>(high - low);
    module.name_units = to_utf16(name, module.name, max_name_units);
    read_build_id(info, module);
    return 0;
}

// Gathers the system's name, version and processor facts. If uname() fails, the text stays "Linux"
// and the version numbers are left untouched.
void read_system(Prepared& table) {
    utsname names{};
    char text[max_os_units + 1] = "Linux";
    if (uname(&names) == 0) {
        // "Linux 6.1.0-13-amd64 #1 SMP ... x86_64"
        const char* parts[] = {names.sysname, names.release, names.version, names.machine};
        size_t n = 0;
        for (const char* part : parts) {
            for (const char* c = part; *c != 0 && n < max_os_units; ++c) text[n++] = *c;
            if (n < max_os_units) text[n++] = ' ';
        }
        // Overwrites the space that follows the last part, so the text does not end in a blank.
        text[n > 0 ? n - 1 : 0] = '\0';
        unsigned v[3] = {0, 0, 0};
        const char* c = names.release;
        // Reads up to three dotted numbers and stops at the first other character:
        // "6.1.0-13-amd64" gives 6, 1, 0, and "6.1-rc2" gives 6, 1 and the default 0.
        for (unsigned& value : v) {
            while (*c >= '0' && *c <= '9') value = value * 10 + static_cast<unsigned>(*c++ - '0');
            if (*c != '.') break;
            ++c;
        }
        table.major = v[0];
        table.minor = v[1];
        table.build = v[2];
    }
    table.os_version_units = to_utf16(text, table.os_version, max_os_units);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    table.processor_count = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) != 0) {
        // CPUID leaf 0 spells the vendor string across ebx, edx and ecx in that order, hence b, d,
        // c.
        table.vendor_id[0] = b;
        table.vendor_id[1] = d;
        table.vendor_id[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        table.version_information = a;
        table.feature_information = d;
        // The extended family is added only to a base family of 15, and the extended model
        // supplies the high four bits. For a = 0x906EA the family is 6, the model 0x9E and the
        // stepping 0xA, so the revision becomes 0x9E0A.
        unsigned family = (a >> 8) & 0xf;
        unsigned model = (a >> 4) & 0xf;
        if (family == 0xf) family += (a >> 20) & 0xff;
        if (family >= 6) model += ((a >> 16) & 0xf) << 4;
        table.processor_level = static_cast<uint16_t>(family);
        table.processor_revision = static_cast<uint16_t>((model << 8) | (a & 0xf));
    }
#endif
}

// Sequential output with RVAs relative to where the dump starts.
struct Out {
    int fd;
    // Bytes written since the dump began, which is what an RVA counts; it differs from the file
    // offset when the dump does not start at 0.
    uint32_t pos;
    // Stays false after the first failure and turns the later writes into no-ops, so the result
    // needs checking just once, at the end.
    bool ok;
};

// Writes all of `data`, resuming after short writes. `pos` advances by what was really written, so
// it stays in step with the file.
void put(Out& out, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (out.ok && size > 0) {
        const ssize_t n = ::write(out.fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.ok = false;
            return;
        }
        p += n;
        size -= static_cast<size_t>(n);
        out.pos += static_cast<uint32_t>(n);
    }
}

void put_zeros(Out& out, size_t size) {
    while (out.ok && size > 0) {
        const size_t n = size < sizeof zeros ? size : sizeof zeros;
        put(out, zeros, n);
        size -= n;
    }
}

// The outer modulo makes an aligned position cost nothing: pos 13 to 8 adds 3 bytes, pos 16 adds 0
// rather than 8.
void align(Out& out, uint32_t to) { put_zeros(out, (to - out.pos % to) % to); }

// Copies process memory; a page the kernel cannot read (EFAULT) is written as zeros.
void put_memory(Out& out, uintptr_t address, size_t size) {
    while (out.ok && size > 0) {
        // Each write ends at a page boundary, so one unreadable page does not take readable
        // neighbours with it: at address 0x1ff0 the first piece is 16 bytes.
        const size_t in_page = 4096 - (address & 4095);
        const size_t n = size < in_page ? size : in_page;
        // The system call itself: a sanitizer's write() would check the bytes against its
        // own bookkeeping of the stack.
        const auto done = static_cast<ssize_t>(
            ::syscall(SYS_write, out.fd, reinterpret_cast<const void*>(address), n));
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && errno == EFAULT) {
            // The descriptor already promises this many bytes at this place, so the gap is filled
            // rather than skipped; otherwise the rest of the stack would shift.
            put_zeros(out, n);
        } else if (done <= 0) {
            out.ok = false;
            return;
        } else {
            // A short write may have stopped just before an unreadable byte. Going on from there
            // either writes more or meets the EFAULT case.
            out.pos += static_cast<uint32_t>(done);
            address += static_cast<uintptr_t>(done);
            size -= static_cast<size_t>(done);
            continue;
        }
        address += n;
        size -= n;
    }
}

Location put_string(Out& out, const uint16_t* units, uint32_t count) {
    align(out, 4);
    // The location covers the length word and the terminating zero, while the length word counts
    // neither: "Linux" has 5 units, so the word says 10 and the size is 4 + 12 = 16. `units` must
    // therefore be zero-terminated.
    const Location at{static_cast<uint32_t>(sizeof(uint32_t) + (count + 1) * 2), out.pos};
    const uint32_t bytes = count * 2;
    put(out, &bytes, sizeof bytes);
    put(out, units, (count + 1) * 2);
    return at;
}

// Returns the place of the block, taken after the padding so that the RVA points at the data
// itself.
Location put_block(Out& out, const void* data, size_t size) {
    align(out, 8);
    const Location at{static_cast<uint32_t>(size), out.pos};
    put(out, data, size);
    return at;
}

// Moves the caller's `p` to the first character that is no lower-case hex digit, which lets
// callers step through a line field by field. No digits at all give 0, so a "0x" prefix must be
// skipped beforehand.
uintptr_t parse_hex(const char*& p, const char* end) {
    uintptr_t value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The stack memory to dump for stack pointer `sp`: from below the red zone up to the end of
// its mapping, at most `bound` bytes. When `sp` ran into a guard page or the gap below the
// stack, the mapping just above it.
void stack_range(uintptr_t sp, const char* maps, size_t size, uintptr_t& start, size_t& length,
                 size_t bound) {
    // Starts 128 bytes below `sp`, where a leaf function may keep data without moving it, then
    // rounds down to 16: 0x7ffc1238 gives 0x7ffc11b0.
    start = (sp - md::red_zone_bytes) & ~static_cast<uintptr_t>(15);
    uintptr_t probe = sp;
    uintptr_t map_start = 0;
    uintptr_t map_end = 0;
    const char* p = maps;
    const char* end = maps + size;
    while (p < end) {
        const uintptr_t low = parse_hex(p, end);
        if (p < end && *p == '-') ++p;
        const uintptr_t high = parse_hex(p, end);
        // After the two addresses `p` is at the space before the permissions, so p[1] is the read
        // flag.
        const bool readable = p + 1 < end && p[1] == 'r';
        const bool holds = probe >= low && probe < high;
        if (holds && !readable) {
            probe = high;  // a guard page: the stack is the mapping above
        } else if (readable && (holds || (low > probe && low - probe <= 64 * 1024))) {
            // The map is in ascending order, so the first match is the nearest mapping. One that
            // begins up to 64 KiB above the probe counts too, for a pointer that fell into the
            // unmapped gap under the stack.
            map_start = low;
            map_end = high;
            break;
        }
        while (p < end && *p != '\n') ++p;
        ++p;
    }
    // Used as it is when no mapping was found; pages that turn out unreadable are then written as
    // zeros by `put_memory`.
    uintptr_t limit = start + bound;
    if (map_end != 0) {
        // The red zone can reach below the mapping when `sp` is near its lower end, so the start
        // is pulled up to it.
        if (start < map_start) start = map_start;
        limit = std::min(start + bound, map_end);
    }
    length = limit > start ? limit - start : 0;
}

#if defined(__i386__)
// The line of the memory map that holds `address`: false when none does.
bool mapping_of(uintptr_t address, const char* maps, size_t size, const char*& line,
                const char*& line_end) {
    const char* p = maps;
    const char* end = maps + size;
    while (p < end) {
        line = p;
        const uintptr_t low = parse_hex(p, end);
        if (p < end && *p == '-') ++p;
        const uintptr_t high = parse_hex(p, end);
        while (p < end && *p != '\n') ++p;
        line_end = p;
        if (address >= low && address < high) return true;
        ++p;
    }
    return false;
}

// Reads words of another thread's stack, which a sanitizer may count as out of bounds.
__attribute__((no_sanitize("address"))) void copy_stack_words(uint32_t* out, uintptr_t from,
                                                              size_t count) {
    // The volatile reads keep the loop from being turned into a memcpy() call, which a sanitizer
    // would check in spite of the attribute.
    const auto* words = reinterpret_cast<const volatile uint32_t*>(from);
    for (size_t i = 0; i < count; ++i) out[i] = words[i];
}

bool line_has(const char* line, const char* line_end, const char* text) {
    const size_t length = std::strlen(text);
    for (const char* p = line; p + length <= line_end; ++p) {
        if (std::memcmp(p, text, length) == 0) return true;
    }
    return false;
}
#endif

// The ids of this process's threads other than `skip`, from /proc/self/task.
size_t other_threads(long skip, long* ids, size_t capacity) {
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t count = 0;
    for (;;) {
        // The system call is used directly because opendir() allocates, which a crash handler must
        // not do.
        const long n = ::syscall(SYS_getdents64, fd, task_entries, sizeof task_entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode, offset, record length, type, name.
            uint16_t length = 0;
            // The record length is at offset 16, after two 8-byte fields, and the name at 19,
            // after the length and a one-byte type.
            std::memcpy(&length, task_entries + at + 16, sizeof length);
            const char* name = task_entries + at + 19;
            long tid = 0;
            for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
            // "." and ".." have no leading digits and drop out with tid 0. Threads beyond
            // `capacity` are left out.
            if (*name == '\0' && tid > 0 && tid != skip && count < capacity) ids[count++] = tid;
            // A record without length would keep `at` in place and loop for ever.
            if (length == 0) break;
            at += length;
        }
    }
    ::close(fd);
    return count;
}

// The stack and instruction pointers of thread `tid` while it waits in the kernel: the last
// two numbers of /proc/self/task/TID/syscall. False for a running thread.
bool waiting_thread_pointers(long tid, uintptr_t& sp, uintptr_t& pc) {
    char path[64] = "/proc/self/task/";
    size_t n = std::strlen(path);
    char digits[24];
    size_t count = 0;
    // Builds the path by hand instead of with snprintf. The digits come out in reverse, 1234 as
    // "4321", and are copied back from the end.
    do {
        digits[count++] = static_cast<char>('0' + tid % 10);
        tid /= 10;
    } while (tid != 0);
    while (count > 0) path[n++] = digits[--count];
    // Nine bytes: the eight characters and the terminating zero.
    std::memcpy(path + n, "/syscall", 9);
    const size_t size = read_text(path, task_text, sizeof task_text - 1);
    // Nothing is read when the thread has ended in the meantime or /proc is closed to us; the
    // caller just leaves that thread out.
    if (size == 0 || task_text[0] == 'r') return false;  // "running"
    const char* end = task_text + size;
    while (end > task_text && (end[-1] == '\n' || end[-1] == ' ')) --end;
    const char* words[2] = {nullptr, nullptr};
    // Searched from the end because the number of fields before the two pointers varies: a thread
    // blocked outside a system call shows only "-1" ahead of them. "-1 0x7ffd10 0x401000" yields
    // 0x401000 first, then 0x7ffd10.
    for (const char* p = end; p > task_text && words[0] == nullptr;) {
        --p;
        if (*p != ' ') continue;
        if (words[1] == nullptr) {
            words[1] = p + 1;  // the instruction pointer
        } else {
            words[0] = p + 1;  // the stack pointer
        }
    }
    if (words[0] == nullptr) return false;
    const auto number = [](const char* p, const char* stop) {
        if (stop - p > 2 && p[0] == '0' && p[1] == 'x') p += 2;
        return parse_hex(p, stop);
    };
    // Ends at the space between the two words, so each number is parsed within its own bounds.
    sp = number(words[0], words[1] - 1);
    pc = number(words[1], end);
    return sp != 0 && pc != 0;
}

#if defined(__x86_64__)
constexpr uint16_t architecture = md::architecture_amd64;
using Context = ContextAmd64;

// Translates the signal's saved registers into the dump's layout and returns the stack pointer,
// from which the caller picks the stack memory. Expects `c` zeroed, since fields without a source
// are not written.
uintptr_t fill_context(const ucontext_t* uc, Context& c) {
    const greg_t* g = uc->uc_mcontext.gregs;
    c.context_flags =
        md::context_amd64 | md::context_control | md::context_integer | md::context_segments;
    c.rax = static_cast<uint64_t>(g[REG_RAX]);
    c.rcx = static_cast<uint64_t>(g[REG_RCX]);
    c.rdx = static_cast<uint64_t>(g[REG_RDX]);
    c.rbx = static_cast<uint64_t>(g[REG_RBX]);
    c.rsp = static_cast<uint64_t>(g[REG_RSP]);
    c.rbp = static_cast<uint64_t>(g[REG_RBP]);
    c.rsi = static_cast<uint64_t>(g[REG_RSI]);
    c.rdi = static_cast<uint64_t>(g[REG_RDI]);
    c.r8 = static_cast<uint64_t>(g[REG_R8]);
    c.r9 = static_cast<uint64_t>(g[REG_R9]);
    c.r10 = static_cast<uint64_t>(g[REG_R10]);
    c.r11 = static_cast<uint64_t>(g[REG_R11]);
    c.r12 = static_cast<uint64_t>(g[REG_R12]);
    c.r13 = static_cast<uint64_t>(g[REG_R13]);
    c.r14 = static_cast<uint64_t>(g[REG_R14]);
    c.r15 = static_cast<uint64_t>(g[REG_R15]);
    c.rip = static_cast<uint64_t>(g[REG_RIP]);
    c.eflags = static_cast<uint32_t>(g[REG_EFL]);
    // cs, gs, fs and ss in 16-bit fields from the lowest.
    const auto segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    // Each cast keeps the low 16 bits after the shift, so the four selectors separate without
    // masks.
    c.cs = static_cast<uint16_t>(segments);
    c.gs = static_cast<uint16_t>(segments >> 16);
    c.fs = static_cast<uint16_t>(segments >> 32);
    c.ss = static_cast<uint16_t>(segments >> 48);
    // The flag for floating-point state is set only when there is state to copy, so a reader does
    // not take zeros for register values.
    if (uc->uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof c.float_save);
        std::memcpy(c.float_save, uc->uc_mcontext.fpregs, sizeof c.float_save);
        c.mx_csr = uc->uc_mcontext.fpregs->mxcsr;
        c.context_flags |= md::context_floating_point;
    }
    return c.rsp;
}

// Claims the control registers alone, because nothing else is known of a thread that was not
// stopped by the signal; the zeros elsewhere are thereby marked as absent.
void fill_pointers(uintptr_t sp, uintptr_t pc, uintptr_t bp, Context& c) {
    c.context_flags = md::context_amd64 | md::context_control;
    c.rsp = sp;
    c.rip = pc;
    c.rbp = bp;
}
#elif defined(__i386__)
constexpr uint16_t architecture = md::architecture_x86;
using Context = ContextX86;

uintptr_t fill_context(const ucontext_t* uc, Context& c) {
    const greg_t* g = uc->uc_mcontext.gregs;
    c.context_flags =
        md::context_x86 | md::context_control | md::context_integer | md::context_segments;
    // Selectors are 16 bits wide in 32-bit slots; the mask drops whatever the upper half holds.
    c.gs = static_cast<uint32_t>(g[REG_GS]) & 0xffff;
    c.fs = static_cast<uint32_t>(g[REG_FS]) & 0xffff;
    c.es = static_cast<uint32_t>(g[REG_ES]) & 0xffff;
    c.ds = static_cast<uint32_t>(g[REG_DS]) & 0xffff;
    c.edi = static_cast<uint32_t>(g[REG_EDI]);
    c.esi = static_cast<uint32_t>(g[REG_ESI]);
    c.ebx = static_cast<uint32_t>(g[REG_EBX]);
    c.edx = static_cast<uint32_t>(g[REG_EDX]);
    c.ecx = static_cast<uint32_t>(g[REG_ECX]);
    c.eax = static_cast<uint32_t>(g[REG_EAX]);
    c.ebp = static_cast<uint32_t>(g[REG_EBP]);
    c.eip = static_cast<uint32_t>(g[REG_EIP]);
    c.cs = static_cast<uint32_t>(g[REG_CS]) & 0xffff;
    c.eflags = static_cast<uint32_t>(g[REG_EFL]);
    c.esp = static_cast<uint32_t>(g[REG_ESP]);
    c.ss = static_cast<uint32_t>(g[REG_SS]) & 0xffff;
    if (uc->uc_mcontext.fpregs != nullptr) {
        // The FSAVE image: seven control words, the eight 80-bit registers, the status.
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof c.float_save);
        std::memcpy(c.float_save, uc->uc_mcontext.fpregs, sizeof c.float_save);
        c.context_flags |= md::context_floating_point;
    }
    return c.esp;
}

// The 32-bit counterpart: here the frame pointer can be a real value, recovered from the vDSO's
// frame, while it is 0 when none was found.
void fill_pointers(uintptr_t sp, uintptr_t pc, uintptr_t bp, Context& c) {
    c.context_flags = md::context_x86 | md::context_control;
    c.esp = static_cast<uint32_t>(sp);
    c.eip = static_cast<uint32_t>(pc);
    c.ebp = static_cast<uint32_t>(bp);
}
#else
#define UTILS_NO_MINIDUMP_CONTEXT 1
#endif

#ifndef UTILS_NO_MINIDUMP_CONTEXT
// Static to spare the handler's stack, and reused for each thread, so it has to be cleared before
// every fill.
Context context;
#endif

}  // namespace

void prepare_minidump() {
    const std::lock_guard<std::mutex> lock(prepare_mutex);
    // Picks the table that is not published: -1 and 1 lead to 0, and 0 leads to 1. A handler that
    // interrupts the filling still finds the previous table whole.
    const int next = current.load(std::memory_order_acquire) == 0 ? 1 : 0;
    Prepared& table = prepared[next];
    // `add_module` appends, and takes an unnamed entry for the executable only while the count is
    // 0, so the reset must come before the iteration.
    table.module_count = 0;
    dl_iterate_phdr(add_module, &table);
    table.maps_size = read_text("/proc/self/maps", table.maps, sizeof table.maps);
    read_system(table);
    // Published last, when all parts of the table are in place.
    current.store(next, std::memory_order_release);
}

bool write_minidump(int fd, long crash_tid, const void* info, const void* ucontext) {
#ifdef UTILS_NO_MINIDUMP_CONTEXT
    static_cast<void>(fd);
    static_cast<void>(crash_tid);
    static_cast<void>(info);
    static_cast<void>(ucontext);
    return false;
#else
    if (fd < 0 || ucontext == nullptr) return false;
    // Restored before the final return, so the calls made here do not change the errno the caller
    // sees.
    const int saved_errno = errno;
    const int index = current.load(std::memory_order_acquire);
    const Prepared* table = index < 0 ? nullptr : &prepared[index];
    const auto* sig = static_cast<const siginfo_t*>(info);
    const auto* uc = static_cast<const ucontext_t*>(ucontext);

    // The map as it is now; the prepared one when /proc cannot be read.
    const char* maps = crash_maps;
    // Read afresh because mappings may have changed since preparation; the stack bounds of each
    // thread are looked up in this text, so it must come before them.
    size_t maps_size = read_text("/proc/self/maps", crash_maps, sizeof crash_maps);
    if (maps_size == 0 && table != nullptr) {
        maps = table->maps;
        maps_size = table->maps_size;
    }
    const size_t status_size = read_text("/proc/self/status", crash_status, sizeof crash_status);

    constexpr uint32_t stream_count = 7;
    Directory directory[stream_count] = {};
    // The dump may begin in the middle of a file. On a descriptor that cannot seek this is -1, and
    // the result is false at the end.
    const off_t origin = ::lseek(fd, 0, SEEK_CUR);
    Out out{fd, 0, true};
    // Holds the place of the header and the seven directory entries, 32 + 7 * 12 = 116 bytes,
    // whose contents are known only after the streams are written.
    put_zeros(out, sizeof(Header) + sizeof directory);

    // System information.
    static const uint16_t unknown_os[] = {'L', 'i', 'n', 'u', 'x', 0};
    const Location os = table != nullptr
                            ? put_string(out, table->os_version, table->os_version_units)
                            : put_string(out, unknown_os, 5);
    SystemInfo system{};
    system.processor_architecture = architecture;
    system.platform_id = md::platform_linux;
    system.csd_version_rva = os.rva;
    system.processor_count = 1;
    if (table != nullptr) {
        system.processor_level = table->processor_level;
        system.processor_revision = table->processor_revision;
        // The field has 8 bits: 300 processors are shown as 255, where a bare cast would give 44.
        system.processor_count =
            static_cast<uint8_t>(table->processor_count > 255 ? 255 : table->processor_count);
        system.major_version = table->major;
        system.minor_version = table->minor;
        system.build_number = table->build;
        std::memcpy(system.vendor_id, table->vendor_id, sizeof system.vendor_id);
        system.version_information = table->version_information;
        system.feature_information = table->feature_information;
    }
    directory[0] = {md::stream_system_info, put_block(out, &system, sizeof system)};

    // The crashing thread: registers and stack; then the threads that wait in the kernel.
    std::memset(&context, 0, sizeof context);
    const uintptr_t sp = fill_context(uc, context);
    const Location context_at = put_block(out, &context, sizeof context);
    uintptr_t stack_start = 0;
    size_t stack_length = 0;
    stack_range(sp, maps, maps_size, stack_start, stack_length, md::max_stack_bytes);
    align(out, 16);
    // Takes the position after the padding and before the bytes are written, so the descriptor
    // points at the first byte of the stack.
    const MemoryDescriptor stack{stack_start, {static_cast<uint32_t>(stack_length), out.pos}};
    put_memory(out, stack_start, stack_length);
    thread_ids[0] = crash_tid;
    thread_stacks[0] = stack;
    thread_contexts[0] = context_at;
    size_t thread_count = 1;
    // Fills the slots from 1 on, leaving slot 0 to the crashing thread.
    const size_t others = other_threads(crash_tid, thread_ids + 1, max_threads - 1);
    for (size_t i = 1; i <= others; ++i) {
        uintptr_t other_sp = 0;
        uintptr_t other_pc = 0;
        if (!waiting_thread_pointers(thread_ids[i], other_sp, other_pc)) continue;
        uintptr_t other_bp = 0;
#if defined(__i386__)
        // In the vDSO's kernel entry, whose unwind information the dump lacks: its frame
        // (ebp, edx, ecx, return address) is unwound here.
        const char* line = nullptr;
        const char* line_end = nullptr;
        // The first lookup checks that the thread is in the vDSO, the second that the last of the
        // frame's 16 bytes is mapped. Only then are the words read directly, since a fault here
        // would be a crash within the crash handler.
        if (mapping_of(other_pc, maps, maps_size, line, line_end) &&
            line_has(line, line_end, "[vdso]") &&
            mapping_of(other_sp + 15, maps, maps_size, line, line_end) && line + 1 < line_end) {
            uint32_t frame[4];
            copy_stack_words(frame, other_sp, 4);
            other_bp = frame[0];
            // The return address is the fourth word, and the stack pointer moves past all 16
            // bytes, which gives the state of the caller just after the return.
            other_pc = frame[3];
            other_sp += sizeof frame;
        }
#endif
        std::memset(&context, 0, sizeof context);
        fill_pointers(other_sp, other_pc, other_bp, context);
        // Closes the gaps left by skipped threads. `thread_count` never exceeds i, so only slots
        // already read are overwritten: with the thread in slot 2 running, the one in slot 3 moves
        // to 2.
        thread_ids[thread_count] = thread_ids[i];
        thread_contexts[thread_count] = put_block(out, &context, sizeof context);
        stack_range(other_sp, maps, maps_size, stack_start, stack_length,
                    md::max_other_stack_bytes);
        align(out, 16);
        thread_stacks[thread_count] = {stack_start, {static_cast<uint32_t>(stack_length), out.pos}};
        put_memory(out, stack_start, stack_length);
        ++thread_count;
    }

    align(out, 8);
    // The list is one block of a count and its entries: two threads make 4 + 2 * 48 = 100 bytes.
    // The entries must follow the count without padding.
    directory[1] = {
        md::stream_thread_list,
        {static_cast<uint32_t>(sizeof(uint32_t) + thread_count * sizeof(Thread)), out.pos}};
    const auto threads = static_cast<uint32_t>(thread_count);
    put(out, &threads, sizeof threads);
    for (size_t i = 0; i < thread_count; ++i) {
        Thread thread{};
        thread.id = static_cast<uint32_t>(thread_ids[i]);
        thread.stack = thread_stacks[i];
        thread.context = thread_contexts[i];
        put(out, &thread, sizeof thread);
    }

    // The exception: the signal, its code and address.
    ExceptionStream exception{};
    exception.thread_id = static_cast<uint32_t>(crash_tid);
    // Without signal information the code and address stay 0, but the stream still names the
    // thread and its registers.
    if (sig != nullptr) {
        exception.exception.code = static_cast<uint32_t>(sig->si_signo);
        exception.exception.flags = static_cast<uint32_t>(sig->si_code);
        exception.exception.address = reinterpret_cast<uintptr_t>(sig->si_addr);
    }
    // The same context block as in the crashing thread's list entry, so the registers are stored
    // once.
    exception.context = context_at;
    directory[2] = {md::stream_exception, put_block(out, &exception, sizeof exception)};

    // Modules: names and CodeView records first, then the list that points at them.
    const size_t module_count = table != nullptr ? table->module_count : 0;
    for (size_t i = 0; i < module_count; ++i) {
        const ModuleInfo& module = table->modules[i];
        name_rva[i] = put_string(out, module.name, module.name_units).rva;
        align(out, 4);
        // A module without a build id still gets a record, of the 4-byte signature alone.
        cv_location[i] = {static_cast<uint32_t>(sizeof(uint32_t) + module.build_id_size), out.pos};
        const uint32_t cv = md::cv_signature_elf;
        put(out, &cv, sizeof cv);
        put(out, module.build_id, module.build_id_size);
    }
    align(out, 8);
    directory[3] = {
        md::stream_module_list,
        {static_cast<uint32_t>(sizeof(uint32_t) + module_count * sizeof(Module)), out.pos}};
    const auto count = static_cast<uint32_t>(module_count);
    put(out, &count, sizeof count);
    for (size_t i = 0; i < module_count; ++i) {
        // Version, checksum and time stamp stay zero; the build id in the CodeView record is what
        // identifies the module.
        Module record{};
        record.base = table->modules[i].base;
        record.size = table->modules[i].size;
        record.name_rva = name_rva[i];
        record.cv_record = cv_location[i];
        put(out, &record, sizeof record);
    }

    // Memory: the stacks, shared with the thread list.
    align(out, 8);
    // Repeats the descriptors of the thread list, 16 bytes each, and so adds no further stack
    // bytes.
    directory[4] = {
        md::stream_memory_list,
        {static_cast<uint32_t>(sizeof(uint32_t) + thread_count * sizeof stack), out.pos}};
    put(out, &threads, sizeof threads);
    for (size_t i = 0; i < thread_count; ++i) put(out, &thread_stacks[i], sizeof stack);

    // The same text that the stack ranges were taken from, so the two agree within the dump.
    directory[5] = {md::stream_linux_maps, put_block(out, maps, maps_size)};
    directory[6] = {md::stream_linux_proc_status, put_block(out, crash_status, status_size)};

    Header header{};
    header.signature = md::signature;
    header.version = md::version;
    header.stream_count = stream_count;
    header.directory_rva = sizeof header;
    // Combines all the writes so far with the starting offset, without which the header could not
    // be placed.
    bool ok = out.ok && origin >= 0;
    if (ok) {
        // Written last, so a dump cut short keeps zeros where the signature belongs. pwrite()
        // leaves the file position at the end of the dump, and a short write counts as failure.
        ok =
            ::pwrite(fd, &header, sizeof header, origin) == static_cast<ssize_t>(sizeof header) &&
            ::pwrite(fd, directory, sizeof directory, origin + static_cast<off_t>(sizeof header)) ==
                static_cast<ssize_t>(sizeof directory);
    }
    errno = saved_errno;
    return ok;
#endif
}

}  // namespace utils::platform
