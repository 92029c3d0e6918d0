#pragma once
// Small helpers shared by the tests: temporary folders, child processes, free ports.
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Defined in the sanitizer builds: gcc and clang announce them differently.
#if defined(__SANITIZE_ADDRESS__)
#define VELTRIN_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VELTRIN_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(VELTRIN_TEST_ASAN)
#define VELTRIN_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(VELTRIN_TEST_TSAN)
#define VELTRIN_TEST_TSAN 1
#endif
#endif

namespace veltrin::test {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exit_code = -1;  // -1: killed by a signal or could not run
    std::string out;
    std::string err;
};

// Runs a program with extra environment variables and waits for it (at most timeout_s seconds,
// then it is killed).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {}, int timeout_s = 60,
                          const std::string& stdin_text = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Sets an environment variable of this process; a null value removes it.
void set_env(const char* name, const char* value);

// The calendar time of t in UTC.
std::tm utc_time(std::time_t t);

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace veltrin::test
