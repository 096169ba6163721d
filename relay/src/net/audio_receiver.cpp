/*
 * Carries datagrams from a socket to playback. run() sleeps until the socket is readable, drain()
 * reads in batches, and on_datagram() lets the decoder choose the frames, then hands them to the
 * playout if there is one, otherwise to the ring. Frames are views into the receive buffer, so
 * they must be used up before the next recvmmsg overwrites it. The stats and the packet stamp are
 * held by reference and must outlive the receiver.
 */
#include "net/audio_receiver.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/log_limiter.hpp"
#include "core/wait.hpp"

namespace tolvane::net {

namespace {
// A power of two, so scaling is exact: -32768 becomes -1.0 and 32767 stays just below 1.0.
constexpr float kSampleScale = 1.0f / 32768.0f;
}  // namespace

void push_frames(audio::RingProducer& producer, const StereoFrames& frames, RxStats& stats) {
    std::uint64_t skipped = 0;
    // Goes on after a refused push, since the consumer may free room meanwhile and later frames
    // still get in.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const StereoFrame f = frames[i];
        // Only this thread fills the ring: a refused push means it is full.
        if (!producer.push_frame(static_cast<float>(f.left) * kSampleScale,
                                 static_cast<float>(f.right) * kSampleScale))
            ++skipped;
    }
    if (skipped > 0)
        stats.ring_full_samples.fetch_add(skipped, std::memory_order_relaxed);
}

template <class Decoder>
AudioReceiver<Decoder>::AudioReceiver(Decoder decoder, audio::RingProducer producer, RxStats& stats,
                                      std::atomic<std::uint64_t>& last_packet_ms,
                                      const audio::OutputStream* output,
                                      std::shared_ptr<audio::adaptive::AdaptiveRender> playout)
    : decoder_(std::move(decoder)),
      producer_(std::move(producer)),
      stats_(stats),
      last_packet_ms_(last_packet_ms),
      output_(output),
      playout_(std::move(playout)),
      buffer_(std::make_unique<std::byte[]>(kRecvBatch * kRxBufferSize)) {
    // Set before the first datagram is decoded, so not even that one logs from the output thread.
    if (playout_)
        decoder_.defer_logs();
}

template <class Decoder>
void AudioReceiver<Decoder>::on_datagram(std::span<const std::byte> datagram) {
    // What the decoder turns away leaves `packets` and the stamp untouched. An accepted datagram
    // without a whole frame still updates both.
    const auto frames = decoder_.accept(datagram, stats_);
    if (!frames)
        return;
    if (playout_)
        playout_->take(*frames, decoder_.sequence(),
                       std::chrono::steady_clock::now().time_since_epoch().count());
    else
        push_frames(producer_, *frames, stats_);
    if (output_)
        output_->resume();
    stats_.packets.fetch_add(1, std::memory_order_relaxed);
    last_packet_ms_.store(wall_ms(), std::memory_order_relaxed);
}

template <class Decoder>
typename AudioReceiver<Decoder>::Drained AudioReceiver<Decoder>::drain(int fd, std::size_t max) {
    // `taken` grows only by datagrams received, so an interrupted call uses up none of `max`. With
    // the defaults, eight full calls of 8 reach 64 and return More.
    for (std::size_t taken = 0; taken < max;) {
        const auto want = static_cast<unsigned>(std::min(kRecvBatch, max - taken));
        // Pointed anew each time: a moved receiver's headers would point
        // into the old one.
        for (unsigned i = 0; i < want; ++i) {
            iov_[i] = iovec{buffer_.get() + i * kRxBufferSize, kRxBufferSize};
            // Also clears what the kernel wrote into the header on the previous call.
            messages_[i].msg_hdr = msghdr{};
            messages_[i].msg_hdr.msg_iov = &iov_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        // The empty socket that ends each drain is no error value: nothing
        // here allocates.
        const int n = ::recvmmsg(fd, messages_.data(), want, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            for (int i = 0; i < n; ++i)
                on_datagram(std::span<const std::byte>(buffer_.get() + i * kRxBufferSize,
                                                       messages_[i].msg_len));
            taken += static_cast<std::size_t>(n);
            // Fewer than asked for: the socket is empty, or holds an error
            // that the next drain reports (poll wakes for it at once).
            if (static_cast<unsigned>(n) < want)
                return Drained::Empty;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return Drained::Empty;
        // ICMP errors a peer provokes come back as receive errors.
        if (playout_) {
            stats_.last_recv_errno.store(errno, std::memory_order_relaxed);
            stats_.recv_errors.fetch_add(1, std::memory_order_relaxed);
        } else {
            // One limiter per decoder type, shared by all receivers of that type.
            static log::RateLimiter recv_error{log::Level::Warn, log::kNet,
                                               Decoder::kRecvErrorLine};
            recv_error.log("{}: {}", Decoder::kRecvErrorLine, Error::from_errno(errno).message());
        }
        // Empty sends run() back to sleep, so the worker outlives the error; End makes it return.
        return Decoder::kEndOnRecvError ? Drained::End : Drained::Empty;
    }
    return Drained::More;
}

template <class Decoder>
void AudioReceiver<Decoder>::run(int fd, const StopSignal& stop) {
    while (true) {
        // The largest time point means no deadline. A failed wait ends the worker just as a stop
        // does.
        const auto woke = wait_readable(fd, stop, Clock::time_point::max());
        if (!woke || *woke == Wake::Stop)
            return;
        // One wake-up serves every datagram that came meanwhile.
        Drained d = Drained::More;
        // The stop is looked at between drains, so a sender that keeps the socket full delays it
        // by 64 datagrams at most.
        while (d == Drained::More && !stop.raised())
            d = drain(fd);
        if (d == Drained::End)
            return;
    }
}

// The member definitions are visible only here, so another decoder type needs its own
// instantiation or it will not link.
template class AudioReceiver<UnicastAudioDecoder>;
template class AudioReceiver<MulticastAudioDecoder>;

}  // namespace tolvane::net
