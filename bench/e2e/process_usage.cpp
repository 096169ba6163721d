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
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field)
        fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime))
        return std::nullopt;

    ProcessUsage usage;
    usage.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream status(dir + "/status");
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
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        ThreadSwitches t;
        const std::string tid = entry.path().filename().string();
        if (std::from_chars(tid.data(), tid.data() + tid.size(), t.tid).ec != std::errc{})
            continue;
        // A thread may end between listing and reading: skip what cannot be read.
        std::ifstream comm(entry.path() / "comm");
        if (!std::getline(comm, t.name))
            continue;
        std::ifstream status(entry.path() / "status");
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
        if (found == 2)
            threads.push_back(std::move(t));
    }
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
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        ThreadRunTime t;
        const std::string tid = entry.path().filename().string();
        if (std::from_chars(tid.data(), tid.data() + tid.size(), t.tid).ec != std::errc{})
            continue;
        // A thread may end between listing and reading: skip what cannot be read.
        std::ifstream schedstat(entry.path() / "schedstat");
        if (schedstat >> t.ns)
            threads.push_back(t);
    }
    return threads;
}

std::uint64_t run_time_between(const std::vector<ThreadRunTime>& before,
                               const std::vector<ThreadRunTime>& after) {
    std::uint64_t sum = 0;
    for (const auto& t : after) {
        auto was = std::find_if(before.begin(), before.end(),
                                [&](const ThreadRunTime& b) { return b.tid == t.tid; });
        sum += t.ns - (was != before.end() && was->ns <= t.ns ? was->ns : 0);
    }
    return sum;
}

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
