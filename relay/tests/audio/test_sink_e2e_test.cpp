#include <alsa/asoundlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/alsa_sink.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

// The sink is checked with a player that has nothing to do with the relay:
// one second of audio takes (at least) one second and arrives whole.
TEST(TestSink, AplayOfOneSecondTakesOneSecondAndIsRecordedWhole) {
    const std::string aplay = "/usr/bin/aplay";
    if (!std::filesystem::exists(aplay))
        GTEST_SKIP() << "aplay is not installed";
    SinkDevice dev;
    dev.name = "default";
    dev.description = "test sink";
    dev.log_heard = true;
    AlsaTestConfig alsa({dev});
    const auto start = std::chrono::steady_clock::now();
    auto p = Process::run(aplay,
                          {"-q", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", "1", "/dev/zero"},
                          alsa.env());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(p.status(), 0) << p.err();
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    auto rec = read_recording(alsa.recording_path("default"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->format, "S16_LE");
    EXPECT_EQ(rec->channels, 2u);
    EXPECT_EQ(rec->rate, 48000u);
    EXPECT_EQ(rec->frames(), 48000u);

    // Heard marks: one per period, each a period of real time after the last
    // within a run; the last period starts before the end of the recording.
    auto marks = read_heard_log(alsa.heard_log_path("default"));
    ASSERT_GE(marks.size(), 2u);
    EXPECT_EQ(marks.front().frame, 0u);
    const std::uint64_t period = marks[1].frame - marks[0].frame;
    ASSERT_GT(period, 0u);
    for (std::size_t i = 1; i < marks.size(); ++i) {
        ASSERT_GT(marks[i].frame, marks[i - 1].frame) << i;
        ASSERT_GE(marks[i].monotonic_ns - marks[i - 1].monotonic_ns,
                  (marks[i].frame - marks[i - 1].frame) * 1'000'000'000 / 48000 - 1)
            << i;
    }
    EXPECT_LT(marks.back().frame, 48000u);
}

TEST(TestSink, RefusesBuffersBelowItsMinimumAndFormatsItLacks) {
    const std::string aplay = "/usr/bin/aplay";
    if (!std::filesystem::exists(aplay))
        GTEST_SKIP() << "aplay is not installed";
    SinkDevice dev;
    dev.name = "picky";
    dev.description = "test sink";
    dev.formats = {"S16_LE"};
    dev.min_buffer_frames = 2000;
    AlsaTestConfig alsa({dev});
    auto small = Process::run(aplay,
                              {"-q", "-D", "picky", "-f", "S16_LE", "-c", "2", "-r", "48000",
                               "--buffer-size=480", "-d", "1", "/dev/zero"},
                              alsa.env());
    EXPECT_NE(small.status(), 0);
    auto f32 = Process::run(
        aplay,
        {"-q", "-D", "picky", "-f", "FLOAT_LE", "-c", "2", "-r", "48000", "-d", "1", "/dev/zero"},
        alsa.env());
    EXPECT_NE(f32.status(), 0);
    EXPECT_FALSE(read_recording(alsa.recording_path("picky")));
}

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Frames a device has played, with CLOCK_MONOTONIC read just before and
// just after asking: the position belongs to a time between the two.
struct Position {
    std::int64_t before_ns = 0, after_ns = 0;
    std::int64_t played = 0;
};

// A reading whose clock readings are at most 50 us apart (a few frames), so
// that 38 frames over the interval below tell 200 ppm from none.
std::optional<Position> position(snd_pcm_t* pcm, std::int64_t written) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        Position p;
        snd_pcm_sframes_t delay = 0;
        p.before_ns = monotonic_ns();
        const int err = snd_pcm_delay(pcm, &delay);
        p.after_ns = monotonic_ns();
        if (err < 0)
            return std::nullopt;
        p.played = written - delay;
        if (p.after_ns - p.before_ns <= 50'000)
            return p;
    }
    return std::nullopt;
}

// A device whose clock runs fast or slow takes that many more or fewer
// frames per second of the system's clock. Three devices run side by side
// for 4 s from a full buffer of about 5 s (never running dry); the frames each played
// in between must fit the interval its readings bracket, at its own rate.
TEST(TestSink, RatePpmMakesTheDeviceClockRunFastOrSlow) {
    constexpr unsigned kRate = 48000;
    const struct {
        const char* name;
        double ppm;
    } devices[] = {{"nominal", 0}, {"fast", 200}, {"slow", -200.5}};
    std::vector<SinkDevice> sinks;
    for (const auto& d : devices)
        sinks.push_back({.name = d.name, .description = "test sink", .rate_ppm = d.ppm});
    const AlsaTestConfig alsa(sinks);
    alsa.apply_to_this_process();

    std::vector<Pcm> pcms;
    std::vector<std::int64_t> written;
    const std::vector<std::int16_t> silence(2 * kRate * 5, 0);
    for (const auto& d : devices) {
        snd_pcm_t* raw = nullptr;
        ASSERT_EQ(snd_pcm_open(&raw, d.name, SND_PCM_STREAM_PLAYBACK, 0), 0) << d.name;
        pcms.emplace_back(raw);
        ASSERT_EQ(snd_pcm_set_params(raw, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                     kRate, 0, 5'000'000),
                  0)
            << d.name;
        snd_pcm_uframes_t buffer = 0, period = 0;
        ASSERT_EQ(snd_pcm_get_params(raw, &buffer, &period), 0);
        ASSERT_GE(buffer, 9 * kRate / 2) << d.name;
        ASSERT_LE(buffer, 5 * kRate) << d.name;
        // A full buffer starts the device.
        ASSERT_EQ(snd_pcm_writei(raw, silence.data(), buffer),
                  static_cast<snd_pcm_sframes_t>(buffer))
            << d.name;
        written.push_back(static_cast<std::int64_t>(buffer));
        ASSERT_EQ(snd_pcm_state(raw), SND_PCM_STATE_RUNNING) << d.name;
    }
    std::vector<Position> first;
    for (std::size_t i = 0; i < pcms.size(); ++i) {
        const auto p = position(pcms[i].get(), written[i]);
        ASSERT_TRUE(p);
        first.push_back(*p);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (std::size_t i = 0; i < pcms.size(); ++i) {
        SCOPED_TRACE(devices[i].name);
        const auto last = position(pcms[i].get(), written[i]);
        ASSERT_TRUE(last);
        const double per_ns = kRate * (1 + devices[i].ppm * 1e-6) / 1e9;
        const std::int64_t played = last->played - first[i].played;
        // Each position is rounded down to a whole frame: one either way.
        EXPECT_GE(static_cast<double>(played),
                  per_ns * static_cast<double>(last->before_ns - first[i].after_ns) - 1);
        EXPECT_LE(static_cast<double>(played),
                  per_ns * static_cast<double>(last->after_ns - first[i].before_ns) + 1);
    }
}

}  // namespace
}  // namespace tolvane::testing
