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
                                     const audio::RingFillGauge& fill) {
    net::StatsReading r = net::read_rx_stats(rx);
    r.underruns = stream.underruns();
    r.queue_fill_frames = fill.samples() / 2;
    r.sample_rate = stream.valid() ? stream.grant().sample_rate : 0;
    return r;
}

}  // namespace tolvane
