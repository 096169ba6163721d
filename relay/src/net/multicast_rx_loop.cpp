/*
 * Drains a non-blocking socket into a MulticastAudioReceiver until told to stop or a receive
 * fails.
 */
#include "net/multicast_rx_loop.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <thread>

#include "core/log.hpp"
#include "core/socket.hpp"
#include "net/multicast_audio_receiver.hpp"

namespace tolvane::net {

void multicast_rx_loop(const control::ControlState& control, audio::RingProducer producer,
                       RxStats& stats, const std::atomic<bool>& running,
                       std::atomic<std::uint64_t>& last_packet_ms, UniqueFd fd) {
    // Refers to the `producer` parameter instead of owning one, and carries the last sequence
    // number from one datagram to the next.
    MulticastAudioReceiver receiver(control, producer, stats, last_packet_ms);
    std::array<std::byte, 2048> buf{};
    while (running.load()) {
        auto n = recv_datagram(fd.get(), buf, MSG_DONTWAIT);
        if (!n) {
            if (is_timeout(n.error())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            log::warn(log::kNet, "multicast rx: recv error: {}", n.error().joined());
            return;
        }
        // The span views `buf`, which the next receive overwrites. An empty datagram fails the
        // receiver's header-length check.
        receiver.on_datagram(std::span(buf).first(*n));
    }
}

}  // namespace tolvane::net
