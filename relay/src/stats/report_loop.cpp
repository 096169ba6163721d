/*
 * Turns successive readings into statistics lines and a metrics file that is replaced whole. The
 * loop keeps the previous reading and its time, so each line is formatted from a pair of readings,
 * while the metrics text comes from the newest alone. One last report follows once run_every
 * returns.
 */
#include "stats/report_loop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/log.hpp"
#include "core/periodic.hpp"
#include "core/unique_fd.hpp"
#include "core/write_all.hpp"
#include "stats/format.hpp"

namespace tolvane::stats {

Status write_file_atomically(const std::string& path, std::string_view text) {
    const std::string temp = path + ".tmp";
    {
        // O_TRUNC clears whatever an earlier interrupted write left under the same temporary name.
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid())
            return fail(Error::from_errno(errno).context("creating " + temp));
        // Readable by a collector running as another user, whatever the
        // service's umask: the numbers are no secret.
        if (::fchmod(fd.get(), 0644) != 0)
            return fail(Error::from_errno(errno).context("chmod " + temp));
        while (!text.empty()) {
            const ssize_t n = ::write(fd.get(), text.data(), text.size());
            // Interrupted before any byte was written, so the same text is tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(Error::from_errno(errno).context("writing " + temp));
            // A write may be short: if 600 of 1000 bytes went out, the next pass starts at the
            // remaining 400.
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0)
        return fail(Error::from_errno(errno).context("renaming " + temp + " to " + path));
    return {};
}

void report_loop(const Sinks& sinks, const StopSignal& stop, const std::function<Reading()>& read,
                 Clock::duration period) {
    if (stop.raised())
        return;
    Reading before;
    // The first line's interval is measured from here, against a default-constructed Reading.
    auto then = Clock::now();
    bool metrics_failing = false;
    const auto report = [&] {
        const Reading now = read();
        const auto at = Clock::now();
        std::string line;
        if (sinks.lines == Sinks::Lines::Text) {
            line = format_text(sinks.prefix, now, before);
        } else if (sinks.lines == Sinks::Lines::Json) {
            const auto seconds = [](Clock::duration d) {
                return std::chrono::duration<double>(d).count();
            };
            line = format_json(now, before, seconds(at.time_since_epoch()), seconds(at - then));
        }
        // Lines::None leaves the line empty, so not even a newline is written.
        if (!line.empty()) {
            line += '\n';
            write_all(sinks.out_fd, line);
        }
        if (sinks.metrics_file) {
            auto st = write_file_atomically(*sinks.metrics_file, format_prometheus(now));
            // One warning per run of failures, not one a second.
            if (!st && !metrics_failing)
                log::warn(log::kNet, "metrics file: {}", st.error().joined());
            // Success re-arms the warning: fail, fail, succeed, fail warns on the first and the
            // fourth.
            metrics_failing = !st;
        }
        // Moves on even if a write failed, so the next line covers its own interval only.
        before = now;
        then = at;
    };
    run_every(stop, period, false, report);
    // The part of a period since the last reading, so the lines add up to
    // every packet the session took.
    report();
}

}  // namespace tolvane::stats
