/*
 * Decides where a session's statistics go and gathers the numbers for one report. A reading starts
 * from the receive counters, then adds the output stream's figures, the ring fill and what the
 * render shares. `output.silence` and `output.adaptive` may each be null, and the fields fed from
 * them are then left as they were.
 */
#include "main/session_stats.hpp"

namespace tolvane {

namespace {

// Each counter is loaded on its own with relaxed order, so a reading taken while packets arrive is
// not one consistent snapshot: `packets` may be slightly older than `late`.
stats::Reading read_rx_stats(const net::RxStats& rx) {
    constexpr auto relaxed = std::memory_order_relaxed;
    stats::Reading r;
    r.packets = rx.packets.load(relaxed);
    r.drops = rx.drops.load(relaxed);
    r.ring_full_frames = rx.ring_full_samples.load(relaxed);
    r.lost = rx.lost.load(relaxed);
    r.late = rx.late.load(relaxed);
    r.duplicates = rx.duplicates.load(relaxed);
    r.garbage = rx.garbage.load(relaxed);
    return r;
}

}  // namespace

std::optional<stats::Sinks> session_stats_sinks(StatsFormat format, std::string_view prefix,
                                                const std::optional<std::string>& metrics_file) {
    // A metrics file alone is enough to need the worker; `lines` then stays None and no text or
    // JSON lines are asked for.
    if (format == StatsFormat::None && !metrics_file)
        return std::nullopt;
    stats::Sinks sinks{.lines = stats::Sinks::Lines::None,
                       .prefix = prefix,
                       .metrics_file = metrics_file,
                       .out_fd = 1};
    switch (format) {
        case StatsFormat::None:
            sinks.lines = stats::Sinks::Lines::None;
            break;
        case StatsFormat::Text:
            sinks.lines = stats::Sinks::Lines::Text;
            break;
        case StatsFormat::Json:
            sinks.lines = stats::Sinks::Lines::Json;
            break;
    }
    return sinks;
}

stats::Reading read_session_stats(const net::RxStats& rx, const audio::AudioOutput& output,
                                  const audio::RingFillGauge& fill) {
    const audio::OutputStream& stream = output.stream;
    stats::Reading r = read_rx_stats(rx);
    r.underruns = stream.underruns();
    if (const audio::SilenceCount* silence = output.silence.get()) {
        r.silence_frames = silence->silent_frames();
        r.silences = silence->runs();
    }
    // The gauge counts single samples and a stereo frame has two, so 960 samples are reported as
    // 480 frames.
    r.queue_fill_frames = fill.samples() / 2;
    // The grant is read only from a valid stream; without one the rate is reported as 0.
    r.sample_rate = stream.valid() ? stream.grant().sample_rate : 0;
    if (const audio::adaptive::PlayoutStats* adaptive = output.adaptive.get()) {
        constexpr auto relaxed = std::memory_order_relaxed;
        const auto& a = *adaptive;
        // The under-run count is the stream's, copied from the reading above. The silence counts
        // here come from the adaptive statistics and are separate from the ones taken from
        // `output.silence`.
        r.adaptive = stats::AdaptiveReading{.target_ms = a.target_ms.load(relaxed),
                                            .queued_ms = a.queued_ms.load(relaxed),
                                            .ratio_ppm = a.ratio_ppm.load(relaxed),
                                            .underruns = r.underruns,
                                            .concealments = a.concealments.load(relaxed),
                                            .late_concealments = a.late_concealments.load(relaxed),
                                            .concealed_frames = a.concealed_frames.load(relaxed),
                                            .late_datagrams = a.late_datagrams.load(relaxed),
                                            .dropped_frames = a.dropped_frames.load(relaxed),
                                            .stretched_frames = a.stretched_frames.load(relaxed),
                                            .silences = a.silences.load(relaxed),
                                            .silence_frames = a.silence_frames.load(relaxed)};
    }
    return r;
}

}  // namespace tolvane
