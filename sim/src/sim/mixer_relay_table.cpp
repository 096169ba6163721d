/*
 * Keeps a small table of relays in a vector and searches it linearly by name, so a name has at
 * most one entry. Hearing from a relay adds it or refreshes its time and address, and entries
 * leave by an explicit goodbye or by going unheard for too long.
 */
#include "sim/mixer_relay_table.hpp"

#include <algorithm>

#include "sim/datagram_socket.hpp"

namespace tolvane::sim {

MixerRelayTable::Seen MixerRelayTable::seen(const std::string& name, const SocketAddress& address,
                                            TimePoint now) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.name == name; });
    if (it == entries_.end()) {
        entries_.push_back({name, address, now});
        return Seen::New;
    }
    // Refreshed before the address check, so a relay that moved counts as heard too.
    it->last_heard = now;
    if (same_address(it->address, address))
        return Seen::Known;
    it->address = address;
    return Seen::Moved;
}

bool MixerRelayTable::remove(const std::string& name, const SocketAddress& address) {
    // Both must match, so a late goodbye from a relay's old socket cannot remove the entry its new
    // socket has since updated.
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.name == name && same_address(e.address, address);
    });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

std::vector<MixerRelayTable::Entry> MixerRelayTable::expire(
    TimePoint now, std::chrono::steady_clock::duration timeout) {
    std::vector<Entry> gone;
    // With a 10 s timeout, an entry heard 9.9 s ago stays and one heard exactly 10 s ago goes. The
    // partition leaves the expired entries intact at the tail, to be moved out before the erase,
    // and keeps the survivors in order.
    auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return now - e.last_heard < timeout; });
    std::move(keep, entries_.end(), std::back_inserter(gone));
    entries_.erase(keep, entries_.end());
    return gone;
}

const MixerRelayTable::Entry* MixerRelayTable::find(const std::string& name) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.name == name; });
    // Points into the vector, so it holds only until an entry is added, removed or expired.
    return it == entries_.end() ? nullptr : &*it;
}

}  // namespace tolvane::sim
