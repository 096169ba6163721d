#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/socket.hpp"

namespace tolvane::sim {

// The relays the mixer knows, by name, with the control address they last
// wrote from (a relay opens a new control socket for every session, so the
// address of a name changes). Used by the mixer's main thread only.
class MixerRelayTable {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Entry {
        std::string name;
        SocketAddress address;
        TimePoint last_heard;
    };

    enum class Seen { New, Known, Moved };
    // A message from `name` at `address`: adds or refreshes the entry and says
    // whether the name was new, known at that address, or known elsewhere.
    Seen seen(const std::string& name, const SocketAddress& address, TimePoint now);
    // Removes `name` when it is known at `address`.
    bool remove(const std::string& name, const SocketAddress& address);
    std::vector<Entry> expire(TimePoint now, std::chrono::steady_clock::duration timeout);
    const Entry* find(const std::string& name) const;
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
};

}  // namespace tolvane::sim
