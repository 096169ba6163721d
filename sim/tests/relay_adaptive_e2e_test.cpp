// `tolvane-relay connect --adaptive` against the broadcaster simulator over
// loopback, into a paced test sink that logs when each frame is heard: the
// latency of what is heard, the queue under a drifting sender clock, a
// stalled network and lost datagrams, and a device clock that drifts.
#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>

#include "adaptive_play.hpp"

namespace tolvane::sim::testing {
namespace {

using tolvane::testing::channel_of;
using tolvane::testing::TempDir;

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(RelayAdaptiveE2e, SteadyStreamIsHeardAtTheTargetLatency) {
    // At the default target a stall of the machine moves the latency by up
    // to a few ms for as many seconds (see kSlackTargetMs): a wider bound there.
    const struct {
        double target_ms, bound_ms;
        bool strict;
    } rows[] = {{kDefaultTargetMs, 2.5, false}, {kSlackTargetMs, 1.5, true}};
    TempDir dir;
    const std::string wav = marked_tone_wav(dir);
    for (const auto& [target, bound, strict] : rows) {
        SCOPED_TRACE(::testing::Message() << "target " << target << " ms");
        AdaptivePlay play(Command::connect, target, {}, wav);
        ASSERT_TRUE(play.started());
        std::this_thread::sleep_for(5s);
        play.stop();
        expect_steady_play(play, bound, strict);
    }
}

// The last line, written at the stop, shows what the run held: the relay
// reads its statistics before BYE ends the stream, however late its
// statistics worker comes to that reading. Here the worker is held up at the
// stop by its metrics file, a FIFO that is read only half a second later.
TEST(RelayAdaptiveE2e, TheLastStatisticsLineShowsWhatTheRunHeld) {
    TempDir dir;
    const std::string metrics = dir.file("relay.prom").string();
    const std::string staged = metrics + ".tmp";
    AdaptivePlay play(Command::connect, kSlackTargetMs, {}, "", 0, {"--metrics-file", metrics});
    ASSERT_TRUE(play.started());
    // Three readings; the next one's file is then the FIFO (the third may
    // still be writing its own file for a moment).
    ASSERT_TRUE(play.relay().wait_for_out("\n", 10s, 3)) << play.relay().err();
    bool made = false;
    for (int i = 0; i < 50 && !made; ++i) {
        made = ::mkfifo(staged.c_str(), 0600) == 0;
        if (!made)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(made);
    ASSERT_TRUE(play.relay().wait_for_out("\n", 3s, 4)) << play.relay().err();

    std::jthread reader([&] {
        std::this_thread::sleep_for(500ms);
        UniqueFd fifo(::open(staged.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // Until the worker has written its file and closed it.
        pollfd p{.fd = fifo.get(), .events = POLLIN, .revents = 0};
        char buf[4096];
        while (fifo.valid() && ::poll(&p, 1, 3000) == 1 && ::read(p.fd, buf, sizeof buf) > 0) {
        }
    });
    play.stop();
    reader.join();

    const auto readings = play.readings();
    ASSERT_GE(readings.size(), 5u) << play.relay().out();
    std::vector<double> held;
    for (std::size_t i = 1; i + 1 < readings.size(); ++i)
        held.push_back(readings[i].queued_ms);
    EXPECT_NEAR(readings.back().queued_ms, median(held), 3.0) << play.relay().out();
}

// A sender whose clock runs 200 ppm fast or slow, and a device whose clock
// does, all four at once for 35 s: the resampler takes up the difference
// (its ratio settles at the sender's ppm, or at minus the device's), so the
// queue stays at the target, nothing is dropped or runs dry after the start,
// and what is heard is no later or earlier at the end than at 10 s (without
// the resampler it would be 5 ms), all less the machine's share (see
// kStallAftermathS).
TEST(RelayAdaptiveE2e, DriftingSenderOrDeviceClockIsFollowedWithoutDropsOrUnderruns) {
    const struct {
        const char* what;
        int sender_ppm;
        double device_ppm;
        double ratio_ppm;  // input frames per device frame, off the nominal ratio
    } cases[] = {{"sender +200 ppm", 200, 0, 200},
                 {"sender -200 ppm", -200, 0, -200},
                 {"device +200 ppm", 0, 200, -200},
                 {"device -200 ppm", 0, -200, 200}};
    TempDir dir;
    const std::string wav = marked_tone_wav(dir);
    std::vector<std::unique_ptr<AdaptivePlay>> plays;
    for (const auto& c : cases) {
        std::vector<std::string> shaping;
        if (c.sender_ppm != 0)
            shaping = {"--ppm", std::to_string(c.sender_ppm)};
        plays.push_back(std::make_unique<AdaptivePlay>(Command::connect, kSlackTargetMs, shaping,
                                                       wav, c.device_ppm));
    }
    for (auto& play : plays)
        ASSERT_TRUE(play->started());
    std::this_thread::sleep_for(35s);
    for (auto& play : plays)
        play->stop();

    for (std::size_t i = 0; i < plays.size(); ++i) {
        const AdaptivePlay& play = *plays[i];
        SCOPED_TRACE(cases[i].what);
        const std::int64_t settled = play.start_ns() + kSecond;
        const std::int64_t at_10s = play.start_ns() + 10 * kSecond;
        const auto readings = play.readings();
        expect_settled(readings, settled, kSlackTargetMs, play.relay().out());
        std::vector<double> ratio;
        for (const auto& r : readings)
            if (r.at_s * 1e9 >= static_cast<double>(at_10s) && !disturbed_at(readings, r.at_s))
                ratio.push_back(r.ratio_ppm);
        // Consuming the stream as fast as it comes.
        ASSERT_FALSE(ratio.empty());
        EXPECT_NEAR(
            std::accumulate(ratio.begin(), ratio.end(), 0.0) / static_cast<double>(ratio.size()),
            cases[i].ratio_ppm, 50.0)
            << ::testing::PrintToString(ratio);

        // The first eight markers heard from 10 s on and the last eight, out
        // of the aftermath of any stall of the machine.
        const auto rec = play.recording();
        ASSERT_TRUE(rec);
        std::vector<double> early, late;
        for (const auto& m : heard_markers(channel_of(*rec, 0), play.heard(),
                                           marker_send_times(play.sim().out()))) {
            if (m.heard_ns < at_10s ||
                disturbed_at(readings, static_cast<double>(m.heard_ns) / 1e9))
                continue;
            if (early.size() < 8)
                early.push_back(m.latency_ms);
            late.push_back(m.latency_ms);
        }
        if (late.size() > 8)
            late.erase(late.begin(), late.end() - 8);
        ASSERT_GE(early.size(), 6u);
        ASSERT_GE(late.size(), 6u);
        EXPECT_NEAR(median(early), kSlackTargetMs, 1.5) << ::testing::PrintToString(early);
        EXPECT_NEAR(median(late), median(early), 1.0)
            << ::testing::PrintToString(early) << " at 10 s, " << ::testing::PrintToString(late)
            << " at the end";
    }
}

// A run on the simulator's plain 440 Hz tone: the largest sample-to-sample
// step heard until Ctrl-C (which may end in a cut), and the tone's own
// largest one.
struct Smoothness {
    float largest_step = 0;
    double natural_step = 0;
};

Smoothness smoothness(const AdaptivePlay& play, const tolvane::testing::Recording& rec) {
    const auto left = channel_of(rec, 0);
    const std::size_t end =
        frame_heard_at(play.heard(), play.stop_ns() - kSecond / 10, left.size());
    const auto tone = tolvane::testing::sounding(left, 0.01f, kRate / 100);
    return {largest_step(left, 0, end),
            natural_step(tolvane::testing::level(tone), kToneHz, kRate)};
}

// A 100 ms stall of the network, then its datagrams at once: the queue runs
// dry and fades out, fills again, drops what the burst brought beyond the
// target and fades back in. No hard edge is heard (a cut of this tone would
// be a step of up to 0.5, 17 times its largest), and the latency is back at
// the target within 5 s.
TEST(RelayAdaptiveE2e, StalledNetworkFadesOutAndComesBackToTheTarget) {
    AdaptivePlay play(Command::connect, kSlackTargetMs,
                      {"--stall-at-ms", "3000", "--stall-ms", "100"}, "");
    ASSERT_TRUE(play.started());
    std::this_thread::sleep_for(11s);
    play.stop();

    const auto rec = play.recording();
    ASSERT_TRUE(rec);
    const auto left = channel_of(*rec, 0);
    // The silence of the stall: the longest run of silent frames after the
    // first sound.
    std::size_t run = 0, longest = 0, gap_end = 0;
    const auto sound = std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; });
    for (auto it = sound; it != left.end(); ++it) {
        run = *it == 0.0f ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            gap_end = static_cast<std::size_t>(it - left.begin()) + 1;
        }
    }
    // 100 ms less the 40 ms queued, less what the fade-out used.
    EXPECT_GE(longest, kRate / 50) << "no silence of the stall";
    const auto gap_heard = heard_at(play.heard(), gap_end, kRate);
    ASSERT_TRUE(gap_heard);

    const auto s = smoothness(play, *rec);
    EXPECT_LE(s.largest_step, 1.5 * s.natural_step);

    const auto readings = play.readings();
    ASSERT_FALSE(readings.empty());
    EXPECT_GE(readings.back().underruns, 1u) << play.relay().out();
    EXPECT_GT(readings.back().dropped_frames, 0u) << play.relay().out();
    // The under-run of the stall itself left out.
    std::vector<LatencyReading> after;
    for (const auto& r : readings)
        if (r.at_s * 1e9 >= static_cast<double>(*gap_heard + kSecond))
            after.push_back(r);
    expect_settled(after, *gap_heard + 5 * kSecond, kSlackTargetMs, play.relay().out());
}

// 5 % of the datagrams lost: each is filled in where it was missing, frame
// for frame, fading out and back in, so no hard edge is heard; and as the
// fill keeps the queue as long as it was, the queue runs dry only where more
// datagrams than one went missing in a row, or after a stall of the machine
// (see kSlackTargetMs), which the device's own under-runs show (and, at the
// default target, now and then after a single loss; see below).
TEST(RelayAdaptiveE2e, LostDatagramsAreFilledInSmoothlyWithoutRunningDry) {
    for (double target : {kDefaultTargetMs, kSlackTargetMs}) {
        SCOPED_TRACE(::testing::Message() << "target " << target << " ms");
        AdaptivePlay play(Command::connect, target, {"--loss-percent", "5", "--seed", "11"}, "");
        ASSERT_TRUE(play.started());
        std::this_thread::sleep_for(6s);
        play.stop();

        const auto readings = play.readings();
        ASSERT_FALSE(readings.empty());
        const auto first = reading_at(readings, play.start_ns() + kSecond);
        ASSERT_TRUE(first);
        const LatencyReading& last = readings.back();
        EXPECT_GT(last.concealed_gaps, 0u);
        EXPECT_LE(last.concealed_gaps, last.lost);
        EXPECT_EQ(last.concealed_frames, 240 * last.lost);
        const auto queue_underruns = [](const LatencyReading& r) {
            return r.underruns - r.device_underruns;
        };
        // A machine stall that under-runs the device also holds back the
        // datagrams after it: the queue may then run dry once as well. At the
        // default target a lost datagram's fill comes with the next one, when
        // the device has about 1 ms left: a hiccup of the machine then runs
        // the queue dry, which one loss in ten may.
        const std::uint64_t gaps = last.concealed_gaps - first->concealed_gaps;
        const std::uint64_t hiccups = target == kDefaultTargetMs ? gaps / 10 : 0;
        EXPECT_LE(queue_underruns(last) - queue_underruns(*first),
                  (last.lost - last.concealed_gaps) - (first->lost - first->concealed_gaps) +
                      (last.device_underruns - first->device_underruns) + hiccups)
            << "the queue ran dry for lost datagrams that were filled in: " << last.lost
            << " lost in " << last.concealed_gaps << " gaps\n"
            << play.relay().out();

        const auto rec = play.recording();
        ASSERT_TRUE(rec);
        const auto s = smoothness(play, *rec);
        EXPECT_LE(s.largest_step, 1.5 * s.natural_step);
    }
}

}  // namespace
}  // namespace tolvane::sim::testing
