/*
 * Keeps at most one entry per address in a vector that is searched linearly. Packets that refresh
 * or remove an entry must also carry its session, so one left over from an earlier session cannot
 * touch its successor. Removed entries are handed back by value, so the caller can use them after
 * the lock is released.
 */
#include "sim/relay_registry.hpp"

#include <algorithm>

#include "sim/datagram_socket.hpp"

namespace tolvane::sim {

// Takes no lock itself: the caller must hold mutex_, which is not recursive, and the iterator is
// good only until relays_ changes.
std::vector<RegisteredRelay>::iterator RelayRegistry::find(const SocketAddress& address) {
    return std::find_if(relays_.begin(), relays_.end(),
                        [&](const RegisteredRelay& r) { return same_address(r.address, address); });
}

void RelayRegistry::add(std::string name, const SocketAddress& address, std::uint32_t session,
                        TimePoint now) {
    std::lock_guard lock(mutex_);
    RegisteredRelay relay{std::move(name), address, session, 0, now, false};
    if (auto it = find(address); it != relays_.end())
        *it = std::move(relay);
    else
        relays_.push_back(std::move(relay));
}

RelayRegistry::Heard RelayRegistry::heard(const SocketAddress& address, std::uint32_t session,
                                          TimePoint now) {
    std::lock_guard lock(mutex_);
    auto it = find(address);
    if (it == relays_.end())
        return Heard::UnknownAddress;
    // last_heard stays as it was, so messages of an old session do not keep the entry from
    // expiring.
    if (it->session != session)
        return Heard::OtherSession;
    it->last_heard = now;
    return Heard::Known;
}

std::optional<RegisteredRelay> RelayRegistry::remove(const SocketAddress& address,
                                                     std::uint32_t session) {
    std::lock_guard lock(mutex_);
    auto it = find(address);
    if (it == relays_.end() || it->session != session)
        return std::nullopt;
    RegisteredRelay gone = std::move(*it);
    relays_.erase(it);
    return gone;
}

std::vector<RegisteredRelay> RelayRegistry::expire(TimePoint now,
                                                   std::chrono::steady_clock::duration timeout) {
    std::lock_guard lock(mutex_);
    std::vector<RegisteredRelay> gone;
    // Moves the expired entries to the back, both groups keeping their order. With a 5 s timeout,
    // 4.9 s of silence stays and exactly 5 s goes.
    auto keep = std::stable_partition(
        relays_.begin(), relays_.end(),
        [&](const RegisteredRelay& r) { return now - r.last_heard < timeout; });
    std::move(keep, relays_.end(), std::back_inserter(gone));
    relays_.erase(keep, relays_.end());
    return gone;
}

std::optional<std::string> RelayRegistry::name_at(const SocketAddress& address) const {
    std::lock_guard lock(mutex_);
    // find() is not const, so the search is repeated here.
    auto it = std::find_if(relays_.begin(), relays_.end(), [&](const RegisteredRelay& r) {
        return same_address(r.address, address);
    });
    if (it == relays_.end())
        return std::nullopt;
    return it->name;
}

bool RelayRegistry::empty() const {
    std::lock_guard lock(mutex_);
    return relays_.empty();
}

std::size_t RelayRegistry::size() const {
    std::lock_guard lock(mutex_);
    return relays_.size();
}

}  // namespace tolvane::sim
