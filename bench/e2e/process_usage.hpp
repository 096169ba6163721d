#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::bench {

// What a running process has used so far, from /proc: CPU time of all its
// threads, living and ended, and its peak resident memory.
struct ProcessUsage {
    double cpu_s = 0;
    std::uint64_t peak_rss_kib = 0;
};

std::optional<ProcessUsage> read_usage(pid_t pid);

// Context switches (voluntary and involuntary) of one thread so far: each is
// the thread going to sleep or being preempted, so their rate over a window is
// how often the thread is woken.
struct ThreadSwitches {
    pid_t tid = 0;
    std::string name;  // /proc/PID/task/TID/comm
    std::uint64_t switches = 0;
};

// Every thread the process has now; empty when it is gone.
std::vector<ThreadSwitches> read_thread_switches(pid_t pid);

struct ThreadWakeups {
    std::string name;
    double per_second = 0;
};

// Wake-ups per second of each thread name over a window of `seconds`, from
// snapshots at its start and its end, in the order of the end snapshot.
// Threads of one name add up; a thread started inside the window counts from
// zero; a thread that ended inside it is missing from the end snapshot and so
// is left out.
std::vector<ThreadWakeups> wakeups_per_second(const std::vector<ThreadSwitches>& before,
                                              const std::vector<ThreadSwitches>& after,
                                              double seconds);

// Run time of one thread so far: the first field of /proc/PID/task/TID/schedstat,
// in nanoseconds, far finer than the clock ticks of /proc/PID/stat.
struct ThreadRunTime {
    pid_t tid = 0;
    std::uint64_t ns = 0;
};

// Every thread the process has now; empty when it is gone.
std::vector<ThreadRunTime> read_thread_run_times(pid_t pid);

// The run time the process's threads gained between two snapshots. A thread
// started in between counts from zero, as does a TID reused by a new thread
// (its count is below the old one's); a thread that ended in between is
// missing from `after`, and its last moments with it.
std::uint64_t run_time_between(const std::vector<ThreadRunTime>& before,
                               const std::vector<ThreadRunTime>& after);

// The median (nearest rank) over the intervals of `a[i] / b[i]`: two players'
// CPU sampled over the same intervals. Ratios of the same interval cancel
// whatever slowed the whole machine in it. Intervals where `b` used nothing
// are left out; nullopt when none is left.
std::optional<double> median_ratio(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace tolvane::bench
