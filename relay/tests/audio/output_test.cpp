#include "audio/output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>

#include "audio/alsa_test_fixture.hpp"
#include "audio/render.hpp"
#include "support/tone.hpp"

namespace tolvane::audio {
namespace {

using testing::count_lines_containing;
using testing::Recording;

// Distinct non-zero ring values, as a receive worker makes them from 16-bit
// samples (x / 32768).
float test_value(std::size_t i) {
    const int x = static_cast<int>(i % 30000) + 2;
    return static_cast<float>(i % 2 ? -x : x) / 32768.0f;
}

// Pushes `values` in bursts of whole frames as room appears (bounded). With
// `hold`, the delay line's lock is held during each burst: the delayed render
// takes that lock for its whole buffer, so it never sees half a burst.
// Pushes stereo frames whole, so a render never finds half of one.
void push_all(RingProducer& producer, const std::vector<float>& values) {
    const std::size_t burst = std::max<std::size_t>(2, producer.capacity() / 2 & ~std::size_t{1});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t i = 0;
    while (i < values.size()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ring never drained";
        const std::size_t n = std::min(burst, values.size() - i);
        if (producer.free_slots() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        for (std::size_t k = 0; k < n; k += 2)
            ASSERT_TRUE(producer.push_frame(values[i + k], values[i + k + 1]));
        i += n;
    }
}

std::vector<float> test_values(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = test_value(i);
    return v;
}

// The non-zero samples of a recording, in order. Every test value is
// non-zero, so this is what was pushed, whatever silence the stream played
// around or between the pushes.
template <class T>
std::vector<T> sound(const std::vector<T>& samples) {
    std::vector<T> out;
    std::copy_if(samples.begin(), samples.end(), std::back_inserter(out),
                 [](T v) { return v != T{}; });
    return out;
}

std::size_t sound_samples(const Recording& rec) {
    return rec.format == "FLOAT_LE" ? sound(rec.f32).size() : sound(rec.s16).size();
}

// Waits until the recording holds `samples` non-zero samples, and then for
// one more period of the stream to show that nothing else follows.
std::optional<Recording> wait_for_sound(const testing::AlsaTestConfig& config,
                                        std::string_view device, std::size_t samples) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto rec = testing::read_recording(config.recording_path(device));
        if (rec && rec->channels && sound_samples(*rec) >= samples)
            return wait_for_frames(config, device, rec->frames() + rec->rate / 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

constexpr std::size_t kFrames = 9600;  // 200 ms at 48 kHz

// A unicast 48 kHz stereo stream on `device`.
OutputRequest unicast(std::optional<std::string> device, std::uint32_t buffer_ms) {
    return {.device = std::move(device),
            .buffer_ms = buffer_ms,
            .mode = OutputMode::Default,
            .sample_rate = 48000,
            .channels = 2,
            .delayed = {}};
}

// A multicast stream through the delay line, on the default device.
OutputRequest multicast(DelayHandle delay, std::uint32_t buffer_ms) {
    OutputRequest r = unicast(std::nullopt, buffer_ms);
    r.delayed.delay = std::move(delay);
    return r;
}

TEST(StartOutput, FloatSamplesReachTheDeviceUnchangedThenSilence) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE", "S16_LE"}, 1, 8, 8000, 192000)});
    auto out = start_output(unicast(std::nullopt, 20));
    ASSERT_TRUE(out) << out.error().joined();
    EXPECT_EQ(count_lines_containing(alsa.log(), "INFO  tolvane_relay::audio] output: default"),
              1u);
    EXPECT_EQ(out->producer.capacity(), 7680u);

    const auto values = test_values(kFrames * 2);
    push_all(out->producer, values);
    auto rec = wait_for_sound(alsa.config(), "default", values.size());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->format, "FLOAT_LE");
    EXPECT_EQ(rec->channels, 2u);
    EXPECT_EQ(rec->rate, 48000u);
    EXPECT_TRUE(sound(rec->f32) == values);
    // Silence again once the ring ran dry.
    EXPECT_EQ(rec->f32.back(), 0.0f);
}

TEST(StartOutput, EmptyRingPlaysSilenceAndKeepsRunning) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    auto out = start_output(unicast(std::nullopt, 10));
    ASSERT_TRUE(out) << out.error().joined();
    auto first = wait_for_frames(alsa.config(), "default", 4800);
    ASSERT_TRUE(first);
    auto later = wait_for_frames(alsa.config(), "default", first->frames() + 4800);
    ASSERT_TRUE(later);
    EXPECT_TRUE(std::all_of(later->f32.begin(), later->f32.end(), [](float v) { return v == 0; }));
}

TEST(StartOutput, S16OnlyDeviceGetsConvertedSamples) {
    AlsaTestFixture alsa({sink("pcm_s16", {"S16_LE"}, 2, 2, 48000, 48000)});
    auto out = start_output(unicast(std::string("s16"), 20));
    ASSERT_TRUE(out) << out.error().joined();
    const std::string log = alsa.log();
    EXPECT_EQ(count_lines_containing(log, "selected device: pcm_s16"), 1u) << log;
    EXPECT_EQ(count_lines_containing(log, "output: pcm_s16"), 1u) << log;
    EXPECT_EQ(
        count_lines_containing(
            log, "INFO  tolvane_relay::audio] device supports S16 only — will convert from f32"),
        1u)
        << log;

    const auto values = test_values(kFrames * 2);
    push_all(out->producer, values);
    auto rec = wait_for_sound(alsa.config(), "pcm_s16", values.size());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->format, "S16_LE");
    const auto heard = sound(rec->s16);
    ASSERT_EQ(heard.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(heard[i], to_s16(values[i])) << i;
    // x / 32768 leaves as one step toward zero.
    EXPECT_EQ(heard[0], 1);   // x = 2
    EXPECT_EQ(heard[1], -2);  // x = -3
}

TEST(StartOutput, DefaultConfigPathPlaysAtTheDeviceRate) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 44100, 44100)});
    auto out = start_output(unicast(std::nullopt, 10));
    ASSERT_TRUE(out) << out.error().joined();
    EXPECT_EQ(count_lines_containing(alsa.log(),
                                     "WARN  tolvane_relay::audio] requested 48000Hz/2ch/f32 not "
                                     "supported — using device default 44100Hz/2ch/f32"),
              1u);
    // The ring carries the stream: 40 ms of 48 kHz stereo, converted on the
    // way out.
    EXPECT_EQ(out->producer.capacity(), 3840u);
    auto rec = wait_for_frames(alsa.config(), "default", 441);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->rate, 44100u);
    EXPECT_EQ(rec->format, "FLOAT_LE");
}

