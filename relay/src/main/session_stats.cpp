#include "main/session_stats.hpp"

namespace tolvane {

std::optional<net::StatsSinks> session_stats_sinks(StatsFormat format, std::string_view prefix,
                                                   const std::optional<std::string>& metrics_file) {
    if (format == StatsFormat::None && !metrics_file)
        return std::nullopt;
    net::StatsSinks sinks{.lines = net::StatsSinks::Lines::None,
                          .prefix = prefix,
                          .metrics_file = metrics_file,
                          .out_fd = 1};
    switch (format) {
        case StatsFormat::None:
            sinks.lines = net::StatsSinks::Lines::None;
            break;
        case StatsFormat::Text:
            sinks.lines = net::StatsSinks::Lines::Text;
            break;
        case StatsFormat::Json:
            sinks.lines = net::StatsSinks::Lines::Json;
            break;
    }
    return sinks;
}

net::StatsReading read_session_stats(const net::RxStats& rx, const audio::OutputStream& stream,
                                     const audio::RingFillGauge& fill,
                                     const audio::AdaptiveLink* adaptive) {
    net::StatsReading r = net::read_rx_stats(rx);
    r.underruns = stream.underruns();
    r.queue_fill_frames = fill.samples() / 2;
    r.sample_rate = stream.valid() ? stream.grant().sample_rate : 0;
    if (adaptive) {
        constexpr auto relaxed = std::memory_order_relaxed;
        r.adaptive =
            net::AdaptiveReading{.target_ms = adaptive->target_ms,
                                 .queued_ms = adaptive->queued_ms.load(relaxed),
                                 .ratio_ppm = adaptive->ratio_ppm.load(relaxed),
                                 .underruns = adaptive->underruns.load(relaxed) + r.underruns,
                                 .dropped_frames = adaptive->dropped_frames.load(relaxed),
                                 .concealed_gaps = adaptive->concealed_gaps.load(relaxed),
                                 .concealed_frames = adaptive->concealed_frames.load(relaxed)};
    }
    return r;
}

}  // namespace tolvane
