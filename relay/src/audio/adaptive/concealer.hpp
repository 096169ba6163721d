#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane::audio::adaptive {

// What plays where the stream has no audio (a datagram lost or not yet
// come) or where the render inserts time: the last audio repeated from its
// own history, a whole number of pitch periods at a time so that each repeat
// joins the one before without a step, held at full level for kHoldMs and
// then faded to silence over kFadeMs. Noise, which has no period, repeats
// its last kMaxUnitMs.
//
// Every frame played goes through record(), real or concealed, so the next
// concealment continues from what was heard. One thread; allocates only
// when built.
class Concealer {
  public:
    static constexpr double kHoldMs = 20.0;
    static constexpr double kFadeMs = 40.0;
    static constexpr double kMinUnitMs = 5.0;
    static constexpr double kMaxUnitMs = 20.0;
    static constexpr double kMinPitchMs = 2.5;  // 400 Hz
    // Below this correlation the history counts as noise.
    static constexpr double kPeriodic = 0.5;

    explicit Concealer(double rate);

    void record(float left, float right);

    // Starts a concealment from what was recorded last (a no-op while one
    // is under way).
    void start();
    bool active() const { return active_; }
    // Ends it: the caller has cross-faded into real audio.
    void stop() { active_ = false; }
    // The next concealed frame (silence when none is under way).
    void next(float& left, float& right);
    // Frames played by the concealment under way.
    std::uint64_t played() const { return pos_; }
    // The concealment under way has faded out.
    bool silent() const { return active_ && pos_ >= hold_ + fade_; }

    // The repeat unit the recorded audio allows: whole pitch periods (at
    // least kMinUnitMs), or kMaxUnitMs of noise, or 0 before enough audio.
    std::size_t unit();

  private:
    std::size_t analyse();

    std::size_t history_mask_;
    std::unique_ptr<float[]> history_;   // stereo, a ring
    std::unique_ptr<float[]> mono_;      // the analysed stretch
    std::unique_ptr<float[]> scratch_;   // for find_pitch
    std::unique_ptr<float[]> unit_buf_;  // stereo: the unit being repeated
    std::size_t analysed_;               // frames analysed: three longest periods
    std::size_t min_unit_;
    std::size_t max_unit_;
    std::size_t min_pitch_;
    std::uint64_t hold_;
    std::uint64_t fade_;
    std::uint64_t recorded_ = 0;
    bool active_ = false;
    std::size_t unit_ = 0;
    std::uint64_t pos_ = 0;
    float seam_[2] = {0.0f, 0.0f};  // per channel: the unit's step at its own join
};

}  // namespace tolvane::audio::adaptive
