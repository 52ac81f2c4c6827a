#pragma once

// Pieces shared by the test programs, the tool's included: a scoped temporary directory, file
// helpers, polling, the error text of a call, a scoped TZ setting, and the skip of a test on
// Windows.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

// Skips the running test on Windows, giving `reason`; elsewhere it does nothing. For tests
// that compile there but need what Windows lacks; code that cannot compile on Windows stays
// behind #ifndef _WIN32. In a fixture's SetUp it skips every test of the fixture.
#ifdef _WIN32
#define UTILS_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
#else
#define UTILS_SKIP_ON_WINDOWS(reason) static_cast<void>(reason)
#endif

namespace utils::testing {

// A fresh directory named `prefix` and a random suffix under `base` (the system's temporary
// directory by default), removed with everything in it at the end of the scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "utils-test",
                     const std::string& base = boost::filesystem::temp_directory_path().string()) {
        path_ = (boost::filesystem::path(base) /
                 boost::filesystem::unique_path(prefix + "-%%%%-%%%%-%%%%"))
                    .string();
        boost::filesystem::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole content of a file; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls `done` every few milliseconds until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Replaces the content of a file with `text`.
inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// write_text that first creates the missing parent directories.
inline void write_text_making_dirs(const std::string& path, const std::string& text) {
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    write_text(path, text);
}

inline bool exists(const std::string& path) { return boost::filesystem::exists(path); }

// True when both paths exist and lie on one file system.
inline bool same_device(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The sorted names of the entries of `dir`; none when it cannot be listed.
inline std::vector<std::string> file_names(const std::string& dir) {
    std::vector<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// what() of the std::runtime_error that `f` raises, or "(no error)".
template <class Function>
std::string error_of(Function&& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Why a case that names a zone of the zone database is skipped on Windows.
inline constexpr const char* zone_database_reason =
    "TZ names of the zone database: the Windows C run-time reads TZ as \"XXX[+-]h[YYY]\" only";

// Sets TZ for this test process only and restores it at the end of the scope.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        if (old != nullptr) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace utils::testing
