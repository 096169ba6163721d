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

// The growth of a counter from `first` to `last`.
template <class Field>
std::uint64_t grown(const LatencyReading& first, const LatencyReading& last, Field field) {
    return last.*field - first.*field;
}

// A stall of the network, then its datagrams at once. The tone is held
// (20 ms) and faded out (40 ms) in the stall's place, silent after that; the
// datagrams whose frames played meanwhile are dropped and counted, and the
// stream goes on at its own time from the first one still in time, faded
// in: the silence heard is the stall less the target and the concealment,
// no hard edge is heard (a cut of this tone would be a step of up to 0.5,
// 17 times its largest), the device never runs dry, and the latency is at
// the target a second after. A stall of more than 500 ms is a stream that
// stopped: silence until it starts anew.
TEST(RelayAdaptiveE2e, StalledNetworkIsConcealedThenFadedAndPlaysOnInTime) {
    constexpr double kConcealedMs = 60.0;  // held, then faded
    const struct {
        int stall_ms;
        bool stops;
    } rows[] = {{200, false}, {700, true}};
    for (const auto& [stall_ms, stops] : rows) {
        SCOPED_TRACE(::testing::Message() << stall_ms << " ms stall");
        AdaptivePlay play(Command::connect, kSlackTargetMs,
                          {"--stall-at-ms", "3000", "--stall-ms", std::to_string(stall_ms)}, "");
        ASSERT_TRUE(play.started());
        std::this_thread::sleep_for(9s);
        play.stop();

        const auto readings = play.readings();
        ASSERT_FALSE(readings.empty());
        const auto first = reading_at(readings, play.start_ns() + kSecond);
        ASSERT_TRUE(first);
        const LatencyReading& last = readings.back();
        const std::string& out = play.relay().out();
        EXPECT_GE(grown(*first, last, &LatencyReading::concealments), 1u) << out;
        EXPECT_EQ(grown(*first, last, &LatencyReading::silences), stops ? 1u : 0u) << out;
        if (stops) {
            // Concealment until the stream counts as stopped.
            EXPECT_NEAR(static_cast<double>(grown(*first, last, &LatencyReading::concealed_frames)),
                        0.5 * kRate, 0.02 * kRate)
                << out;
        } else {
            // What played in the stall's place, less what the target held;
            // the datagrams of those frames came too late.
            const double concealed_ms =
                static_cast<double>(grown(*first, last, &LatencyReading::concealed_frames)) *
                1000.0 / kRate;
            EXPECT_NEAR(concealed_ms, stall_ms - kSlackTargetMs, 10.0) << out;
            EXPECT_NEAR(static_cast<double>(grown(*first, last, &LatencyReading::late_datagrams)),
                        concealed_ms / 5.0, 2.0)
                << out;
        }
        const auto rec = play.recording();
        ASSERT_TRUE(rec);
        const auto left = channel_of(*rec, 0);
        const std::size_t from =
            frame_heard_at(play.heard(), play.start_ns() + kSecond, left.size());
        const std::size_t to =
            frame_heard_at(play.heard(), play.stop_ns() - kSecond / 10, left.size());
        const double silent_ms =
            static_cast<double>(longest_silence(left, from, to)) * 1000.0 / kRate;
        // Less a stall of the machine, which may hold the burst back.
        const double expected_ms = stall_ms - kSlackTargetMs - kConcealedMs;
        EXPECT_GE(silent_ms, expected_ms - 10.0);
        EXPECT_LE(silent_ms, expected_ms + 25.0);
        const auto s = smoothness(play, *rec);
        if (!kSanitized) {
            EXPECT_LE(s.largest_step, 1.5 * s.natural_step);
        }

        // Back at the target from the second after the stall on, the device
        // never dry. (A new start after a stop takes the whole burst first,
        // and what that leaves above the target goes through the resampler
        // at 1 ms a second: not held to the target here.)
        if (!stops)
            expect_settled(readings, play.start_ns() + 4 * kSecond + stall_ms * 1'000'000,
                           kSlackTargetMs, out);
    }
}

