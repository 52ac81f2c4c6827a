/*
 * Turns the argument vector into a filled Options value, or ends early with an exception or the
 * usage text. One loop takes each option with its value, passes text chunks through an escape
 * decoder and most whole numbers through a checked conversion, and stores the results over the
 * defaults. A last step then fits the chunks and the ending to the chosen mode; it has to wait for
 * the end of the loop because options may come in any order. An exception on the way discards the
 * partly filled value, so the caller never receives it.
 */
#include "devsim_options.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace devsim {
namespace {

// The defaults quoted here are plain text, while those in force are the member initialisers of
// Options, so a change needs both places: 1073741824, for instance, is the 1ULL << 30 of
// flood_bytes.
const char kUsage[] =
    "Usage: devsim [options]\n"
    "  --address A        loopback address to listen on (default 127.0.0.1)\n"
    "  --port P           port (default 1555)\n"
    "  --mode M           what each connection gets after its request (default demo):\n"
    "                       demo    time-stamped plug-in log lines, more at higher verbosity\n"
    "                       text    the --text chunks, then --after\n"
    "                       zero    a chunk with a zero byte inside, then a plain chunk, then "
    "close\n"
    "                       flood   --bytes of text at full speed, then close\n"
    "                       silent  nothing; the connection stays open until the client closes\n"
    "                       refuse  the connection is closed at once, before the request\n"
    "                       reset   the --text chunks if any, then a reset (RST)\n"
    "  --text T           a chunk to send (repeatable; escapes \\n \\r \\t \\0 \\\\ \\xHH)\n"
    "  --text-file F      a chunk to send: the bytes of file F (repeatable, in order with --text)\n"
    "  --after E          end of text mode: close (half-close, then wait for the client's\n"
    "                     close; default), silent (wait for the client's close) or reset\n"
    "  --gap MS           pause between chunks, after the client has read the previous one\n"
    "  --bytes N          flood size in bytes (default 1073741824)\n"
    "  --interval MS      demo: time between log steps (default 400)\n"
    "  --no-request       serve at once, without waiting for a request (for clients that send\n"
    "                     none)\n"
    "  --connections N    exit once N connections have been served (default: no limit)\n"
    "  --time-limit S     exit after S seconds (default: no limit)\n"
    "  --report FILE      append one line per event (\"-\" for stdout):\n"
    "                       accept C PEER | request C HEX | malformed C REASON |\n"
    "                       delivered C BYTES | extra C BYTES | done C BYTES SECONDS |\n"
    "                       closed C\n";

// Copies the text from left to right; after a backslash the next character decides what is
// appended. A character with no special meaning stands for itself, which is also how a double
// backslash gives a single one. \0 takes no further digits, so \012 gives a zero byte followed by
// "12".
std::string decode_escapes(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the end has nothing to escape and is kept; the test also keeps the
        // ++i below inside the text.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
            // Here i is on the x and both digits must exist: for \x41, i is 1 and the size 4, so 3
            // < 4 holds, the byte is 65 and i ends on the last digit. The casts matter because
            // isxdigit is undefined for negative char values.
            if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                throw std::invalid_argument("bad \\x escape in --text");
            }
            break;
        default: out += c; break;
        }
    }
    return out;
}

long to_long(const std::string& text, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // strtol leaves end at the first character it did not use, so "12ms" is refused at the m.
    // Empty text needs its own test, since end then points at the terminating zero.
    if (text.empty() || *end != '\0' || value < 0) {
        throw std::invalid_argument(std::string("bad value for ") + what + ": " + text);
    }
    return value;
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (name == "--no-request") {
            o.no_request = true;
            continue;
        }
        // The next argument is taken as the value whatever it looks like, so "--report --port"
        // names the report "--port". An unknown option in last place is reported as lacking a
        // value, because names are matched further down.
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
        const std::string value = argv[++i];
        if (name == "--address") {
            o.address = value;
        } else if (name == "--port") {
            const long port = to_long(value, "--port");
            // Checked before the cast, which would otherwise wrap: 65537 would become port 1 in a
            // 16-bit type.
            if (port > 65535) throw std::invalid_argument("bad value for --port: " + value);
            o.port = static_cast<unsigned short>(port);
        } else if (name == "--mode") {
            static const std::pair<const char*, Mode> modes[] = {
                {"demo", Mode::demo},   {"text", Mode::text},     {"zero", Mode::zero},
                {"flood", Mode::flood}, {"silent", Mode::silent}, {"refuse", Mode::refuse},
                {"reset", Mode::reset}};
            bool found = false;
            for (const auto& m : modes) {
                if (value == m.first) {
                    o.mode = m.second;
                    found = true;
                }
            }
            if (!found) throw std::invalid_argument("unknown mode: " + value);
        } else if (name == "--text") {
            o.chunks.push_back(decode_escapes(value));
        } else if (name == "--text-file") {
            // Binary mode keeps line ends unchanged. Escapes are not decoded here, and an empty
            // file still adds an empty chunk.
            std::ifstream in(value, std::ios::binary);
            if (!in) throw std::invalid_argument("cannot read " + value);
            o.chunks.emplace_back(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>());
        } else if (name == "--after") {
            if (value == "close")
                o.after = After::close;
            else if (value == "silent")
                o.after = After::silent;
            else if (value == "reset")
                o.after = After::reset;
            else
                throw std::invalid_argument("unknown --after: " + value);
        } else if (name == "--gap") {
            o.gap_ms = to_long(value, "--gap");
        } else if (name == "--bytes") {
            char* end = nullptr;
            o.flood_bytes = std::strtoull(value.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps the result, so "-1" would otherwise ask for
            // the largest possible flood.
            if (value.empty() || value[0] == '-' || *end != '\0') {
                throw std::invalid_argument("bad value for --bytes: " + value);
            }
        } else if (name == "--interval") {
            o.interval_ms = to_long(value, "--interval");
        } else if (name == "--connections") {
            o.connections = to_long(value, "--connections");
        } else if (name == "--time-limit") {
            o.time_limit = std::stod(value);
        } else if (name == "--report") {
            o.report = value;
        } else {
            throw std::invalid_argument("unknown option: " + name);
        }
    }
    if (o.mode == Mode::zero) {
        // The length is explicit because construction from the bare literal would stop at its zero
        // byte: 12 characters, the zero and 11 more make 24. Chunks given on the command line are
        // replaced.
        o.chunks = {std::string("visible part\0hidden part", 24), "second chunk\n"};
        o.after = After::close;
    } else if (o.mode == Mode::reset) {
        // Overrides --after but leaves the chunks alone, so with none given the reset comes
        // without any text.
        o.after = After::reset;
    } else if (o.mode == Mode::silent) {
        o.chunks.clear();
        o.after = After::silent;
    } else if (o.mode == Mode::text && o.chunks.empty()) {
        // Only a missing chunk brings in this default; --text with an empty value counts as a
        // chunk and prevents it.
        o.chunks = {"hello from devsim\n"};
    }
    return o;
}

}  // namespace devsim
