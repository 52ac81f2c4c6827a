// A small program built on the library: it keeps its log in a directory of its own, listens to
// its own messages, reads its settings from a parameter text and a start time from the command
// line, and ends logging cleanly.
//
//   example DIR [TIME]   DIR receives the log and the crash files; TIME in any notation that
//                        parse_time reads (default "2014-03-05 07:08:09")
//
// Exit status 0 when the message reached both the listener and the log file.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <utils/log.hpp>
#include <utils/log_setup.hpp>
#include <utils/logger.hpp>
#include <utils/parameters.hpp>
#include <utils/time.hpp>

namespace {

// Keeps every message the logger hands over (a real program might show them in a window).
// The logger calls it from whichever thread logs.
class Recorder : public utils::LogListener {
public:
    void on_message(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(text);
    }

    bool saw(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& m : messages_) {
            if (m.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

const char* const settings_text =
    "# camera settings\n"
    "name front door\n"
    "fps 30\n"
    "gain 1.5\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s DIR [TIME]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string crash_dir = dir + "/crash";
    std::filesystem::create_directories(crash_dir);

    utils::init_logging(dir, crash_dir, "example.log", "example");
    // The program holds the listener; the logger only refers to it.
    const auto recorder = std::make_shared<Recorder>();
    utils::global_logger()->add_listener(recorder);

    bool ok = true;
    std::string line;
    try {
        std::string name = "camera";
        int32_t fps = 25;
        double gain = 1.0;
        utils::ParameterSet settings;
        settings.strings.emplace("name", name);
        settings.integers.emplace("fps", fps);
        settings.reals.emplace("gain", gain);
        settings.parse(settings_text);

        const uint64_t start = utils::parse_time(argc > 2 ? argv[2] : "2014-03-05 07:08:09", true);
        line = name + ": " + std::to_string(fps) + " frames a second from " +
               utils::format_time("%Y-%m-%d %H:%M:%S", start, true) + " UTC";
        utils::log_info("%s, gain %.1f\n", line.c_str(), gain);
        std::printf("settings:\n%s\n", settings.dump().c_str());
    } catch (const std::exception& e) {
        utils::log_warning("example: %s\n", e.what());
        ok = false;
    }
    utils::shutdown_logging();

    if (ok && !recorder->saw(line)) {
        std::fprintf(stderr, "example: the listener did not get the message\n");
        ok = false;
    }
    if (ok && read_file(dir + "/example.log").find(line) == std::string::npos) {
        std::fprintf(stderr, "example: the message is not in %s/example.log\n", dir.c_str());
        ok = false;
    }
    return ok ? 0 : 1;
}
