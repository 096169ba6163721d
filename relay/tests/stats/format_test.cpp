/*
 * Compares the JSON, Prometheus and text forms of a reading with literal strings, then checks the
 * table of fields for consistency. The fixture holds two successive readings and a set of adaptive
 * values that can be added to either. JSON and text take both readings because they print changes
 * as well as totals, while Prometheus takes the later one alone. Adding the adaptive values
 * changes which sections appear, so the expected Prometheus text is kept in pieces that the tests
 * join.
 */
#include "stats/format.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "stats/fields.hpp"

namespace tolvane::stats {
namespace {

// Every form of a reading, byte for byte: scripts and collectors read them.
struct StatsForms : testing::Test {
    // The fields left out are zero, so for late, garbage and underruns the change equals the total
    // in `now`.
    const Reading before{.packets = 200,
                         .drops = 1,
                         .ring_full_frames = 5,
                         .lost = 2,
                         .duplicates = 1,
                         .silence_frames = 100,
                         .silences = 2,
                         .adaptive = {}};
    // The ring-full count is the largest 64-bit value: a detour through a signed or floating-point
    // type would alter its digits. The fill of 481 frames at 44100 Hz is about 10.907 ms, which
    // tells rounded output from unrounded.
    const Reading now{.packets = 250,
                      .drops = 4,
                      .ring_full_frames = 18446744073709551615u,
                      .lost = 9,
                      .late = 3,
                      .duplicates = 2,
                      .garbage = 7,
                      .underruns = 1,
                      .silence_frames = 480,
                      .silences = 3,
                      .queue_fill_frames = 481,
                      .sample_rate = 44100,
                      .adaptive = {}};
    // The fractions show the precision of each form. 10.345 ms becomes 10.35 in JSON, 10.3 in text
    // and 0.010345 seconds in Prometheus; -183.46 becomes -183.5, -183 and -183.46.
    const AdaptiveReading latency{.target_ms = 10,
                                  .queued_ms = 10.345,
                                  .ratio_ppm = -183.46,
                                  .underruns = 2,
                                  .concealments = 5,
                                  .late_concealments = 1,
                                  .concealed_frames = 1440,
                                  .late_datagrams = 2,
                                  .dropped_frames = 97,
                                  .stretched_frames = 240,
                                  .silences = 1,
                                  .silence_frames = 4800};

    // Works on its own copy, so the shared readings stay without adaptive values for the other
    // checks.
    Reading adaptive(Reading r) const {
        r.adaptive = latency;
        return r;
    }

