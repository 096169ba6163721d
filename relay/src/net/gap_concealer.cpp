#include "net/gap_concealer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/chunked_push.hpp"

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
    const std::size_t pushed =
        push_chunked(producer, frames, [&](std::size_t first, std::span<float> out) {
            for (std::size_t i = 0; i < out.size() / 2; ++i) {
                const std::size_t pos = first + i;
                const float g = pos < kFadeFrames ? 1.0f - ramp(pos, kFadeFrames) : 0.0f;
                out[2 * i] = last_left_ * g;
                out[2 * i + 1] = last_right_ * g;
            }
        });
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
    const std::size_t fade_from = fade_in_pos_;
    const std::size_t pushed =
        push_chunked(producer, frames.size(), [&](std::size_t first, std::span<float> out) {
            for (std::size_t i = 0; i < out.size() / 2; ++i) {
                const StereoFrame f = frames[first + i];
                float g = 1.0f;
                if (const std::size_t pos = fade_from + first + i; pos < kFadeFrames)
                    g = ramp(pos, kFadeFrames);
                out[2 * i] = static_cast<float>(f.left) * kSampleScale * g;
                out[2 * i + 1] = static_cast<float>(f.right) * kSampleScale * g;
            }
        });
    // The fade goes on over the frames this datagram had, played or not.
    fade_in_pos_ = std::min(kFadeFrames, fade_from + frames.size());
    if (!frames.empty()) {
        const StereoFrame last = frames[frames.size() - 1];
        last_left_ = static_cast<float>(last.left) * kSampleScale;
        last_right_ = static_cast<float>(last.right) * kSampleScale;
    }
    if (pushed < frames.size())
        stats.ring_full_samples.fetch_add(frames.size() - pushed, std::memory_order_relaxed);
}

}  // namespace tolvane::net