TEST(StartOutput, RejectedFixedBufferIsRetriedOnceWithDefault) {
    auto dev = sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000);
    dev.min_buffer_frames = 2000;
    AlsaTestFixture alsa({dev});
    auto out = start_output(unicast(std::nullopt, 10));
    ASSERT_TRUE(out) << out.error().joined();
    const std::string log = alsa.log();
    EXPECT_EQ(count_lines_containing(log, "rejected"), 1u) << log;
    EXPECT_EQ(count_lines_containing(log,
                                     "WARN  tolvane_relay::audio] fixed buffer size 480 "
                                     "rejected (build_output_stream), retrying with Default"),
              1u)
        << log;
    // The stream plays, from the second ring.
    const auto values = test_values(4800);
    push_all(out->producer, values);
    auto rec = wait_for_sound(alsa.config(), "default", values.size());
    ASSERT_TRUE(rec);
    EXPECT_TRUE(sound(rec->f32) == values);
}

TEST(StartOutput, BuildFailingTwiceReturnsTheSecondError) {
    // Neither request reaches the million frames this device insists on.
    auto dev = sink("default", {"FLOAT_LE", "S16_LE"}, 1, 2, 48000, 48000);
    dev.min_buffer_frames = 1000000;
    AlsaTestFixture alsa({dev});
    auto out = start_output(unicast(std::nullopt, 10));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "build_output_stream");
    EXPECT_EQ(count_lines_containing(alsa.log(), "rejected"), 1u);
}

TEST(StartOutput, MissingDeviceIsOneClearError) {
    AlsaTestFixture alsa({sink("elsewhere", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    auto out = start_output(unicast(std::nullopt, 10));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "querying supported output configs");
    EXPECT_NE(out.error().joined().find("cannot open ALSA device 'default' for playback"),
              std::string::npos)
        << out.error().joined();
    const std::string log = alsa.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;  // "output: default"
    EXPECT_EQ(log.find("ALSA lib"), std::string::npos) << log;
}

TEST(StartOutput, UnmatchedDeviceOptionIsReturnedUnchanged) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    auto out = start_output(unicast(std::string("Speakers"), 10));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().joined(), "no output device matching 'Speakers'");
}

