/*
 * Turns the figures of a running session into output once per period: a text or JSON line, and a
 * metrics file if one is wanted. stats_report_loop holds the only state, the previous reading and
 * its time, as locals; each pass calls its read callback, formats the reading against the previous
 * one, writes it out, then makes it the new baseline. The formatters are pure functions of their
 * arguments. Plain counters reach JSON and Prometheus through one shared table, while queue and
 * latency figures are spelled out in each formatter.
 */
#include "net/stats_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/periodic.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"
#include "net/stats_loop.hpp"

namespace tolvane::net {

namespace {

// The member pointer lets one loop take the same figure from two readings, as in now.*c.field -
// before.*c.field. It accepts only std::uint64_t members, so the 32-bit sample rate cannot be a
// row.
struct Counter {
    const char* json;  // key in "total" and "per_second"
    const char* name;  // metric name
    const char* help;
    std::uint64_t StatsReading::*field;
};

// Row order is output order. A new row appears in "total", "per_second" and the metrics file at
// once, but not in the text line, whose figures are passed one by one.
constexpr Counter kCounters[] = {
    {"packets", "tolvane_relay_packets_total", "Audio datagrams played.", &StatsReading::packets},
    {"drops", "tolvane_relay_dropped_packets_total",
     "Datagrams refused (unicast) or out of order (multicast).", &StatsReading::drops},
    {"ring_full_frames", "tolvane_relay_ring_full_frames_total",
     "Stereo frames skipped because the queue was full.", &StatsReading::ring_full_samples},
    {"lost", "tolvane_relay_lost_packets_total", "Sequence numbers skipped over (gaps).",
     &StatsReading::lost},
    {"late", "tolvane_relay_late_packets_total", "Datagrams older than the last one taken.",
     &StatsReading::late},
    {"duplicates", "tolvane_relay_duplicate_packets_total",
     "Datagrams repeating the last one taken.", &StatsReading::duplicates},
    {"garbage", "tolvane_relay_garbage_packets_total",
     "Datagrams that were not readable audio of the session.", &StatsReading::garbage},
    {"underruns", "tolvane_relay_underruns_total", "Under-runs the output device reported.",
     &StatsReading::underruns},
};

// 480 frames at 48000 Hz give 480 * 1000 / 48000 = 10.0 ms. Before a stream the rate is 0, and
// dividing by it would put a NaN or infinity into the JSON, which has no such numbers.
double fill_ms(const StatsReading& r) {
    return r.sample_rate == 0 ? 0.0
                              : static_cast<double>(r.queue_fill_frames) * 1000.0 / r.sample_rate;
}

}  // namespace

// Each load is atomic, but the set is not a snapshot of one instant: a datagram counted between
// two loads may show in one counter now and in another only at the next reading.
StatsReading read_rx_stats(const RxStats& stats) {
    StatsReading r;
    r.packets = stats.packets.load(std::memory_order_relaxed);
    r.drops = stats.drops.load(std::memory_order_relaxed);
    r.ring_full_samples = stats.ring_full_samples.load(std::memory_order_relaxed);
    r.lost = stats.lost.load(std::memory_order_relaxed);
    r.late = stats.late.load(std::memory_order_relaxed);
    r.duplicates = stats.duplicates.load(std::memory_order_relaxed);
    r.garbage = stats.garbage.load(std::memory_order_relaxed);
    return r;
}

// No counter in `now` may be below its value in `before`, or the unsigned difference wraps to a
// huge number. Growth is not divided by the interval: 1000 then 1050 packets print 50 whether 1 s
// or 0.4 s passed, so a true rate needs "interval_s".
std::string format_stats_json(const StatsReading& now, const StatsReading& before,
                              double monotonic_s, double interval_s) {
    std::string total, per_second;
    for (const Counter& c : kCounters) {
        // Both strings gain a member on each pass, so one emptiness test serves both. It has to
        // come before the append to `total`, or the first member would get a comma too.
        const std::string_view sep = total.empty() ? "" : ",";
        total += fmt::format("{}\"{}\":{}", sep, c.json, now.*c.field);
        per_second += fmt::format("{}\"{}\":{}", sep, c.json, now.*c.field - before.*c.field);
    }
    // Brings its own leading comma and stays empty outside adaptive mode, so it can follow the
    // queue object directly. Doubled braces are fmt's escape for literal ones.
    std::string latency;
    if (const auto& a = now.adaptive)
        latency = fmt::format(
            ",\"latency\":{{\"target_ms\":{:.2f},\"queued_ms\":{:.2f},\"ratio_ppm\":{:.1f},"
            "\"underruns\":{},\"concealments\":{},\"late_concealments\":{},"
            "\"concealed_frames\":{},\"late_datagrams\":{},\"dropped_frames\":{},"
            "\"stretched_frames\":{},\"silences\":{},\"silence_frames\":{}}}",
            a->target_ms, a->queued_ms, a->ratio_ppm, a->underruns, a->concealments,
            a->late_concealments, a->concealed_frames, a->late_datagrams, a->dropped_frames,
            a->stretched_frames, a->silences, a->silence_frames);
    return fmt::format(
        "{{\"monotonic_s\":{:.3f},\"interval_s\":{:.3f},\"total\":{{{}}},\"per_second\":{{{}}},"
        "\"queue\":{{\"fill_frames\":{},\"fill_ms\":{:.1f},\"sample_rate_hz\":{}}}{}}}",
        monotonic_s, interval_s, total, per_second, now.queue_fill_frames, fill_ms(now),
        now.sample_rate, latency);
}

// The arguments are matched by position and do not follow the struct's order, so text and
// arguments must change together. The counts are totals, not growth. The plus flag gives the ratio
// a sign either way: 183.4 prints +183ppm, -20 prints -20ppm.
std::string format_latency_line(const AdaptiveReading& a) {
    return fmt::format(
        "[latency] target={:.1f}ms queued={:.1f}ms ratio={:+.0f}ppm underruns={} dropped={} "
        "concealed={} concealments={} late={}",
        a.target_ms, a.queued_ms, a.ratio_ppm, a.underruns, a.dropped_frames, a.concealed_frames,
        a.concealments, a.late_concealments);
}

std::string format_prometheus(const StatsReading& now) {
    std::string out;
    for (const Counter& c : kCounters)
        out += fmt::format("# HELP {0} {1}\n# TYPE {0} counter\n{0} {2}\n", c.name, c.help,
                           now.*c.field);
    // The generic value lets integers and doubles share one template; {0} repeats the name on the
    // HELP, TYPE and sample lines.
    const auto gauge = [&out](std::string_view name, std::string_view help, auto value) {
        out += fmt::format("# HELP {0} {1}\n# TYPE {0} gauge\n{0} {2}\n", name, help, value);
    };
    gauge("tolvane_relay_queue_fill_frames", "Frames waiting in the jitter buffer.",
          now.queue_fill_frames);
    gauge("tolvane_relay_queue_fill_seconds", "Audio waiting in the jitter buffer.",
          fill_ms(now) / 1000.0);
    gauge("tolvane_relay_sample_rate_hertz", "Sample rate of the stream (0: none yet).",
          now.sample_rate);
    // Outside adaptive mode these series are absent rather than 0, so a collector can tell the
    // modes apart.
    if (const auto& a = now.adaptive) {
        gauge("tolvane_relay_latency_target_seconds", "The latency adaptive mode holds.",
              a->target_ms / 1000.0);
        gauge("tolvane_relay_latency_seconds", "Filtered latency of the newest audio.",
              a->queued_ms / 1000.0);
        gauge("tolvane_relay_resample_ratio_ppm",
              "Deviation of the resampling ratio from the nominal one.", a->ratio_ppm);
        const auto counter = [&out](std::string_view name, std::string_view help,
                                    std::uint64_t value) {
            out += fmt::format("# HELP {0} {1}\n# TYPE {0} counter\n{0} {2}\n", name, help, value);
        };
        // The "adaptive" in this name keeps it distinct from tolvane_relay_underruns_total in the
        // table; a metric name may be declared only once in the file.
        counter("tolvane_relay_adaptive_underruns_total",
                "Times the device under-ran (adaptive mode).", a->underruns);
        counter("tolvane_relay_concealments_total",
                "Concealments played for datagrams lost or not there in time.", a->concealments);
        counter("tolvane_relay_late_concealments_total",
                "Concealments whose datagram came after all, too late.", a->late_concealments);
        counter("tolvane_relay_concealed_frames_total", "Frames concealed.", a->concealed_frames);
        counter("tolvane_relay_late_datagrams_total",
                "Datagrams that came after their frames had played.", a->late_datagrams);
        counter("tolvane_relay_adaptive_dropped_frames_total",
                "Frames dropped to come back to the target latency.", a->dropped_frames);
        counter("tolvane_relay_stretched_frames_total",
                "Frames inserted to come up to the target latency.", a->stretched_frames);
        counter("tolvane_relay_adaptive_silences_total",
                "Runs of silence played once the stream had stopped.", a->silences);
        counter("tolvane_relay_adaptive_silence_frames_total",
                "Frames of silence played once the stream had stopped.", a->silence_frames);
    }
    return out;
}

// The temporary file sits in the same directory because a rename cannot cross file systems. If a
// step before the rename fails, `path` keeps its old content. The temporary name is fixed, so a
// given path needs a single writer at a time.
Status write_file_atomically(const std::string& path, std::string_view text) {
    const std::string temp = path + ".tmp";
    {
        // O_TRUNC clears what an earlier failed attempt may have left behind. The enclosing block
        // ends the descriptor's life before the rename.
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid())
            return fail(Error::from_errno(errno).context("creating " + temp));
        // Readable by a collector running as another user, whatever the
        // service's umask: the numbers are no secret.
        if (::fchmod(fd.get(), 0644) != 0)
            return fail(Error::from_errno(errno).context("chmod " + temp));
        // A write may take only part of the text: if 4096 of 10000 bytes go, the next pass offers
        // the other 5904. Empty text skips the loop and yields an empty file.
        while (!text.empty()) {
            const ssize_t n = ::write(fd.get(), text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(Error::from_errno(errno).context("writing " + temp));
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        return fail(Error::from_errno(errno).context("renaming " + temp + " to " + path));
    return {};
}

void stats_report_loop(const StatsSinks& sinks, const StopSignal& stop,
                       const std::function<StatsReading()>& read, Clock::duration period) {
    // Without this return the closing report would still print a line for a session that never
    // ran.
    if (stop.raised())
        return;
    // Starts at zero, so the growth in the first report is everything counted up to then.
    StatsReading before;
    auto then = Clock::now();
    bool metrics_failing = false;
    const auto report = [&] {
        const StatsReading now = read();
        // Taken right after the reading, so the interval spans reading to reading and leaves the
        // time spent on output to the next one.
        const auto at = Clock::now();
        std::string line;
        if (sinks.lines == StatsSinks::Lines::Text) {
            // Only packets are given as growth; the other two are running totals.
            line = format_stats_line(sinks.prefix, now.packets - before.packets, now.drops,
                                     now.ring_full_samples);
            if (now.adaptive)
                line += '\n' + format_latency_line(*now.adaptive);
        } else if (sinks.lines == StatsSinks::Lines::Json) {
            const auto seconds = [](Clock::duration d) {
                return std::chrono::duration<double>(d).count();
            };
            line =
                format_stats_json(now, before, seconds(at.time_since_epoch()), seconds(at - then));
        }
        // With Lines::None the line stays empty and nothing is written, yet the metrics file below
        // is still refreshed.
        if (!line.empty()) {
            line += '\n';
            write_all(sinks.out_fd, line);
        }
        if (sinks.metrics_file) {
            auto st = write_file_atomically(*sinks.metrics_file, format_prometheus(now));
            // One warning per run of failures, not one a second.
            if (!st && !metrics_failing)
                log::warn(log::kNet, "metrics file: {}", st.error().joined());
            // A success re-arms the warning: fail, fail, success, fail logs two.
            metrics_failing = !st;
        }
        // Moves on even if a write failed, so the growth of a lost line is not added to the next
        // one.
        before = now;
        then = at;
    };
    run_every(stop, period, false, report);
    // The part of a period since the last reading, so the lines add up to
    // every packet the session took.
    report();
}

}  // namespace tolvane::net
