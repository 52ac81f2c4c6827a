#pragma once
// The device simulator's command line.

#include <string>
#include <vector>

namespace devsim {

// What a connection gets after its request (--mode); see the usage text.
enum class Mode { demo, text, zero, flood, silent, refuse, reset };
// How the text mode ends (--after).
enum class After { close, silent, reset };

// The settings of one run, one member per option.
struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 1555;
    Mode mode = Mode::demo;
    std::vector<std::string> chunks;  // --text and --text-file, decoded, in order
    After after = After::close;
    long gap_ms = 0;
    unsigned long long flood_bytes = 1ULL << 30;
    long interval_ms = 400;
    long connections = 0;
    double time_limit = 0;
    std::string report;
    bool no_request = false;
};

// Reads the command line. Prints the usage text and exits for --help; throws
// std::invalid_argument for an unknown option or a bad value.
Options parse_options(int argc, char** argv);

}  // namespace devsim
