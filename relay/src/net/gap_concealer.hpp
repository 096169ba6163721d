#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/adaptive_link.hpp"
#include "audio/sample_ring.hpp"
#include "net/audio_packet.hpp"
#include "net/rx_stats.hpp"

namespace tolvane::net {

// Adaptive mode's pushes into the ring: lost datagrams are filled in where
// they were, so the queue stays as long as the sender meant it to be and
// does not run dry a little later. The fill is silence reached by a short
// ramp from the last frame played, and the datagram after it fades in, so
// neither edge is a step. Every push is stamped in the AdaptiveLink, which
// also counts the gaps filled.
//
// Runs on the receive worker alone; allocates nothing after construction.
class GapConcealer {
  public:
    // About 2 ms at 48 kHz.
    static constexpr std::size_t kFadeFrames = 96;

    // `max_frames`: the longest fill (a longer gap is filled only that far;
    // the render then fills its queue again on its own).
    GapConcealer(std::shared_ptr<audio::AdaptiveLink> link, std::size_t max_frames);

    // Pushes `frames` after filling `lost_datagrams` missing datagrams of the
    // same length before them (0: none); frames that find the ring full are
    // skipped and counted in `ring_full_samples`, as without concealment.
    void push(audio::RingProducer& producer, const StereoFrames& frames,
              std::uint64_t lost_datagrams, RxStats& stats);

  private:
    std::size_t conceal(audio::RingProducer& producer, std::size_t frames);

    std::shared_ptr<audio::AdaptiveLink> link_;
    std::size_t max_frames_;
    float last_left_ = 0.0f;
    float last_right_ = 0.0f;
    std::size_t fade_in_pos_ = kFadeFrames;  // kFadeFrames: no fade-in under way
};

}  // namespace tolvane::net