    // These are the totals of `now`, such as 250 packets, since a Prometheus counter is exported
    // as its running total and the collector derives the rate. Every metric is a HELP line, a TYPE
    // line and one sample, in this order.
    static constexpr const char* kPrometheusCounters =
        "# HELP tolvane_relay_packets_total Audio datagrams played.\n"
        "# TYPE tolvane_relay_packets_total counter\n"
        "tolvane_relay_packets_total 250\n"
        "# HELP tolvane_relay_dropped_packets_total Datagrams refused (unicast) or out of order "
        "(multicast).\n"
        "# TYPE tolvane_relay_dropped_packets_total counter\n"
        "tolvane_relay_dropped_packets_total 4\n"
        "# HELP tolvane_relay_ring_full_frames_total Stereo frames skipped because the queue was "
        "full.\n"
        "# TYPE tolvane_relay_ring_full_frames_total counter\n"
        "tolvane_relay_ring_full_frames_total 18446744073709551615\n"
        "# HELP tolvane_relay_lost_packets_total Sequence numbers skipped over (gaps).\n"
        "# TYPE tolvane_relay_lost_packets_total counter\n"
        "tolvane_relay_lost_packets_total 9\n"
        "# HELP tolvane_relay_late_packets_total Datagrams older than the last one taken.\n"
        "# TYPE tolvane_relay_late_packets_total counter\n"
        "tolvane_relay_late_packets_total 3\n"
        "# HELP tolvane_relay_duplicate_packets_total Datagrams repeating the last one taken.\n"
        "# TYPE tolvane_relay_duplicate_packets_total counter\n"
        "tolvane_relay_duplicate_packets_total 2\n"
        "# HELP tolvane_relay_garbage_packets_total Datagrams that were not readable audio of the "
        "session.\n"
        "# TYPE tolvane_relay_garbage_packets_total counter\n"
        "tolvane_relay_garbage_packets_total 7\n"
        "# HELP tolvane_relay_underruns_total Under-runs the output device reported.\n"
        "# TYPE tolvane_relay_underruns_total counter\n"
        "tolvane_relay_underruns_total 1\n";
    // Kept apart from the other counters because adaptive output leaves this block out.
    static constexpr const char* kPrometheusSilence =
        "# HELP tolvane_relay_silence_frames_total Frames of silence played because the queue "
        "had run dry.\n"
        "# TYPE tolvane_relay_silence_frames_total counter\n"
        "tolvane_relay_silence_frames_total 480\n"
        "# HELP tolvane_relay_silences_total Runs of silence played because the queue had run "
        "dry.\n"
        "# TYPE tolvane_relay_silences_total counter\n"
        "tolvane_relay_silences_total 3\n";
    // The seconds are derived: 481 / 44100 = 0.01090702947845805, printed without the rounding
    // that JSON applies to the same figure. This block appears in both modes.
    static constexpr const char* kPrometheusQueue =
        "# HELP tolvane_relay_queue_fill_frames Frames waiting in the jitter buffer.\n"
        "# TYPE tolvane_relay_queue_fill_frames gauge\n"
        "tolvane_relay_queue_fill_frames 481\n"
        "# HELP tolvane_relay_queue_fill_seconds Audio waiting in the jitter buffer.\n"
        "# TYPE tolvane_relay_queue_fill_seconds gauge\n"
        "tolvane_relay_queue_fill_seconds 0.01090702947845805\n"
        "# HELP tolvane_relay_sample_rate_hertz Sample rate of the stream (0: none yet).\n"
        "# TYPE tolvane_relay_sample_rate_hertz gauge\n"
        "tolvane_relay_sample_rate_hertz 44100\n";
    // Milliseconds turn into seconds here, so the target of 10 reads 0.01, while the ratio stays
    // in ppm. Its counters are named apart from the default ones: the 2 under-runs here stand
    // beside the 1 in tolvane_relay_underruns_total.
    static constexpr const char* kPrometheusLatency =
        "# HELP tolvane_relay_latency_target_seconds The latency adaptive mode holds (the one it "
        "chose with --buffer-ms auto).\n"
        "# TYPE tolvane_relay_latency_target_seconds gauge\n"
        "tolvane_relay_latency_target_seconds 0.01\n"
        "# HELP tolvane_relay_latency_seconds Filtered latency of the audio played over the "
        "stream's timeline.\n"
        "# TYPE tolvane_relay_latency_seconds gauge\n"
        "tolvane_relay_latency_seconds 0.010345\n"
        "# HELP tolvane_relay_resample_ratio_ppm Deviation of the resampling ratio from the "
        "nominal one.\n"
        "# TYPE tolvane_relay_resample_ratio_ppm gauge\n"
        "tolvane_relay_resample_ratio_ppm -183.46\n"
        "# HELP tolvane_relay_adaptive_underruns_total Times the device under-ran (adaptive "
        "mode).\n"
        "# TYPE tolvane_relay_adaptive_underruns_total counter\n"
        "tolvane_relay_adaptive_underruns_total 2\n"
        "# HELP tolvane_relay_adaptive_dropped_frames_total Frames dropped to come back to the "
        "target latency.\n"
        "# TYPE tolvane_relay_adaptive_dropped_frames_total counter\n"
        "tolvane_relay_adaptive_dropped_frames_total 97\n"
        "# HELP tolvane_relay_concealments_total Concealments played for datagrams lost or not "
        "there in time.\n"
        "# TYPE tolvane_relay_concealments_total counter\n"
        "tolvane_relay_concealments_total 5\n"
        "# HELP tolvane_relay_late_concealments_total Concealments whose datagram came after all, "
        "too late to play.\n"
        "# TYPE tolvane_relay_late_concealments_total counter\n"
        "tolvane_relay_late_concealments_total 1\n"
        "# HELP tolvane_relay_concealed_frames_total Frames concealed.\n"
        "# TYPE tolvane_relay_concealed_frames_total counter\n"
        "tolvane_relay_concealed_frames_total 1440\n"
        "# HELP tolvane_relay_late_datagrams_total Datagrams that came after their frames had "
        "played (dropped).\n"
        "# TYPE tolvane_relay_late_datagrams_total counter\n"
        "tolvane_relay_late_datagrams_total 2\n"
        "# HELP tolvane_relay_stretched_frames_total Frames inserted to come up to the target "
        "latency.\n"
        "# TYPE tolvane_relay_stretched_frames_total counter\n"
        "tolvane_relay_stretched_frames_total 240\n"
        "# HELP tolvane_relay_adaptive_silences_total Runs of silence played once the stream had "
        "stopped (adaptive mode).\n"
        "# TYPE tolvane_relay_adaptive_silences_total counter\n"
        "tolvane_relay_adaptive_silences_total 1\n"
        "# HELP tolvane_relay_adaptive_silence_frames_total Frames of silence played once the "
        "stream had stopped (adaptive mode).\n"
        "# TYPE tolvane_relay_adaptive_silence_frames_total counter\n"
        "tolvane_relay_adaptive_silence_frames_total 4800\n";
};

TEST_F(StatsForms, Json) {
    // The per_second values are plain differences and are not divided by the interval: packets
    // give 250 - 200 = 50, and the ring-full count gives the maximum minus 5, exact to the last
    // digit, although the interval is 0.99949. Times are printed with three decimals.
    EXPECT_EQ(
        format_json(now, before, 5123.0045, 0.99949),
        R"({"monotonic_s":5123.005,"interval_s":0.999,"total":{"packets":250,"drops":4)"
        R"(,"ring_full_frames":18446744073709551615,"lost":9,"late":3,"duplicates":2,"garbage":7)"
        R"(,"underruns":1,"silence_frames":480,"silences":3},"per_second":{"packets":50,"drops":3)"
        R"(,"ring_full_frames":18446744073709551610,"lost":7,"late":3,"duplicates":1,"garbage":7)"
        R"(,"underruns":1,"silence_frames":380,"silences":1})"
        R"(,"queue":{"fill_frames":481,"fill_ms":10.9,"sample_rate_hz":44100}})");
    // With no sample rate yet, the fill time must come out as 0.0. Dividing zero by zero would
    // give a NaN, which JSON cannot express.
    EXPECT_EQ(format_json(Reading{}, Reading{}, 0, 0),
              R"({"monotonic_s":0.000,"interval_s":0.000,"total":{"packets":0,"drops":0)"
              R"(,"ring_full_frames":0,"lost":0,"late":0,"duplicates":0,"garbage":0,"underruns":0)"
              R"(,"silence_frames":0,"silences":0},"per_second":{"packets":0,"drops":0)"
              R"(,"ring_full_frames":0,"lost":0,"late":0,"duplicates":0,"garbage":0,"underruns":0)"
              R"(,"silence_frames":0,"silences":0},"queue":{"fill_frames":0,"fill_ms":0.0)"
              R"(,"sample_rate_hz":0}})");
    // In adaptive mode silence_frames and silences leave both total and per_second, and a latency
    // object closes the line. Both readings carry the same adaptive values, so the nonzero counts
    // expected there prove that it prints totals: differences would all be 0.
    EXPECT_EQ(
        format_json(adaptive(now), adaptive(before), 7.5, 1),
        R"({"monotonic_s":7.500,"interval_s":1.000,"total":{"packets":250,"drops":4)"
        R"(,"ring_full_frames":18446744073709551615,"lost":9,"late":3,"duplicates":2,"garbage":7)"
        R"(,"underruns":1},"per_second":{"packets":50,"drops":3)"
        R"(,"ring_full_frames":18446744073709551610,"lost":7,"late":3,"duplicates":1,"garbage":7)"
        R"(,"underruns":1},"queue":{"fill_frames":481,"fill_ms":10.9,"sample_rate_hz":44100})"
        R"(,"latency":{"target_ms":10.00,"queued_ms":10.35,"ratio_ppm":-183.5,"underruns":2)"
        R"(,"dropped_frames":97,"concealments":5,"late_concealments":1,"concealed_frames":1440)"
        R"(,"late_datagrams":2,"stretched_frames":240,"silences":1,"silence_frames":4800}})");
}

// The silence counters belong to the default mode; adaptive mode counts its
// dry-outs in its own under-runs.
TEST_F(StatsForms, Prometheus) {
    // The order of the blocks counts too, as the whole output is compared as one string.
    EXPECT_EQ(format_prometheus(now),
              std::string(kPrometheusCounters) + kPrometheusSilence + kPrometheusQueue);
    EXPECT_EQ(format_prometheus(adaptive(now)),
              std::string(kPrometheusCounters) + kPrometheusQueue + kPrometheusLatency);
}

// Only the packet figure is a difference, 250 - 200 = 50. The drops and the ring-full count are
// totals, and the latter goes out unscaled under the label ring_full_samples although the field
// counts frames.
TEST_F(StatsForms, Text) {
    EXPECT_EQ(format_text("[stat]", now, before),
              "[stat] 50 pps  drops=4  ring_full_samples=18446744073709551615");
    // The earlier reading has no adaptive values here, so the second line must come from the
    // current one alone. Its late=1 is the count of late concealments, not the 2 late datagrams.
    // No line break follows the last line in either case.
    EXPECT_EQ(format_text("[mc-stat]", adaptive(now), before),
              "[mc-stat] 50 pps  drops=4  ring_full_samples=18446744073709551615\n"
              "[latency] target=10.0ms queued=10.3ms ratio=-183ppm underruns=2 dropped=97 "
              "concealments=5 late=1 concealed=1440");
}

// What a new row must get right for collectors to take it.
TEST(StatsFields, NamesAreUniqueAndWellFormed) {
    // regex_match has to cover the whole name, so one stray capital or dash anywhere fails. It
    // takes no string_view, hence the std::string built for each call.
    const std::regex metric_name("tolvane_relay_[a-z0-9_]+");
    std::set<std::string_view> metrics;
    // A JSON key must be unique only within its section: "underruns" appears among the counters
    // and again under latency. Metric names share one flat space and must differ across all rows.
    std::set<std::pair<Section, std::string_view>> keys;
    for (const Field& f : fields()) {
        EXPECT_TRUE(std::regex_match(std::string(f.metric), metric_name)) << f.metric;
        // insert() reports false in `second` when the name is already there, which is how a
        // duplicate shows.
        EXPECT_TRUE(metrics.insert(f.metric).second) << f.metric;
        EXPECT_TRUE(keys.insert({f.section, f.json}).second) << f.json;
        // The comparison works both ways: a counter without the _total suffix fails, and so does
        // any other type that has it.
        EXPECT_EQ(f.metric.ends_with("_total"), f.type == MetricType::Counter) << f.metric;
        // Reads as "a row in Counters implies the counter type". Rows of other sections may be of
        // either kind, as the latency block mixes gauges and counters.
        EXPECT_TRUE(f.section != Section::Counters || f.type == MetricType::Counter) << f.metric;
        // The text goes into the HELP line of the Prometheus output, which would otherwise explain
        // nothing.
        EXPECT_FALSE(f.help.empty()) << f.metric;
    }
}

}  // namespace
}  // namespace tolvane::stats
