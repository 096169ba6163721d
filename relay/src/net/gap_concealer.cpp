#include "net/gap_concealer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tolvane::net {

namespace {

constexpr float kSampleScale = 1.0f / 32768.0f;

float ramp(std::size_t pos, std::size_t length) {
    return static_cast<float>(pos + 1) / static_cast<float>(length + 1);
}

}  // namespace

GapConcealer::GapConcealer(std::shared_ptr<audio::AdaptiveLink> link, std::size_t max_frames)
    : link_(std::move(link)), max_frames_(max_frames) {}

std::size_t GapConcealer::conceal(audio::RingProducer& producer, std::size_t frames) {
    std::size_t pushed = 0;
    for (; pushed < frames; ++pushed) {
        const float g = pushed < kFadeFrames ? 1.0f - ramp(pushed, kFadeFrames) : 0.0f;
        if (!producer.push_frame(last_left_ * g, last_right_ * g))
            break;
    }
    last_left_ = last_right_ = 0.0f;
    fade_in_pos_ = 0;
    return pushed;
}

void GapConcealer::push(audio::RingProducer& producer, const StereoFrames& frames,
                        std::uint64_t lost_datagrams, RxStats& stats) {
    if (lost_datagrams > 0 && !frames.empty()) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(lost_datagrams * frames.size(), max_frames_));
        const std::size_t filled = conceal(producer, want);
        link_->concealed_gaps.fetch_add(1, std::memory_order_relaxed);
        link_->concealed_frames.fetch_add(filled, std::memory_order_relaxed);
    }
    // Before the push: a render that finds these frames in the ring (its
    // load of the ring's position acquires the push) sees this stamp too. One
    // that reads the stamp before the frames are in takes the wait as a
    // packet shorter for once, which its filter ignores.
    link_->last_push_frames.store(static_cast<std::uint32_t>(frames.size()),
                                  std::memory_order_relaxed);
    link_->last_push_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count(),
                              std::memory_order_relaxed);
    std::uint64_t skipped = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const StereoFrame f = frames[i];
        float left = static_cast<float>(f.left) * kSampleScale;
        float right = static_cast<float>(f.right) * kSampleScale;
        last_left_ = left;
        last_right_ = right;
        if (fade_in_pos_ < kFadeFrames) {
            const float g = ramp(fade_in_pos_++, kFadeFrames);
            left *= g;
            right *= g;
        }
        if (!producer.push_frame(left, right))
            ++skipped;
    }
    if (skipped > 0)
        stats.ring_full_samples.fetch_add(skipped, std::memory_order_relaxed);
}

}  // namespace tolvane::net
