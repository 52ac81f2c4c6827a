#pragma once
// The cases of the tool's end-to-end tests (logfetch_test.cpp, devsim_test.cpp), the same on
// every platform. Texts that the programs print are written here with "\n"; the tests turn it
// into the line end of the platform's standard output (ToolProcess::line_end()).

#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

// Skips the running test, with `reason`, when `reason` is not empty: the platform cannot do
// what the test needs (ToolProcess::missing(), missing_preload()). Every case that a platform
// leaves out is skipped here.
#define TOOL_TEST_SKIP_IF_MISSING(reason)                      \
    do {                                                       \
        const std::string why_missing = (reason);              \
        if (!why_missing.empty()) GTEST_SKIP() << why_missing; \
    } while (0)

namespace tool_test {

// The banners that end an attempt.
inline const std::string kStopped = "========== communication stopped ==========\n";
inline const std::string kNoService =
    "========== Korvana Cloud service doesn't work on device ==========\n";
inline const std::string kNoHost = "========== can't resolve host ==========\n";

// A name under .invalid whose first label is longer than the 63 bytes a name may have: the
// resolver rejects it without asking any name server, so nothing leaves the machine.
inline const std::string kUnresolvableHost = std::string(64, 'x') + ".invalid";

// Test names come from the cases' `name`.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// --- logfetch: the command line -------------------------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // "ADDR" stands for the test's address
};

inline void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<UsageCase> kUsageCases = {
    {"NoArguments", {}},
    {"OneArgument", {"ADDR"}},
    {"ThreeArguments", {"ADDR", "2", "3"}},
};

// --- logfetch: the request block ------------------------------------------------------------

struct RequestCase {
    const char* name;
    std::string verbosity;
    std::string text;  // what the block holds before its zero fill
};

inline void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<RequestCase> kRequestCases = {
    {"Two", "2", "KorvanaCloudPluginLog3"},
    {"LettersCountAsZero", "abc", "KorvanaCloudPluginLog1"},
    {"MinusOne", "-1", "KorvanaCloudPluginLog0"},
    {"BlankSevenX", " 7x", "KorvanaCloudPluginLog8"},
    {"NegativeKeepsItsSign", "-5", "KorvanaCloudPluginLog-4"},
    {"LargestIntDoesNotWrap", "2147483647", "KorvanaCloudPluginLog2147483648"},
    {"SmallestInt", "-2147483648", "KorvanaCloudPluginLog-2147483647"},
};

// --- logfetch: the device's text ------------------------------------------------------------

struct StreamCase {
    const char* name;
    std::vector<std::string> devsim_args;
    std::string expected;  // printed before the banner
};

inline void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

inline std::string every_byte_but_zero() {
    std::string bytes;
    for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// `bytes` in devsim's --text escapes.
inline std::string escaped(const std::string& bytes) {
    std::string out;
    char buf[8];
    for (const unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "\\x%02x", b);
        out += buf;
    }
    return out;
}

// As much text as one read takes in.
inline std::string full_buffer() {
    std::string text;
    for (int i = 0; text.size() < 4096; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

inline const std::vector<StreamCase> kStreamCases = {
    {"LineOfText", {"--mode", "text", "--text", "first line\\n"}, "first line\n"},
    {"BannerFollowsTextWithoutLineEnd", {"--mode", "text", "--text", "no line end"}, "no line end"},
    {"FullReadBufferChunk", {"--mode", "text", "--text", full_buffer()}, full_buffer()},
    {"ChunkCutAtInnerZeroByte", {"--mode", "zero"}, "visible partsecond chunk\n"},
    // Text mode adds carriage returns before line ends and changes no other byte.
    {"BinaryNoise",
     {"--mode", "text", "--text", escaped(every_byte_but_zero())},
     every_byte_but_zero()},
    {"ChunkOfZeroBytesPrintsNothing",
     {"--mode", "text", "--text", "\\0\\0\\0", "--text", "after\\n"},
     "after\n"},
    {"OneByteChunks",
     {"--mode", "text", "--text", "a", "--text", "b", "--text", "c", "--text", "\\n"},
     "abc\n"},
    {"TextThenReset", {"--mode", "reset", "--text", "before reset\\n"}, "before reset\n"},
    {"ClosedAtOnce", {"--mode", "refuse"}, ""},
};

// --- logfetch: attempts that fail -----------------------------------------------------------

struct FailureCase {
    const char* name;
    std::string host;  // "ADDR": the test's address, where nothing listens
    std::string banner;
};

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<FailureCase> kFailureCases = {
    {"UnresolvableHost", kUnresolvableHost, kNoHost},
    {"RefusedConnection", "ADDR", kNoService},
};

// --- logfetch: hosts that are not names -----------------------------------------------------

struct BadHostCase {
    const char* name;
    std::string host;
    bool banners_only;  // an empty host means this machine, where anything may listen
};

inline void PrintTo(const BadHostCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<BadHostCase> kBadHostCases = {
    {"Empty", "", false},
    {"ThreeHundredCharacters", std::string(300, 'h'), true},
    {"Spaces", "not a host name", true},
    {"BytesThatAreNotText", "\xff\xfe\x80\x01", true},
};

// --- logfetch: ending by a signal -----------------------------------------------------------

struct SignalCase {
    const char* name;
    Signal signal;
};

inline void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<SignalCase> kSignalCases = {
    {"Interrupt", Signal::interrupt},
    {"Terminate", Signal::terminate},
    {"Hangup", Signal::hang_up},
};

// --- devsim: the requests it takes ----------------------------------------------------------

// `text` in a 256-byte request block.
inline std::string block(const std::string& text) {
    std::string b = text;
    b.resize(256, '\0');
    return b;
}

struct DevsimRequestCase {
    const char* name;
    std::string request;
    bool end_sending;    // the client half-closes after the request
    std::string reason;  // in the device's error line; empty for a well-formed request
};

inline void PrintTo(const DevsimRequestCase& c, std::ostream* os) { *os << c.name; }

inline const std::vector<DevsimRequestCase> kDevsimRequestCases = {
    {"WellFormed", block("KorvanaCloudPluginLog3"), false, ""},
    {"WellFormedNegative", block("KorvanaCloudPluginLog-4"), false, ""},
    {"WrongFixedText", block("KorvanaCloudPluginLug3"), false, "fixed text missing"},
    {"NoNumber", block("KorvanaCloudPluginLog"), false, "no number"},
    {"LeadingZero", block("KorvanaCloudPluginLog03"), false, "leading zero"},
    {"ByteInZeroFill", block("KorvanaCloudPluginLog3").replace(200, 1, "x"), false, "byte 200"},
    {"ShortRequest", "KorvanaCloudPluginLog3", true, "short request"},
};

}  // namespace tool_test
