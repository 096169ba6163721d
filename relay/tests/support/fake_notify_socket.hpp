#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {

// A service manager's notification socket: a unix datagram socket bound in a
// temporary directory. Give path() to the process under test as NOTIFY_SOCKET.
class FakeNotifySocket {
  public:
    FakeNotifySocket();

    const std::string& path() const { return path_; }

    // The next notification, or nullopt when none arrives within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

  private:
    TempDir dir_;
    std::string path_;
    UniqueFd fd_;
};

}  // namespace tolvane::testing
