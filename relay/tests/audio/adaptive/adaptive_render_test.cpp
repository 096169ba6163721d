#include <gtest/gtest.h>

#include <cstdio>

#include "playout_world.hpp"

namespace tolvane::audio::adaptive::testing {
namespace {

void report(const char* name, const World& w) {
    const Heard h = play(w);
    const auto& s = *h.stats;
    std::printf(
        "%-12s lat med %.2f min %.2f max %.2f | ppm med %.0f min %.0f max %.0f | target %.2f | "
        "dry %llu conc %llu late %llu cframes %llu lated %llu drop %llu stretch %llu sil %llu\n",
        name, median(tail(h.latency_ms, 0.5)), smallest(tail(h.latency_ms, 0.5)),
        largest(tail(h.latency_ms, 0.5)), median(tail(h.ratio_ppm, 0.5)),
        smallest(tail(h.ratio_ppm, 0.5)), largest(tail(h.ratio_ppm, 0.5)), s.target_ms.load(),
        (unsigned long long)h.device_dry, (unsigned long long)s.concealments.load(),
        (unsigned long long)s.late_concealments.load(), (unsigned long long)s.concealed_frames.load(),
        (unsigned long long)s.late_datagrams.load(), (unsigned long long)s.dropped_frames.load(),
        (unsigned long long)s.stretched_frames.load(), (unsigned long long)s.silence_frames.load());
}

TEST(Probe, Scenarios) {
    report("steady", World{});
    report("steady5", World{.target_ms = 5});
    report("loss2", World{.loss = 0.02});
    report("loss20", World{.loss = 0.2});
    report("ppm+200", World{.seconds = 60, .sender_ppm = 200});
    report("ppm-200", World{.seconds = 60, .sender_ppm = -200});
    report("dev+300", World{.seconds = 60, .device_ppm = 300});
    report("jitter4@5", World{.target_ms = 5, .jitter_ms = 4});
    report("jitter4@10", World{.jitter_ms = 4});
    report("stall100", World{.stall_at_s = 10, .stall_ms = 100});
    report("burst3", World{.burst_len = 3});
    report("auto", World{.tuner = TunerConfig{}, .seconds = 60});
    report("auto-j4", World{.tuner = TunerConfig{}, .seconds = 60, .jitter_ms = 4});
    report("auto-j10", World{.tuner = TunerConfig{}, .seconds = 60, .jitter_ms = 10});
    report("auto-loss2", World{.tuner = TunerConfig{}, .seconds = 60, .loss = 0.02});
    report("auto-stall", World{.tuner = TunerConfig{}, .seconds = 60, .stall_at_s = 20, .stall_ms = 100});
    report("auto-wake8", World{.tuner = TunerConfig{}, .seconds = 60, .wake_late_ms = 8, .wake_late_p = 0.01});
}

}  // namespace
}  // namespace tolvane::audio::adaptive::testing
namespace tolvane::audio::adaptive::testing {
TEST(Probe, Debug) {
    World w{.tuner = TunerConfig{}, .seconds = 20, .loss = 0.02};
    const Heard h = play(w);
    for (std::size_t i = 0; i < h.latency_ms.size(); ++i)
        std::printf("%zu %.2f %.0f\n", i, h.latency_ms[i], h.ratio_ppm[i]);
}
}
