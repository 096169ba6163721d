/*
 * Describes each statistic once, as a table row holding its names, formats, section, mode and a
 * function that fetches it from a Reading. Code that prints a reading walks fields(), skips rows
 * that shown() rejects for the reading's mode, and calls the row's value function for the rest.
 * That check has to come first, because the rows of adaptive mode read a part that other readings
 * do not have. The templates here produce those functions from member pointers, so a row needs no
 * hand-written accessor. Nothing here changes at run time.
 */
#include "stats/fields.hpp"

#include <type_traits>

namespace tolvane::stats {

namespace {

// Brings a member to one of the two types Value can hold: the 32-bit sample rate widens to
// std::uint64_t, doubles stay doubles. The braces forbid narrowing, so a signed integer member
// fails to compile instead of turning a negative into a huge count.
template <class T>
Value value_of(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return double{v};
    else
        return std::uint64_t{v};
}

// Each member pointer makes a separate function with the plain signature that Field::value stores,
// so a row carries no state. The member's own type decides which alternative the Value holds, and
// the row's formats have to suit it.
template <auto Member>
Value of(const Reading& r) {
    return value_of(r.*Member);
}

// Read only while the reading has its adaptive part: fields of adaptive
// mode are shown only then.
template <auto Member>
Value adaptive(const Reading& r) {
    // Dereferencing an empty optional is undefined behaviour and nothing is tested here. The guard
    // is the row's mode: every row that uses this template is marked kAdaptiveMode, and a new one
    // must be as well.
    return value_of((*r.adaptive).*Member);
}

// Both branches yield a double, which the row's "{:.1f}" and its conversion to seconds rely on.
// 441 frames at 44100 Hz give 441 * 1000 / 44100 = 10.0 ms; a rate of 0, before any stream, gives
// 0.0 instead of a division by zero.
Value fill_ms(const Reading& r) {
    return r.sample_rate == 0 ? 0.0
                              : static_cast<double>(r.queue_fill_frames) * 1000.0 / r.sample_rate;
}

// Rows of this section must yield std::uint64_t, because their growth is computed as an integer
// difference for "per_second".
constexpr auto kCounters = Section::Counters;
constexpr auto kQueue = Section::Queue;
constexpr auto kLatency = Section::Latency;
constexpr auto kCounter = MetricType::Counter;
constexpr auto kGauge = MetricType::Gauge;
// Marks the two silence counters among the plain ones. Adaptive mode reports its own silences in
// the latency section, under other metric names, so a reading shows one pair or the other.
constexpr auto kDefaultMode = Mode::Default;
constexpr auto kAdaptiveMode = Mode::Adaptive;

constexpr Field kFields[] = {
    {.section = kCounters,
     .json = "packets",
     .metric = "tolvane_relay_packets_total",
     .type = kCounter,
     .help = "Audio datagrams played.",
     .text = "{} pps",
     .text_growth = true,
     .value = of<&Reading::packets>},
    {.section = kCounters,
     .json = "drops",
     .metric = "tolvane_relay_dropped_packets_total",
     .type = kCounter,
     .help = "Datagrams refused (unicast) or out of order (multicast).",
     .text = "drops={}",
     .value = of<&Reading::drops>},
    {.section = kCounters,
     .json = "ring_full_frames",
     .metric = "tolvane_relay_ring_full_frames_total",
     .type = kCounter,
     .help = "Stereo frames skipped because the queue was full.",
     .text = "ring_full_samples={}",
     .value = of<&Reading::ring_full_frames>},
    {.section = kCounters,
     .json = "lost",
     .metric = "tolvane_relay_lost_packets_total",
     .type = kCounter,
     .help = "Sequence numbers skipped over (gaps).",
     .value = of<&Reading::lost>},
    {.section = kCounters,
     .json = "late",
     .metric = "tolvane_relay_late_packets_total",
     .type = kCounter,
     .help = "Datagrams older than the last one taken.",
     .value = of<&Reading::late>},
    {.section = kCounters,
     .json = "duplicates",
     .metric = "tolvane_relay_duplicate_packets_total",
     .type = kCounter,
     .help = "Datagrams repeating the last one taken.",
     .value = of<&Reading::duplicates>},
    {.section = kCounters,
     .json = "garbage",
     .metric = "tolvane_relay_garbage_packets_total",
     .type = kCounter,
     .help = "Datagrams that were not readable audio of the session.",
     .value = of<&Reading::garbage>},
    {.section = kCounters,
     .json = "underruns",
     .metric = "tolvane_relay_underruns_total",
     .type = kCounter,
     .help = "Under-runs the output device reported.",
     .value = of<&Reading::underruns>},
    {.section = kCounters,
     .mode = kDefaultMode,
     .json = "silence_frames",
     .metric = "tolvane_relay_silence_frames_total",
     .type = kCounter,
     .help = "Frames of silence played because the queue had run dry.",
     .value = of<&Reading::silence_frames>},
    {.section = kCounters,
     .mode = kDefaultMode,
     .json = "silences",
     .metric = "tolvane_relay_silences_total",
     .type = kCounter,
     .help = "Runs of silence played because the queue had run dry.",
     .value = of<&Reading::silences>},

    {.section = kQueue,
     .json = "fill_frames",
     .metric = "tolvane_relay_queue_fill_frames",
     .type = kGauge,
     .help = "Frames waiting in the jitter buffer.",
     .value = of<&Reading::queue_fill_frames>},
    {.section = kQueue,
     .json = "fill_ms",
     .json_format = "{:.1f}",
     .metric = "tolvane_relay_queue_fill_seconds",
     .type = kGauge,
     .help = "Audio waiting in the jitter buffer.",
     .metric_in_seconds = true,
     .value = fill_ms},
    {.section = kQueue,
     .json = "sample_rate_hz",
     .metric = "tolvane_relay_sample_rate_hertz",
     .type = kGauge,
     .help = "Sample rate of the stream (0: none yet).",
     .value = of<&Reading::sample_rate>},

    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "target_ms",
     .json_format = "{:.2f}",
     .metric = "tolvane_relay_latency_target_seconds",
     .type = kGauge,
     .help = "The latency adaptive mode holds (the one it chose with --buffer-ms auto).",
     .metric_in_seconds = true,
     .text = "target={:.1f}ms",
     .value = adaptive<&AdaptiveReading::target_ms>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "queued_ms",
     .json_format = "{:.2f}",
     .metric = "tolvane_relay_latency_seconds",
     .type = kGauge,
     .help = "Filtered latency of the audio played over the stream's timeline.",
     .metric_in_seconds = true,
     .text = "queued={:.1f}ms",
     .value = adaptive<&AdaptiveReading::queued_ms>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "ratio_ppm",
     .json_format = "{:.1f}",
     .metric = "tolvane_relay_resample_ratio_ppm",
     .type = kGauge,
     .help = "Deviation of the resampling ratio from the nominal one.",
     .text = "ratio={:+.0f}ppm",
     .value = adaptive<&AdaptiveReading::ratio_ppm>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "underruns",
     .metric = "tolvane_relay_adaptive_underruns_total",
     .type = kCounter,
     .help = "Times the device under-ran (adaptive mode).",
     .text = "underruns={}",
     .value = adaptive<&AdaptiveReading::underruns>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "dropped_frames",
     .metric = "tolvane_relay_adaptive_dropped_frames_total",
     .type = kCounter,
     .help = "Frames dropped to come back to the target latency.",
     .text = "dropped={}",
     .value = adaptive<&AdaptiveReading::dropped_frames>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "concealments",
     .metric = "tolvane_relay_concealments_total",
     .type = kCounter,
     .help = "Concealments played for datagrams lost or not there in time.",
     .text = "concealments={}",
     .value = adaptive<&AdaptiveReading::concealments>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "late_concealments",
     .metric = "tolvane_relay_late_concealments_total",
     .type = kCounter,
     .help = "Concealments whose datagram came after all, too late to play.",
     .text = "late={}",
     .value = adaptive<&AdaptiveReading::late_concealments>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "concealed_frames",
     .metric = "tolvane_relay_concealed_frames_total",
     .type = kCounter,
     .help = "Frames concealed.",
     .text = "concealed={}",
     .value = adaptive<&AdaptiveReading::concealed_frames>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "late_datagrams",
     .metric = "tolvane_relay_late_datagrams_total",
     .type = kCounter,
     .help = "Datagrams that came after their frames had played (dropped).",
     .value = adaptive<&AdaptiveReading::late_datagrams>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "stretched_frames",
     .metric = "tolvane_relay_stretched_frames_total",
     .type = kCounter,
     .help = "Frames inserted to come up to the target latency.",
     .value = adaptive<&AdaptiveReading::stretched_frames>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "silences",
     .metric = "tolvane_relay_adaptive_silences_total",
     .type = kCounter,
     .help = "Runs of silence played once the stream had stopped (adaptive mode).",
     .value = adaptive<&AdaptiveReading::silences>},
    {.section = kLatency,
     .mode = kAdaptiveMode,
     .json = "silence_frames",
     .metric = "tolvane_relay_adaptive_silence_frames_total",
     .type = kCounter,
     .help = "Frames of silence played once the stream had stopped (adaptive mode).",
     .value = adaptive<&AdaptiveReading::silence_frames>},
};

}  // namespace

// The span points at a constant table with static storage, so it and the string views in its rows
// stay valid for the whole run and can be kept without copying.
std::span<const Field> fields() {
    return kFields;
}

}  // namespace tolvane::stats
