#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tolvane::bench {

// A time the machine did not run a real-time thread that was due: from the
// deadline it missed to the end of its last late wake-up in a row
// (CLOCK_MONOTONIC ns).
struct Stall {
    std::int64_t from_ns = 0;
    std::int64_t length_ns = 0;
    std::int64_t queued_ns = 0;  // of the length, ready to run while other threads ran
    int cpu = 0;                 // the CPU the probe that saw it is pinned to
};

// The part of a stall the machine itself did not run the probe: its timer
// fired late (the virtual CPU was not running, or the kernel kept it off),
// as opposed to the probe waiting while other threads of this machine ran.
inline std::int64_t machine_ns(const Stall& s) {
    return s.length_ns - s.queued_ns;
}

// Turns one probe thread's wake-ups into stalls. A run of wake-ups each more
// than kSlowNs late is one stall, from the first deadline missed to the end
// of the last late wake-up, kept when it lasted more than kStallNs. A host
// that stops a virtual CPU outright makes one long late wake-up; one that
// runs it only in slices of a few ms, for tens of ms, makes many short ones
// in a row, none a stall on its own, and a real-time thread is as late
// through all of them.
class StallTracker {
  public:
    static constexpr std::int64_t kSlowNs = 1'000'000;
    static constexpr std::int64_t kStallNs = 2'000'000;

    explicit StallTracker(int cpu) : cpu_(cpu) {}

    // A wake-up `late_ns` after `deadline_ns`, of which `queued_ns` ready to
    // run while other threads ran. Returns the stall that an on-time
    // wake-up ends.
    std::optional<Stall> wake(std::int64_t deadline_ns, std::int64_t late_ns,
                              std::int64_t queued_ns);
    // The stall still open at the end of the watch.
    std::optional<Stall> finish();

  private:
    int cpu_;
    std::optional<Stall> open_;
};

// The stalls of a window as a row shows them, by their machine part.
struct StallFigures {
    std::uint64_t longer = 0;  // longer than the length asked for
    std::int64_t longest_ns = 0;
};

// The stalls that began inside [from_ns, to_ns]: how many lasted longer than
// `min_ns`, and the longest.
StallFigures stalls_between(const std::vector<Stall>& stalls, std::int64_t from_ns,
                            std::int64_t to_ns, std::int64_t min_ns);

// When an under-run counts as one of the machine's making: the device ran dry
// while a stall whose machine part is at least `min_ns` lasted, give or take
// `before_ns` before its recorded start (it may have begun up to a tick
// earlier) and `after_ns` after its end (the writer needs a moment once its
// CPU runs again).
struct OnStallRule {
    std::int64_t min_ns = 0;
    std::int64_t before_ns = 0;
    std::int64_t after_ns = 0;
};

// How many of `underrun_ns` (when the device ran dry) fall on a stall by
// `rule`. `stalls` in any order.
std::uint64_t underruns_on_stalls(const std::vector<std::int64_t>& underrun_ns,
                                  const std::vector<Stall>& stalls, OnStallRule rule);

// The share (0..1) of [from_ns, to_ns] on a stall by `rule`: how many
// under-runs would fall on one by chance.
double share_on_stalls(const std::vector<Stall>& stalls, std::int64_t from_ns, std::int64_t to_ns,
                       OnStallRule rule);

// Watches the machine for stalls while it lives: one thread pinned to each
// CPU the process may run on sleeps to an absolute 1 ms grid and records its
// late wake-ups as stalls (StallTracker). The threads run under SCHED_FIFO at the
// relay's output-thread priority where the machine allows it, so they are
// late only when a real-time audio thread would be: the machine (or a
// higher-priority thread) did not run them. Preallocated, so recording never
// allocates.
class StallProbe {
  public:
    StallProbe();
    ~StallProbe();
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    // Ends the watch; every stall seen, in order of start.
    std::vector<Stall> stop();

    int cpus() const;
    // Whether every probe thread got SCHED_FIFO (valid after stop()).
    bool realtime() const;
    // Stalls not recorded for want of room (valid after stop()).
    std::uint64_t dropped() const;

  private:
    struct Lane;
    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace tolvane::bench
