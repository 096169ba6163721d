#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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

}  // namespace
}  // namespace tolvane::testing
