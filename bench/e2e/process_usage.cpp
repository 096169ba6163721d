/*
 * Reads CPU time, peak memory, context switches and run time of a process from /proc, and turns
 * pairs of snapshots into rates and differences. The caller takes a snapshot at each end of a
 * window, and the comparing functions match threads by TID, treating a counter that went backwards
 * as a new thread's. Processes and threads may end at any moment, so a failed read gives nullopt
 * or leaves the thread out.
 */
#include "e2e/process_usage.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/heard_latency.hpp"

namespace tolvane::bench {

namespace {

// Calls `read(tid, dir)` for each thread the process has now, with its
// /proc/PID/task/TID directory; a thread may end meanwhile, so `read` skips
// what it cannot read.
template <class Read>
void for_each_thread(pid_t pid, Read&& read) {
    // With the error code, a process that is already gone gives an empty range instead of an
    // exception.
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        pid_t tid = 0;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc{})
            read(tid, entry.path());
    }
}

}  // namespace

std::optional<ProcessUsage> read_usage(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(dir + "/stat");
    std::string stat;
    if (!std::getline(stat_file, stat))
        return std::nullopt;
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // Skipping the parenthesis and the space after it lands on field 3, the state. The loop drops
    // fields 3 to 13, which leaves utime (14) and stime (15) next.
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime))
        return std::nullopt;

    ProcessUsage usage;
    // Both counts are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
    usage.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(dir + "/status");
    // A process without this line keeps a peak of 0; the CPU figure is still returned.
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            std::istringstream(line.substr(6)) >> usage.peak_rss_kib;
            break;
        }
    }
    return usage;
}

std::vector<ThreadSwitches> read_thread_switches(pid_t pid) {
    std::vector<ThreadSwitches> threads;
    for_each_thread(pid, [&](pid_t tid, const std::filesystem::path& dir) {
        ThreadSwitches t;
        t.tid = tid;
        std::ifstream comm(dir / "comm");
        if (!std::getline(comm, t.name))
            return;
        std::ifstream status(dir / "status");
        int found = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                std::uint64_t n = 0;
                std::istringstream(line.substr(line.find(':') + 1)) >> n;
                t.switches += n;
                ++found;
            }
        }
        // Both counters must have been seen. A thread that ended halfway through the read would
        // otherwise enter with too low a count.
        if (found == 2)
            threads.push_back(std::move(t));
    });
    std::sort(threads.begin(), threads.end(),
              [](const ThreadSwitches& a, const ThreadSwitches& b) { return a.tid < b.tid; });
    return threads;
}

std::vector<ThreadWakeups> wakeups_per_second(const std::vector<ThreadSwitches>& before,
                                              const std::vector<ThreadSwitches>& after,
                                              double seconds) {
    std::vector<ThreadWakeups> out;
    if (seconds <= 0)
        return out;
    // Two threads named "io" that go from 300 to 500 and from 0 to 100 switches in 10 s add up to
    // 20 + 10 = 30 per second. Names keep the order in which they first appear in `after`.
    for (const auto& t : after) {
        auto was = std::find_if(before.begin(), before.end(),
                                [&](const ThreadSwitches& b) { return b.tid == t.tid; });
        // A TID reused by a new thread counts from zero.
        const std::uint64_t from =
            was != before.end() && was->name == t.name && was->switches <= t.switches
                ? was->switches
                : 0;
        const double rate = static_cast<double>(t.switches - from) / seconds;
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const ThreadWakeups& w) { return w.name == t.name; });
        if (same == out.end())
            out.push_back({t.name, rate});
        else
            same->per_second += rate;
    }
    return out;
}

std::vector<ThreadRunTime> read_thread_run_times(pid_t pid) {
    std::vector<ThreadRunTime> threads;
    for_each_thread(pid, [&](pid_t tid, const std::filesystem::path& dir) {
        ThreadRunTime t;
        t.tid = tid;
        std::ifstream schedstat(dir / "schedstat");
        // The stream reads only the first number of the line. The list stays unsorted, since
        // run_time_between() looks threads up by TID.
        if (schedstat >> t.ns)
            threads.push_back(t);
    });
    return threads;
}

std::uint64_t run_time_between(const std::vector<ThreadRunTime>& before,
                               const std::vector<ThreadRunTime>& after) {
    std::uint64_t sum = 0;
    for (const auto& t : after) {
        auto was = std::find_if(before.begin(), before.end(),
                                [&](const ThreadRunTime& b) { return b.tid == t.tid; });
        // A count that fell from 900 to 400 belongs to a new thread and adds 400. Subtracting
        // regardless would wrap around to a huge unsigned value.
        sum += t.ns - (was != before.end() && was->ns <= t.ns ? was->ns : 0);
    }
    return sum;
}

// Samples pair up by index and the longer list's surplus is ignored. With a = {2, 3, 9, 5} and b =
// {1, 1, 0, 1} the third pair is skipped, the ratios are 2, 3 and 5, and the result is 3.
std::optional<double> median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (b[i] > 0)
            ratios.push_back(a[i] / b[i]);
    if (ratios.empty())
        return std::nullopt;
    return percentile(std::move(ratios), 50);
}

}  // namespace tolvane::bench
