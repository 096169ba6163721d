#include "e2e/heard_latency.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace tolvane::bench {

namespace {

// A marker is 4 frames alternating between full scale and its opposite:
// nothing else in the stream bends as sharply. The bend of frame f is
// |x[f-1] - 2 x[f] + x[f+1]| on the left channel: at least 81000 at a
// marker's first frame as sent, and about 90000 still after a resampler (the
// adaptive mode) smeared the marker over a few frames; at most 2 x 17000 for
// a hard edge of the signal into or out of silence, and a few dozen for the
// 440 Hz signal itself.
constexpr std::int32_t kMarkerBend = 50000;
// A marker's bend, smeared by a resampler's filter, fits in this many frames;
// markers are thousands of frames apart.
constexpr std::size_t kMarkerSpan = 32;

// A restart of the sink shows as a step of more than this between where the
// heard log's next period would have been at the nominal rate and where it
// is: rounding makes the steps within one run a nanosecond or two at most,
// and a device clock that runs up to 1000 ppm fast or slow moves them by
// that share of the period (a restart takes far longer than either).
constexpr std::int64_t kRestartNs = 1000;
constexpr std::int64_t kDeviceClockPpm = 1000;

bool silent(StereoFrame f) {
    return f.left == 0 && f.right == 0;
}

// Silent frames inside [from, to): the signal sent is never silent.
std::uint64_t silence_between(const std::vector<StereoFrame>& frames, std::uint64_t from,
                              std::uint64_t to) {
    return static_cast<std::uint64_t>(
        std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(from),
                      frames.begin() + static_cast<std::ptrdiff_t>(to), silent));
}

std::int64_t frames_ns(std::uint64_t frames, std::uint32_t rate) {
    return static_cast<std::int64_t>(static_cast<unsigned __int128>(frames) * 1'000'000'000u /
                                     rate);
}

}  // namespace

std::vector<SentMarker> parse_markers(std::string_view sim_stdout) {
    std::vector<SentMarker> markers;
    std::istringstream in{std::string(sim_stdout)};
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string word;
        SentMarker m;
        if (fields >> word >> m.index >> m.sent_ns && word == "marker")
            markers.push_back(m);
    }
    return markers;
}

std::vector<StereoFrame> stereo_frames(const testing::Recording& recording) {
    std::vector<StereoFrame> frames;
    if (recording.channels != 2)
        return frames;
    frames.reserve(recording.frames());
    for (std::size_t f = 0; f < recording.frames(); ++f) {
        if (recording.format == "S16_LE") {
            frames.push_back({recording.s16[2 * f], recording.s16[2 * f + 1]});
            continue;
        }
        // The relay scales 16-bit samples by 2^-15, so this is exact.
        auto s16 = [](float v) {
            return static_cast<std::int16_t>(
                std::clamp(std::lround(v * 32768.0f), -32768l, 32767l));
        };
        frames.push_back({s16(recording.f32[2 * f]), s16(recording.f32[2 * f + 1])});
    }
    return frames;
}

std::vector<std::uint64_t> find_markers(const std::vector<StereoFrame>& frames) {
    const std::size_t n = frames.size();
    auto bend = [&](std::size_t f) {
        return std::abs(std::int32_t{frames[f - 1].left} - 2 * std::int32_t{frames[f].left} +
                        std::int32_t{frames[f + 1].left});
    };
    std::vector<std::uint64_t> at;
    for (std::size_t f = 1; f + 1 < n; ++f) {
        if (bend(f) <= kMarkerBend)
            continue;
        // Where the marker begins: the first frame bent half as much as its
        // sharpest. As sent, that is its first frame exactly.
        std::int32_t peak = 0;
        for (std::size_t g = f; g < std::min(f + kMarkerSpan, n - 1); ++g)
            peak = std::max(peak, bend(g));
        std::size_t start = f > kMarkerSpan / 4 ? f - kMarkerSpan / 4 : 1;
        while (2 * bend(start) < peak)
            ++start;
        at.push_back(start);
        f += kMarkerSpan;
    }
    return at;
}

std::int64_t heard_at(const std::vector<testing::HeardMark>& heard, std::uint64_t frame,
                      std::uint32_t rate) {
    auto next =
        std::upper_bound(heard.begin(), heard.end(), frame,
                         [](std::uint64_t f, const testing::HeardMark& m) { return f < m.frame; });
    // The last period may still be playing: only a period followed by another is known whole.
    if (next == heard.begin() || next == heard.end())
        return -1;
    const auto& period = *std::prev(next);
    return static_cast<std::int64_t>(period.monotonic_ns) + frames_ns(frame - period.frame, rate);
}

