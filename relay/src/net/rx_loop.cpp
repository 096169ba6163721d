/*
 * Receives a session's datagrams and sorts them by their first byte, passing audio to an AudioSink
 * and only logging the rest. The sink parses the packet, checks its sequence number, scales the
 * samples and pushes them into the ring. Sink and buffer are created once and live as long as the
 * loop, so the sequence history spans the whole session. The loop and the sink run on one thread;
 * other threads see the results through the ring, the counters and the time stamp.
 */
#include "net/rx_loop.hpp"

#include <memory>
#include <span>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/socket.hpp"
#include "net/datagrams.hpp"
#include "net/sequence_window.hpp"

namespace tolvane::net {

namespace {

// Maps 16-bit samples to [-1, 1): -32768 becomes -1.0, 16384 becomes 0.5 and 32767 stays just
// below 1.0.
constexpr float kSampleScale = 1.0f / 32768.0f;

class AudioSink {
  public:
    AudioSink(std::uint32_t session, audio::RingProducer producer, RxStats& stats,
              std::atomic<std::uint64_t>& last_packet_ms)
        : session_(session),
          producer_(std::move(producer)),
          stats_(stats),
          last_packet_ms_(last_packet_ms) {}

    void handle(std::span<const std::byte> datagram) {
        auto packet = parse_audio(datagram, session_);
        // The parse result is tested first, since a failed one has no sequence number. If the last
        // number recorded was 100, then 100 and 99 are dropped and 101 is played. A drop leaves
        // the window and the time stamp untouched.
        if (!packet || !window_.accepts(packet->sequence)) {
            stats_.drops.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        std::uint64_t skipped = 0;
        const StereoFrames& frames = packet->frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Only this thread fills the ring, so two free slots cannot vanish
            // before the push. The frame is published whole: a consumer that
            // saw the left sample alone would shift every later frame by one
            // sample and swap the channels for good.
            if (producer_.free_slots() < 2) {
                // Counts frames, not samples. The loop goes on because the consumer may free slots
                // meanwhile, letting later frames of this datagram in.
                ++skipped;
                continue;
            }
            const StereoFrame f = frames[i];
            (void)producer_.push_frame(static_cast<float>(f.left) * kSampleScale,
                                       static_cast<float>(f.right) * kSampleScale);
        }
        if (skipped > 0)
            stats_.ring_full_samples.fetch_add(skipped, std::memory_order_relaxed);
        // Relaxed order is enough, as these values publish no other data; the ring does its own
        // hand-over.
        stats_.packets.fetch_add(1, std::memory_order_relaxed);
        last_packet_ms_.store(wall_ms(), std::memory_order_relaxed);
        // Recorded even if the full ring took no frame, so a repeat of this datagram still counts
        // as a duplicate.
        window_.record(packet->sequence);
    }

  private:
    std::uint32_t session_;
    audio::RingProducer producer_;
    RxStats& stats_;
    std::atomic<std::uint64_t>& last_packet_ms_;
    SequenceWindow window_;
};

}  // namespace

void rx_loop(UniqueFd fd, std::uint32_t session, audio::RingProducer producer, RxStats& stats,
             const std::atomic<bool>& running, std::atomic<std::uint64_t>& last_packet_ms) {
    // Without a time-out a silent socket could block the receive for good and `running` would not
    // be looked at again, so a failure here ends the worker.
    if (auto set = set_recv_timeout(fd.get(), kRxPollInterval); !set) {
        log::warn(log::kMain, "rx loop exited: {}", set.error().message());
        return;
    }
    auto buffer = std::make_unique<std::byte[]>(kRxBufferSize);
    const std::span<std::byte> buf(buffer.get(), kRxBufferSize);
    AudioSink sink(session, std::move(producer), stats, last_packet_ms);

    while (running.load()) {
        auto received = recv_datagram(fd.get(), buf);
        if (!received) {
            // A time-out is just the regular chance to look at `running`, so it is not logged.
            if (!is_timeout(received.error()))
                log::warn(log::kNet, "recv: {}", received.error().message());
            continue;
        }
        // An empty datagram has no tag byte to switch on.
        if (*received == 0)
            continue;
        const auto datagram = buf.first(*received);
        switch (datagram[0]) {
            case tag::kAudio:
                sink.handle(datagram);
                break;
            case tag::kPong:
                log::debug(log::kNet, "PONG");
                break;
            default:
                log::debug(log::kNet, "unknown tag 0x{:02x}", static_cast<unsigned>(datagram[0]));
                break;
        }
    }
}

}  // namespace tolvane::net
