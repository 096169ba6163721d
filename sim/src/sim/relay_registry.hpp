#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/socket.hpp"

namespace tolvane::sim {

// One relay registered with the broadcaster: where it listens, its session
// and the next sequence number of its stream.
struct RegisteredRelay {
    std::string name;
    SocketAddress address;
    std::uint32_t session = 0;
    std::uint32_t next_seq = 0;
    std::chrono::steady_clock::time_point last_heard;
    bool send_failed = false;  // a failed send was logged; logged again only after a success
};

// The broadcaster's relays, keyed by address. Shared by the receive loop
// (registration, heartbeats, byes, expiry) and the stream thread (sending);
// every call takes the one lock for its own duration.
class RelayRegistry {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Heard { Known, UnknownAddress, OtherSession };

    // Registers a relay; a relay registering again from the same address
    // starts over with the new session and sequence number 0.
    void add(std::string name, const SocketAddress& address, std::uint32_t session, TimePoint now);
    // A HEARTBEAT: refreshes the relay when address and session match.
    Heard heard(const SocketAddress& address, std::uint32_t session, TimePoint now);
    // A BYE: removes and returns the relay when address and session match.
    std::optional<RegisteredRelay> remove(const SocketAddress& address, std::uint32_t session);
    // Removes and returns the relays not heard from for `timeout` or more.
    std::vector<RegisteredRelay> expire(TimePoint now, std::chrono::steady_clock::duration timeout);
    // The name registered at `address`, if any.
    std::optional<std::string> name_at(const SocketAddress& address) const;

    bool empty() const;
    std::size_t size() const;

    // Calls fn(RegisteredRelay&) for each relay under the lock, so that the
    // stream thread can number and send its packets.
    template <class Fn>
    void for_each(Fn fn) {
        std::lock_guard lock(mutex_);
        for (auto& r : relays_)
            fn(r);
    }

  private:
    std::vector<RegisteredRelay>::iterator find(const SocketAddress& address);

    mutable std::mutex mutex_;
    std::vector<RegisteredRelay> relays_;
};

}  // namespace tolvane::sim
