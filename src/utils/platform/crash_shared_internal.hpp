#pragma once

// What the POSIX and the Windows crash handlers share: the look-ups in the module table read
// before a crash, the frame and module lines, and the description of the exception in flight at
// terminate. Everything here runs in the dying process and allocates nothing, but for the
// run-time's demangler, the fallback for a type name with templates or substitutions.

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "utils/platform/crash_text.hpp"

namespace utils::platform::detail {

// The module of `table` whose address range [start, end) holds `address`; null when none
// does or there is no table.
template <typename Table>
auto module_of(const Table* table, uintptr_t address) -> decltype(&table->modules[0]) {
    if (table == nullptr) return nullptr;
    for (const auto& m : table->modules) {
        if (address >= m.start && address < m.end) return &m;
    }
    return nullptr;
}

// How many of `symbols` (sorted by start) start at or before `offset`.
template <typename Symbols>
size_t symbols_up_to(const Symbols& symbols, uintptr_t offset) {
    size_t low = 0;
    size_t high = symbols.size();
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (symbols[mid].start <= offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

// Writes the line of frame `index` at `address`:
//   "#NN 0xADDRESS MODULE+0xOFFSET[ FUNCTION+0xOFFSET]\n", or "#NN 0xADDRESS ??\n" outside
// every module of `table`. OFFSET counts from the module's `bias` (its load address minus its
// link-time address); `find_symbol(module, offset)` is the symbol that covers an offset, or
// null.
template <typename Table, typename FindSymbol>
void write_frame(CrashText& out, int index, uintptr_t address, const Table* table,
                 FindSymbol find_symbol) {
    out.put('#').dec(index, 2).put(' ').hex(address).put(' ');
    const auto* module = module_of(table, address);
    if (module == nullptr) {
        out.put("??\n");
        return;
    }
    const uintptr_t offset = address - module->bias;
    out.put(module->path.c_str()).put('+').hex(offset);
    // A return address lies after its call: the call is what the caller was executing.
    const auto* symbol = find_symbol(*module, index == 0 ? offset : offset - 1);
    if (symbol != nullptr) {
        out.put(' ').put(module->names.data() + symbol->name).put('+').hex(offset - symbol->start);
    }
    out.put('\n');
}

// Writes one line a module of `table` into `out` (at most `size` bytes):
//   "module 0xSTART-0xEND PATH build-id HEX\n", "?" for a module without a path and "none"
// where `build_id(module)` is null or empty. Returns the bytes written (0 without a table).
template <typename Table, typename BuildId>
size_t write_modules(const Table* table, char* out, size_t size, BuildId build_id) {
    CrashText text(out, size);
    if (table == nullptr) return 0;
    for (const auto& m : table->modules) {
        const char* id = build_id(m);
        text.put("module ").hex(m.start).put('-').hex(m.end).put(' ');
        text.put(m.path.empty() ? "?" : m.path.c_str()).put(" build-id ");
        text.put(id == nullptr || *id == '\0' ? "none" : id).put('\n');
    }
    return text.size();
}

inline const char* builtin_type(char code) {
    switch (code) {
    case 'v': return "void";
    case 'b': return "bool";
    case 'c': return "char";
    case 'a': return "signed char";
    case 'h': return "unsigned char";
    case 's': return "short";
    case 't': return "unsigned short";
    case 'i': return "int";
    case 'j': return "unsigned int";
    case 'l': return "long";
    case 'm': return "unsigned long";
    case 'x': return "long long";
    case 'y': return "unsigned long long";
    case 'f': return "float";
    case 'd': return "double";
    case 'e': return "long double";
    default: return nullptr;
    }
}

// Demangles the plain type names that most exceptions have, without allocating: a built-in
// type ("i"), a name ("4Test"), one in std ("St13runtime_error") or a nested name without
// templates or substitutions ("N5utils5ErrorE"), each also as a pointer, to const or not
// ("PKc"). False for anything else.
inline bool demangle_plain(const char* mangled, char* out, size_t size) {
    CrashText text(out, size - 1);
    const char* p = mangled;
    const bool pointer = *p == 'P';
    if (pointer) ++p;
    const bool constant = pointer && *p == 'K';
    if (constant) ++p;
    if (const char* builtin = builtin_type(*p); builtin != nullptr && p[1] == '\0') {
        text.put(builtin);
        ++p;
    } else {
        const bool nested = *p == 'N';
        if (nested) ++p;
        bool first = true;
        if (p[0] == 'S' && p[1] == 't') {
            text.put("std");
            p += 2;
            first = false;
        }
        while (*p != '\0' && (!nested || *p != 'E')) {
            if (*p < '0' || *p > '9') return false;
            size_t length = 0;
            while (*p >= '0' && *p <= '9') length = length * 10 + static_cast<size_t>(*p++ - '0');
            if (length == 0 || strnlen(p, length) < length) return false;
            if (!first) text.put("::");
            text.put(p, length);
            p += length;
            first = false;
            if (!nested) break;
        }
        if (first || (nested && *p++ != 'E')) return false;
    }
    if (*p != '\0') return false;
    if (constant) text.put(" const");
    if (pointer) text.put('*');
    if (text.size() >= size - 1) return false;
    out[text.size()] = '\0';
    return true;
}

// Where the terminate handler keeps the texts of the exception in flight. `demangled` is
// allocated at install (demangled_size bytes); the run-time's demangler may replace it.
struct ExceptionTexts {
    static constexpr size_t demangled_size = 4096;
    char* demangled = nullptr;
    char what[1024] = {};
};

// Sets `type` to the type of the exception in flight (demangled where possible, else as
// mangled) and, for a std::exception, `what` to its what(); nothing without one. Only for the
// terminate handler, where the exception in flight may be rethrown.
inline void describe_exception_in_flight(ExceptionTexts& texts, const char*& type_name,
                                         const char*& what_text) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return;
    const char* mangled = type->name();
    type_name = mangled;
    size_t length = ExceptionTexts::demangled_size;
    int status = -1;
    if (texts.demangled != nullptr &&
        demangle_plain(mangled, texts.demangled, ExceptionTexts::demangled_size)) {
        type_name = texts.demangled;
    } else if (texts.demangled != nullptr) {
        // A template or a substitution: the run-time's demangler, which allocates.
        char* demangled = abi::__cxa_demangle(mangled, texts.demangled, &length, &status);
        if (status == 0 && demangled != nullptr) {
            texts.demangled = demangled;
            type_name = demangled;
        }
    }
    try {
        throw;
    } catch (const std::exception& e) {
        const char* what = e.what();
        const size_t n = what != nullptr ? strnlen(what, sizeof texts.what - 1) : 0;
        std::memcpy(texts.what, what, n);
        texts.what[n] = '\0';
        what_text = texts.what;
    } catch (...) {
    }
}

}  // namespace utils::platform::detail