TEST(StartOutput, RingTooLargeToAllocateIsAnError) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    auto out = start_output(unicast(std::nullopt, std::numeric_limits<std::uint32_t>::max()));
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().joined().find("cannot allocate a sample ring"), std::string::npos)
        << out.error().joined();
}

TEST(StartOutput, ZeroBufferPlaysSilenceFromARingOfNothing) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    auto out = start_output(unicast(std::nullopt, 0));
    ASSERT_TRUE(out) << out.error().joined();
    EXPECT_EQ(out->producer.capacity(), 0u);
    EXPECT_EQ(out->producer.free_slots(), 0u);
    auto rec = wait_for_frames(alsa.config(), "default", 960);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(std::all_of(rec->f32.begin(), rec->f32.end(), [](float v) { return v == 0; }));
}

std::vector<float> stereo_frames(std::size_t frames) {
    std::vector<float> v(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        v[2 * f] = test_value(2 * f);
        v[2 * f + 1] = 0.5f + static_cast<float>(f % 1000) / 4096.0f;
    }
    return v;
}

std::vector<float> tone_frames(std::size_t frames) {
    std::vector<float> v;
    for (std::size_t f = 0; f < frames; ++f) {
        const auto [l, r] = testing::tone_frame(f);
        v.insert(v.end(), {l / 32768.0f, r / 32768.0f});
    }
    return v;
}

// Devices that do not take 48 kHz stereo play the stream converted, in both
// start operations: at its own pitch, mono as (L + R) / 2, L and R on the
// first two channels of a wider device and silence on the rest.
TEST(ConvertedOutput, ToneKeepsItsPitchAndChannelsOnEveryDevice) {
    const std::pair<const char*, testing::SinkDevice> devices[] = {
        {"44.1 kHz stereo float", sink("default", {"FLOAT_LE"}, 2, 2, 44100, 44100)},
        {"44.1 kHz mono S16", sink("default", {"S16_LE"}, 1, 1, 44100, 44100)},
        {"48 kHz mono S16", sink("default", {"S16_LE"}, 1, 1, 48000, 48000)},
        {"48 kHz 4-channel S16", sink("default", {"S16_LE"}, 4, 4, 48000, 48000)},
        {"96 kHz 6-channel float", sink("default", {"FLOAT_LE"}, 6, 6, 96000, 96000)},
    };
    for (const auto& [what, device] : devices) {
        for (const bool delayed : {false, true}) {
            SCOPED_TRACE(std::string(what) + (delayed ? ", delayed" : ", plain"));
            AlsaTestFixture alsa({device});
            auto delay = std::make_shared<const std::atomic<std::size_t>>(0);
            auto out = delayed ? start_output(multicast(delay, 20))
                               : start_output(unicast(std::nullopt, 20));
            ASSERT_TRUE(out) << out.error().joined();
            push_all(out->producer, tone_frames(19200));  // 400 ms
            // Once the ring ran dry: 400 ms of sound, then silence.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            auto rec = wait_for_frames(alsa.config(), "default", 1);
            ASSERT_TRUE(rec);
            testing::expect_tone_on_device(*rec, device.channels_min, device.rate_min, 0.37);
        }
    }
}

TEST(StartDelayedOutput, FourChannelDeviceLeavesChannelsThreeAndFourSilent) {
    AlsaTestFixture alsa({sink("default", {"FLOAT_LE"}, 4, 4, 48000, 48000)});
    auto delay = std::make_shared<const std::atomic<std::size_t>>(0);
    auto out = start_output(multicast(delay, 20));
    ASSERT_TRUE(out) << out.error().joined();
    const auto values = stereo_frames(4800);
    push_all(out->producer, values);
    auto rec = wait_for_sound(alsa.config(), "default", values.size());
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->channels, 4u);
    std::vector<float> front;
    for (std::size_t f = 0; f < rec->frames(); ++f) {
        const float* frame = &rec->f32[4 * f];
        ASSERT_EQ(frame[2], 0.0f) << f;
        ASSERT_EQ(frame[3], 0.0f) << f;
        if (frame[0] != 0.0f || frame[1] != 0.0f)
            front.insert(front.end(), {frame[0], frame[1]});
    }
    EXPECT_TRUE(front == values);
}

}  // namespace
}  // namespace tolvane::audio
