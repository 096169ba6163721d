#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/alsa_sink.hpp"

namespace tolvane::bench {

// A latency marker as the simulator reports it: its index and when it left
// (CLOCK_MONOTONIC ns).
struct SentMarker {
    std::uint64_t index = 0;
    std::int64_t sent_ns = 0;
};

// The "marker K T" lines of the simulator's standard output.
std::vector<SentMarker> parse_markers(std::string_view sim_stdout);

// A stereo frame as 16-bit values, whatever format the device was given.
struct StereoFrame {
    std::int16_t left = 0, right = 0;
};
std::vector<StereoFrame> stereo_frames(const testing::Recording& recording);

// Where the markers are heard: the first frame of each marker in the sink's
// recording (full scale, then its opposite, on the left channel).
std::vector<std::uint64_t> find_markers(const std::vector<StereoFrame>& frames);

// When recording frame `frame` was heard (CLOCK_MONOTONIC ns), from the
// sink's per-period log; -1 when it was not heard (yet). Within a period the
// frames are taken at the nominal rate: a device clock N ppm off moves them by
// N ppm of the period at most.
std::int64_t heard_at(const std::vector<testing::HeardMark>& heard, std::uint64_t frame,
                      std::uint32_t rate);

// When the device ran dry (CLOCK_MONOTONIC ns), between recording frames
// `from` and `to`: at each place where consecutive periods of the heard log
// are not one stream (the sink restarted after an under-run), the end of what
// the first stream held, all of which was played before it ran dry.
std::vector<std::int64_t> underrun_times(const std::vector<testing::HeardMark>& heard,
                                         std::uint64_t from, std::uint64_t to, std::uint32_t rate);

// One heard marker: when it was sent (CLOCK_MONOTONIC ns) and how long it
// took until it was heard.
struct LatencyPoint {
    std::int64_t sent_ns = 0;
    double latency_ms = 0;
};

struct PlayFigures {
    std::vector<double> latency_ms;         // send to heard, one per marker heard
    std::vector<LatencyPoint> series;       // the same latencies with their send times, in order
    std::uint64_t markers_sent = 0;         // sent inside the measuring window
    std::uint64_t frames_lost = 0;          // sent but never played
    std::uint64_t silence_frames = 0;       // silence played in the stream (ring ran empty)
    std::vector<std::int64_t> underrun_ns;  // when the device ran dry, one per under-run
};

// What a run of the relay played, measured between the first and the last
// marker sent inside [from_ns, to_ns]. The signal sent must never be silent:
// every silent frame counts as silence the relay played for want of audio. `interval_frames` is the
// marker spacing, a whole number of packets, so the stream holds exactly that many frames from one
// marker to the next. A heard marker belongs to the latest marker sent before it was heard, so
// latencies must stay below the spacing.
PlayFigures measure_play(const testing::Recording& recording,
                         const std::vector<testing::HeardMark>& heard,
                         const std::vector<SentMarker>& sent, std::uint64_t interval_frames,
                         std::int64_t from_ns, std::int64_t to_ns);

// One marker heard by two players of the same stream: when it was sent, and
// how much later the second one heard it than the first (negative: earlier).
struct OffsetPoint {
    std::int64_t sent_ns = 0;
    double offset_ms = 0;
};

// The offsets of the markers both series hold (matched by their send time),
// in order.
std::vector<OffsetPoint> offsets(const std::vector<LatencyPoint>& first,
                                 const std::vector<LatencyPoint>& second);

// The nearest-rank percentile `p` (0..100) of `values`; 0 when empty.
double percentile(std::vector<double> values, double p);

// The median latency of the markers sent inside [from_ns, to_ns]; nullopt
// when none was. Comparing the first seconds of a run with its last shows
// whether the latency drifts.
std::optional<double> median_between(const std::vector<LatencyPoint>& series, std::int64_t from_ns,
                                     std::int64_t to_ns);

// How long after a send stall the latency settled back: the time from
// `stall_end_ns` to the send time of the first marker from which on every
// marker's latency is within `tolerance_ms` of the median of the markers sent
// before `stall_from_ns` (0 when the stall never moved it). nullopt when no
// marker was sent before the stall, or when the latency never settled back
// for good until the last marker.
std::optional<double> recovery_ms(const std::vector<LatencyPoint>& series,
                                  std::int64_t stall_from_ns, std::int64_t stall_end_ns,
                                  double tolerance_ms = 1.0);

}  // namespace tolvane::bench
