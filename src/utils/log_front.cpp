// Placeholder until the log front end is complete: every entry writes to stderr.
#include "utils/log.hpp"

#include <cstdarg>
#include <cstdio>

#include "utils/logger.hpp"

namespace utils {

namespace {
Logger* g_logger = nullptr;

void vlog(const char* prefix, const char* format, va_list args) {
    std::fputs(prefix, stderr);
    std::vfprintf(stderr, format, args);
}
}  // namespace

#define UTILS_STUB_ENTRY(name, prefix)          \
    void name(const char* format, ...) {        \
        va_list args;                           \
        va_start(args, format);                 \
        vlog(prefix, format, args);             \
        va_end(args);                           \
    }
UTILS_STUB_ENTRY(log_plain, "")
UTILS_STUB_ENTRY(log_plain_quiet, "")
UTILS_STUB_ENTRY(log_info, "")
UTILS_STUB_ENTRY(log_info_quiet, "")
UTILS_STUB_ENTRY(log_warning, "WARNING: ")
UTILS_STUB_ENTRY(log_critical, "CRITICAL: ")
#undef UTILS_STUB_ENTRY

void log_hardware_error(const std::string& name, const char* format, ...) {
    std::fprintf(stderr, "WARNING: HARDWARE ERROR (%s): ", name.c_str());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void print_and_log(const std::string& text) { std::printf("%s", text.c_str()); }
void save_global_crash_log() {}
Logger* global_logger() { return g_logger; }
void set_global_logger(Logger* logger) { g_logger = logger; }
void set_log_header(const std::string&) {}
void write_console(ConsoleStyle, const char* text, std::optional<size_t>) { std::fputs(text, stderr); }
int check_repeat(const char*, uint64_t) { return -1; }

}  // namespace utils