// 5 % of the datagrams lost: each is concealed at play time, where it was
// missing, by the tone held from before it, and the stream rejoined with a
// cross-fade, so no hard edge and no silence is heard, and the device never
// runs dry for a loss (only, now and then, for a stall of the machine; see
// kSlackTargetMs).
TEST(RelayAdaptiveE2e, LostDatagramsAreConcealedSmoothlyWithoutRunningDry) {
    // Sanitized, the output thread is too slow to hold 10 ms through the
    // concealments of 5 % loss (its device runs dry and the session may
    // start again); the plain build runs this test.
    if (kSanitized)
        GTEST_SKIP() << "timing-bound: runs in the plain build";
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
        const std::string& out = play.relay().out();
        const std::uint64_t lost = grown(*first, last, &LatencyReading::lost);
        const std::uint64_t concealments = grown(*first, last, &LatencyReading::concealments);
        EXPECT_GT(lost, 0u);
        // One concealment for each loss, or one for two in a row; a datagram
        // lost just before a reading may be concealed just after it.
        EXPECT_LE(concealments, lost + 1) << out;
        EXPECT_GE(concealments + 2, lost / 2) << out;
        // The lost datagrams' frames, and those of any that came too late
        // (the machine kept the relay off the CPU), are concealed; after
        // such a stall ran the device dry, what it would have played is
        // skipped instead, concealed or not.
        const std::uint64_t late = grown(*first, last, &LatencyReading::late_datagrams);
        const auto concealed =
            static_cast<double>(grown(*first, last, &LatencyReading::concealed_frames));
        const auto skipped =
            static_cast<double>(grown(*first, last, &LatencyReading::dropped_frames));
        const double missing = 240.0 * static_cast<double>(lost + late);
        EXPECT_LE(concealed, missing + 240.0 * 2) << out;
        EXPECT_GE(concealed + skipped, missing - 240.0 * 2) << out;
        // The machine's share (a stall of the output thread on a busy
        // machine); lost datagrams themselves run nothing dry.
        EXPECT_LE(grown(*first, last, &LatencyReading::underruns), 2u) << out;

        const auto rec = play.recording();
        ASSERT_TRUE(rec);
        const auto left = channel_of(*rec, 0);
        const std::size_t from =
            frame_heard_at(play.heard(), play.start_ns() + kSecond, left.size());
        const std::size_t to =
            frame_heard_at(play.heard(), play.stop_ns() - kSecond / 10, left.size());
        // No silence but where the machine stalled the sender or the relay
        // (a datagram came too late, or the device ran dry): a lost datagram
        // is never silence.
        EXPECT_LE(silences_longer_than(left, from, to, 2),
                  grown(*first, last, &LatencyReading::late_concealments) +
                      grown(*first, last, &LatencyReading::underruns))
            << out;
        const auto s = smoothness(play, *rec);
        EXPECT_LE(s.largest_step, 1.5 * s.natural_step);
    }
}

// 2 % of the datagrams lost at the default target: every loss is concealed,
// hardly ever one that came after all (a stall of the machine), the sink
// never hears silence longer than a cross-fade (2 ms) between the start and
// the stop, and the audio is heard at the target latency all the same.
TEST(RelayAdaptiveE2e, LossAtTheDefaultTargetIsConcealedAtTheTargetLatency) {
    TempDir dir;
    AdaptivePlay play(Command::connect, kDefaultTargetMs, {"--loss-percent", "2", "--seed", "5"},
                      marked_tone_wav(dir));
    ASSERT_TRUE(play.started());
    std::this_thread::sleep_for(10s);
    play.stop();

    const auto readings = play.readings();
    ASSERT_FALSE(readings.empty());
    const auto first = reading_at(readings, play.start_ns() + kSecond);
    ASSERT_TRUE(first);
    const LatencyReading& last = readings.back();
    const std::string& out = play.relay().out();
    const std::uint64_t concealments = grown(*first, last, &LatencyReading::concealments);
    EXPECT_GT(concealments, 0u) << out;
    EXPECT_GE(last.concealed_frames + 2 * 240, 240 * last.lost) << out;
    EXPECT_LE(grown(*first, last, &LatencyReading::late_concealments), 1 + concealments / 10)
        << out;

    const auto rec = play.recording();
    ASSERT_TRUE(rec);
    const auto left = channel_of(*rec, 0);
    const std::size_t from = frame_heard_at(play.heard(), play.start_ns() + kSecond, left.size());
    const std::size_t to = frame_heard_at(play.heard(), play.stop_ns() - kSecond / 10, left.size());
    EXPECT_LE(silences_longer_than(left, from, to, 96),
              grown(*first, last, &LatencyReading::late_concealments) +
                  grown(*first, last, &LatencyReading::underruns))
        << out;
    const auto markers = heard_markers(left, play.heard(), marker_send_times(play.sim().out()));
    const auto latencies = latencies_between(markers, play.start_ns() + kSecond, play.stop_ns());
    EXPECT_GE(latencies.size(), 30u);
    EXPECT_NEAR(median(latencies), kDefaultTargetMs, 1.5) << ::testing::PrintToString(latencies);
}

// `--buffer-ms auto` on a clean stream: the relay starts at 10 ms and comes
// down to what loopback and this machine need, says so once in its log, and
// plays the tone all along.
TEST(RelayAdaptiveE2e, AutoTargetComesDownOnACleanStream) {
    AdaptivePlay play(Command::connect, std::string("auto"), {}, "");
    ASSERT_TRUE(play.started());
    std::this_thread::sleep_for(14s);
    play.stop();

    const auto readings = play.readings();
    ASSERT_FALSE(readings.empty());
    const std::string& out = play.relay().out();
    // A sanitized relay wakes later (its checks take time), and the target
    // covers that: it need not come down as far.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr double kHighest = 20.0;
#else
    constexpr double kHighest = 10.0;
#endif
    EXPECT_GE(readings.back().target_ms, 2.5) << out;
    EXPECT_LE(readings.back().target_ms, kHighest) << out;
    EXPECT_NE(play.relay().err().find("adaptive: target "), std::string::npos)
        << play.relay().err();

    const auto rec = play.recording();
    ASSERT_TRUE(rec);
    const auto hz = tolvane::testing::tone_frequency(
        tolvane::testing::sounding(channel_of(*rec, 0), 0.01f, kRate / 100), kRate);
    ASSERT_TRUE(hz);
    EXPECT_NEAR(*hz, kToneHz, 0.5);
}

}  // namespace
}  // namespace tolvane::sim::testing
