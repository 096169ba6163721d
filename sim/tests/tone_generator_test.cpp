/*
 * Renders interleaved stereo buffers and measures them: pitch by counting sign changes, level by
 * the peak, continuity by comparing samples. A source keeps its position between render calls, and
 * that lets a stream be cut into packets of whatever size without a jump at the joins. Buffers are
 * therefore sized as two samples per frame, and the order of render calls on one source matters.
 */
#include "sim/tone_generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sim/audio_source.hpp"

namespace tolvane::sim {
namespace {

// Sign changes of the left channel, the way the end-to-end tests measure a
// tone from what the sink heard.
int zero_crossings(const std::vector<std::int16_t>& interleaved) {
    int n = 0;
    // Starts at the second frame so that i - 2 exists; one frame or none gives 0. Zero counts as
    // not negative, so a swing through an exact 0 is counted once.
    for (std::size_t i = 2; i < interleaved.size(); i += 2)
        if ((interleaved[i - 2] < 0) != (interleaved[i] < 0))
            ++n;
    return n;
}

TEST(ToneGenerator, OneSecondHasTwoCrossingsPerCycle) {
    for (double hz : {440.0, 1000.0, 97.5}) {
        for (std::uint32_t rate : {48000u, 44100u}) {
            ToneGenerator tone(hz, rate);
            std::vector<std::int16_t> s(2 * rate);
            tone.render(s);
            // At 440 Hz about 880 crossings are expected, at 97.5 Hz about 195. The margin of 2
            // covers crossings that fall at the edges of the buffer.
            EXPECT_NEAR(zero_crossings(s), 2 * hz, 2) << hz << " Hz at " << rate;
        }
    }
}

TEST(ToneGenerator, BothChannelsCarryHalfScaleTone) {
    ToneGenerator tone(440, 48000);
    std::vector<std::int16_t> s(2 * 4800);
    tone.render(s);
    std::int16_t peak = 0;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        ASSERT_EQ(s[i], s[i + 1]);
        peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s[i])));
    }
    // Half of 32768; the margin allows for rounding and for samples that land beside the crest.
    EXPECT_NEAR(peak, 16384, 40);
}

TEST(ToneGenerator, PacketsContinueThePhase) {
    ToneGenerator whole(440, 48000);
    ToneGenerator pieces(440, 48000);
    std::vector<std::int16_t> a(2 * 1000), b(2 * 1000);
    whole.render(a);
    // 1000 frames in steps of 240 make four full packets and a last one of 40, hence the min.
    // Exact equality holds only if the phase carries over each join unchanged.
    for (std::size_t at = 0; at < b.size(); at += 2 * 240)
        pieces.render(std::span(b).subspan(at, std::min<std::size_t>(2 * 240, b.size() - at)));
    EXPECT_EQ(a, b);
}

TEST(AudioSource, SpecsAndTheirErrors) {
    struct Case {
        const char* spec;
        bool ok;
        const char* text;  // description, or a piece of the error
    };
    // 24000 is half the sample rate used below, and the limit itself is already refused.
    const Case cases[] = {
        {"tone:440", true, "tone 440 Hz"},
        {"tone:97.5", true, "tone 97.5 Hz"},
        {"silence", true, "silence"},
        {"tone:0", false, "invalid tone frequency \"0\""},
        {"tone:-5", false, "invalid tone frequency"},
        {"tone:24000", false, "below 24000"},
        {"tone:abc", false, "invalid tone frequency \"abc\""},
        {"tone:", false, "invalid tone frequency"},
        {"tone:440Hz", false, "invalid tone frequency"},
        {"noise", false, "invalid audio source \"noise\": expected tone:HZ, wav:FILE or silence"},
        {"", false, "invalid audio source"},
        {"wav:/nonexistent/x.wav", false, "reading WAV file /nonexistent/x.wav"},
    };
    for (const auto& c : cases) {
        auto source = AudioSource::from_spec(c.spec, 48000);
        ASSERT_EQ(source.has_value(), c.ok) << c.spec;
        // The assertion above has tied c.ok to the result's state, so the value or the error read
        // here is the one that exists.
        const std::string text = c.ok ? source->description() : source.error().joined();
        EXPECT_NE(text.find(c.text), std::string::npos) << c.spec << ": " << text;
    }
}

TEST(AudioSource, SilenceIsZeros) {
    auto source = AudioSource::silence();
    // Filled with 7 beforehand, so a render that writes nothing fails the test.
    std::vector<std::int16_t> s(64, 7);
    source.render(s);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](std::int16_t v) { return v == 0; }));
}

TEST(AudioSource, ClipLoopsAcrossPackets) {
    auto clip = std::make_shared<PcmClip>();
    clip->sample_rate = 48000;
    clip->file_channels = 2;
    clip->samples = {1, -1, 2, -2, 3, -3};
    auto source = AudioSource::clip(clip, "three.wav");
    std::vector<std::int16_t> first(2 * 4), second(2 * 4);
    // The clip has 3 frames and a packet takes 4, so the wrap falls inside a packet and the second
    // one resumes at frame 2.
    source.render(first);
    source.render(second);
    EXPECT_EQ(first, (std::vector<std::int16_t>{1, -1, 2, -2, 3, -3, 1, -1}));
    EXPECT_EQ(second, (std::vector<std::int16_t>{2, -2, 3, -3, 1, -1, 2, -2}));
}

}  // namespace
}  // namespace tolvane::sim
