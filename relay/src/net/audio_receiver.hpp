#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio/adaptive/adaptive_render.hpp"
#include "audio/output_stream.hpp"
#include "audio/sample_ring.hpp"
#include "core/event_fd.hpp"
#include "net/audio_decoders.hpp"
#include "net/rx_stats.hpp"

namespace tolvane::net {

// The largest UDP payload over IPv4: a receive worker reads every datagram
// whole, so every frame sent is played.
inline constexpr std::size_t kRxBufferSize = 65507;

// Plays whole stereo frames: each goes into the ring as two floats (the
// 16-bit sample times 2^-15) published together, so the render callback never
// finds half a frame; frames that find the ring full are skipped and counted
// in `ring_full_samples`. Returns nothing: a full ring is not an error.
void push_frames(audio::RingProducer& producer, const StereoFrames& frames, RxStats& stats);

// What the receive worker does with each datagram: the decoder picks the
// frames to play, they go into the ring, and an accepted datagram bumps
// `packets` and stamps `last_packet_ms` (wall-clock ms). Allocates nothing.
template <class Decoder>
class AudioReceiver {
  public:
    // `output`, when given, is resumed after every push, in case it rests.
    // `playout`, when given (adaptive mode, on the output thread), takes the
    // frames instead of the ring, with their sequence number.
    AudioReceiver(Decoder decoder, audio::RingProducer producer, RxStats& stats,
                  std::atomic<std::uint64_t>& last_packet_ms,
                  const audio::OutputStream* output = nullptr,
                  std::shared_ptr<audio::adaptive::AdaptiveRender> playout = nullptr);

    // Datagrams one drain() takes at most.
    static constexpr std::size_t kDrainBatch = 64;
    // Datagrams one system call takes at most: a drain that finds fewer
    // knows the socket is empty without asking again.
    static constexpr std::size_t kRecvBatch = 8;

    void on_datagram(std::span<const std::byte> datagram);

    const RxStats& stats() const { return stats_; }

    enum class Drained : std::uint8_t {
        Empty,  // the socket has nothing more
        More,   // the batch is full; more may wait
        End,    // a receive error that ends the source (see the decoder)
    };
    // Takes up to `max` waiting datagrams from `fd`, a socket, without
    // waiting, up to kRecvBatch per system call. A receive error is logged
    // (at most 10 a second), or with a playout (on the output thread, which
    // does not log) counted in RxStats for another thread to log. Allocates nothing: the buffers
    // came with the receiver.
    Drained drain(int fd, std::size_t max = kDrainBatch);

    // Body of the receive worker ("rx" or "mc-rx") on `fd`, a non-blocking
    // socket: sleeps in poll() until a datagram or `stop`, then takes every
    // waiting datagram, until `stop` or a receive error that ends it.
    void run(int fd, const StopSignal& stop);

  private:
    Decoder decoder_;
    audio::RingProducer producer_;
    RxStats& stats_;
    std::atomic<std::uint64_t>& last_packet_ms_;
    const audio::OutputStream* output_;
    std::shared_ptr<audio::adaptive::AdaptiveRender> playout_;
    std::unique_ptr<std::byte[]> buffer_;  // kRecvBatch datagrams of kRxBufferSize bytes
    std::array<iovec, kRecvBatch> iov_{};
    std::array<mmsghdr, kRecvBatch> messages_{};
};

extern template class AudioReceiver<UnicastAudioDecoder>;
extern template class AudioReceiver<MulticastAudioDecoder>;

}  // namespace tolvane::net
