#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tolvane::testing {

// The relay binary under test.
inline std::string relay_binary() {
    return TOLVANE_RELAY_BIN;
}

// The simulator: a broadcaster server, mixer or raw sender to test against.
std::string sim_binary();

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process whose standard output and error go to files. Every wait is
// bounded; a child still running when the object is dropped is killed by PID.
class Process {
  public:
    // Starts `exe` with `args` (argv[0] is `exe`), standard input on /dev/null.
    static Process start(const std::string& exe, const std::vector<std::string>& args,
                         const EnvChanges& env = {});
    // Runs to completion (bounded by `timeout`, then killed).
    static Process run(const std::string& exe, const std::vector<std::string>& args,
                       const EnvChanges& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

    Process(Process&&) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Exit status (128 + signal when killed), or nullopt if still running after
    // `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::optional<int> status() const { return status_; }

    std::string out() const;
    std::string err() const;
    // Polls standard error (every 5 ms) until it contains `needle` `count`
    // times; false after `timeout`.
    bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout,
                      std::size_t count = 1) const;
    bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout,
                      std::size_t count = 1) const;

  private:
    Process() = default;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::unique_ptr<TempDir> dir_;
};

std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

// The null-terminated pointer array execve() takes, pointing into `strings`
// (which must outlive it).
std::vector<char*> exec_array(std::vector<std::string>& strings);

}  // namespace tolvane::testing