std::vector<std::int64_t> underrun_times(const std::vector<testing::HeardMark>& heard,
                                         std::uint64_t from, std::uint64_t to, std::uint32_t rate) {
    std::vector<std::int64_t> at;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        const auto& a = heard[i - 1];
        const auto& b = heard[i];
        if (a.frame < from || b.frame > to)
            continue;
        const std::int64_t span = frames_ns(b.frame - a.frame, rate);
        const std::int64_t expected = static_cast<std::int64_t>(a.monotonic_ns) + span;
        if (static_cast<std::int64_t>(b.monotonic_ns) - expected >
            kRestartNs + span / 1'000'000 * kDeviceClockPpm)
            at.push_back(expected);
    }
    return at;
}

PlayFigures measure_play(const testing::Recording& recording,
                         const std::vector<testing::HeardMark>& heard,
                         const std::vector<SentMarker>& sent, std::uint64_t interval_frames,
                         std::int64_t from_ns, std::int64_t to_ns) {
    PlayFigures out;
    auto in_window = [&](const SentMarker& m) {
        return m.sent_ns >= from_ns && m.sent_ns <= to_ns;
    };
    out.markers_sent =
        static_cast<std::uint64_t>(std::count_if(sent.begin(), sent.end(), in_window));

    const auto frames = stereo_frames(recording);
    struct Match {
        std::uint64_t index, frame;
    };
    std::vector<Match> matches;
    for (std::uint64_t frame : find_markers(frames)) {
        const std::int64_t h = heard_at(heard, frame, recording.rate);
        if (h < 0)
            continue;
        auto after =
            std::upper_bound(sent.begin(), sent.end(), h,
                             [](std::int64_t t, const SentMarker& m) { return t < m.sent_ns; });
        if (after == sent.begin())
            continue;
        const SentMarker& m = *std::prev(after);
        // A concealment that repeats the audio just played repeats a marker
        // in it too: the marker was heard when it first played.
        if (!in_window(m) || (!matches.empty() && matches.back().index == m.index))
            continue;
        out.latency_ms.push_back(static_cast<double>(h - m.sent_ns) / 1e6);
        out.series.push_back({m.sent_ns, out.latency_ms.back()});
        matches.push_back({m.index, frame});
    }
    if (matches.empty())
        return out;

    for (std::size_t i = 1; i < matches.size(); ++i) {
        const Match& a = matches[i - 1];
        const Match& b = matches[i];
        if (b.index <= a.index)
            continue;  // one marker matched twice (a latency beyond the spacing)
        const std::uint64_t gap = silence_between(frames, a.frame, b.frame);
        const std::uint64_t played = b.frame - a.frame - gap;
        const std::uint64_t sent_frames = (b.index - a.index) * interval_frames;
        out.silence_frames += gap;
        if (sent_frames > played)
            out.frames_lost += sent_frames - played;
    }
    out.underrun_ns =
        underrun_times(heard, matches.front().frame, matches.back().frame, recording.rate);
    return out;
}

std::vector<OffsetPoint> offsets(const std::vector<LatencyPoint>& first,
                                 const std::vector<LatencyPoint>& second) {
    std::vector<OffsetPoint> out;
    auto b = second.begin();
    for (const auto& a : first) {
        while (b != second.end() && b->sent_ns < a.sent_ns)
            ++b;
        if (b != second.end() && b->sent_ns == a.sent_ns)
            out.push_back({a.sent_ns, b->latency_ms - a.latency_ms});
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::optional<double> median_between(const std::vector<LatencyPoint>& series, std::int64_t from_ns,
                                     std::int64_t to_ns) {
    std::vector<double> in;
    for (const auto& p : series)
        if (p.sent_ns >= from_ns && p.sent_ns <= to_ns)
            in.push_back(p.latency_ms);
    if (in.empty())
        return std::nullopt;
    return percentile(std::move(in), 50);
}

std::optional<double> recovery_ms(const std::vector<LatencyPoint>& series,
                                  std::int64_t stall_from_ns, std::int64_t stall_end_ns,
                                  double tolerance_ms) {
    const auto before =
        median_between(series, std::numeric_limits<std::int64_t>::min(), stall_from_ns - 1);
    if (!before || series.back().sent_ns < stall_from_ns)
        return std::nullopt;
    // Walk back from the last marker to the first one of the settled tail.
    std::size_t settled = series.size();
    while (settled > 0 && std::abs(series[settled - 1].latency_ms - *before) <= tolerance_ms)
        --settled;
    if (settled == series.size())
        return std::nullopt;
    if (settled == 0 || series[settled - 1].sent_ns < stall_from_ns)
        return 0.0;  // every marker since the stall began was within the tolerance
    return std::max(0.0, static_cast<double>(series[settled].sent_ns - stall_end_ns) / 1e6);
}

}  // namespace tolvane::bench
