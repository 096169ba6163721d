#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::bench {

// A child whose standard input and output are descriptors the caller passes
// (so that two children can share a pipe), with standard error in a file.
// Every wait is bounded; a child still running when the object is dropped is
// killed by its PID.
class PipedChild {
  public:
    // `in_fd` / `out_fd`: the child's standard input / output; -1 for
    // /dev/null. The caller keeps its own copies and closes them.
    static Result<PipedChild> start(const std::string& exe, const std::vector<std::string>& args,
                                    const testing::EnvChanges& env, int in_fd, int out_fd);

    PipedChild(PipedChild&&) noexcept;
    PipedChild& operator=(PipedChild&&) = delete;
    ~PipedChild();

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Exit status (128 + signal when killed), or nullopt if still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string err() const;

  private:
    PipedChild() = default;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::unique_ptr<testing::TempDir> dir_;
};

}  // namespace tolvane::bench
