/*
 * Measures how late a thread wakes on each CPU and relates those delays to audio under-runs.
 * StallProbe starts one Lane per CPU, whose watch() loop sleeps to a deadline, measures the delay
 * and feeds it to a StallTracker, which joins late wake-ups in a row into one Stall. Each lane
 * writes to its own vector without a lock, so the results may be read only after stop() has joined
 * the threads. The free functions then work on the merged list.
 */
#include "e2e/stall_probe.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/unique_fd.hpp"

namespace tolvane::bench {

namespace {

constexpr std::int64_t kTickNs = 1'000'000;
// The relay's output thread's priority: late at it, the relay is late too.
constexpr int kPriority = 10;
// Stalls recorded per CPU: an hour of stalls every 100 ms.
constexpr std::size_t kCapacity = 36'000;

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

struct StallProbe::Lane {
    int cpu = 0;
    std::vector<Stall> stalls;
    std::uint64_t dropped = 0;
    bool realtime = false;
    // Declared last so that it is destroyed first: the jthread destructor requests a stop and
    // joins while the vector that watch() writes to still exists.
    std::jthread thread;

    void watch(const std::stop_token& stop) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
        const sched_param p{.sched_priority = kPriority};
        realtime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;

        // The time this thread spent ready to run but waiting for the CPU:
        // the part of a late wake-up that other threads of this machine
        // took, as opposed to a timer that fired late.
        UniqueFd schedstat(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
        auto queued_ns = [&]() -> std::int64_t {
            char text[96];
            // Reading at offset 0 gets fresh counters through the same descriptor. The second
            // number is the time spent waiting on the run queue, so the first is parsed only to
            // step over it. If the file cannot be read, the wait stays 0 and the whole delay
            // counts as the machine's.
            const ssize_t n = ::pread(schedstat.get(), text, sizeof text - 1, 0);
            if (n <= 0)
                return 0;
            text[n] = '\0';
            char* end = nullptr;
            std::strtoull(text, &end, 10);
            return static_cast<std::int64_t>(std::strtoull(end, nullptr, 10));
        };
        StallTracker tracker(cpu);
        auto record = [&](const std::optional<Stall>& stall) {
            if (!stall)
                return;
            if (stalls.size() < stalls.capacity())
                stalls.push_back(*stall);
            else
                ++dropped;
        };
        std::int64_t queued_before = queued_ns();
        std::int64_t deadline = monotonic_ns();
        while (!stop.stop_requested()) {
            // After a wake-up 3.4 ms late for a deadline of 10 ms, the step at the end of the loop
            // moves the deadline to 13 ms and this one makes it 14, the first grid point still
            // ahead.
            deadline += kTickNs;
            const timespec at{.tv_sec = static_cast<time_t>(deadline / 1'000'000'000),
                              .tv_nsec = static_cast<long>(deadline % 1'000'000'000)};
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            const std::int64_t late = monotonic_ns() - deadline;
            const std::int64_t queued = queued_ns();
            // The counter may also have grown outside this delay, so the growth is capped at
            // `late`; otherwise the machine's part of a stall could go negative.
            const std::int64_t waited = std::clamp<std::int64_t>(queued - queued_before, 0, late);
            queued_before = queued;
            record(tracker.wake(deadline, late, waited));
            // Back onto the grid rather than catching up with a burst of
            // wake-ups that would each look late.
            if (late >= kTickNs)
                deadline += late / kTickNs * kTickNs;
        }
        record(tracker.finish());
    }
};

// Late wake-ups extend the open stall and the first on-time one closes it. With deadlines of 10
// and 12 ms both met 1.5 ms late, the length is 12 + 1.5 - 10 = 3.5 ms and the stall is kept; one
// such wake-up alone makes 1.5 ms, which finish() drops.
std::optional<Stall> StallTracker::wake(std::int64_t deadline_ns, std::int64_t late_ns,
                                        std::int64_t queued_ns) {
    if (late_ns > kSlowNs) {
        if (!open_)
            open_ = Stall{.from_ns = deadline_ns, .cpu = cpu_};
        open_->length_ns = deadline_ns + late_ns - open_->from_ns;
        open_->queued_ns += queued_ns;
        return std::nullopt;
    }
    return finish();
}

std::optional<Stall> StallTracker::finish() {
    std::optional<Stall> done;
    if (open_ && open_->length_ns > kStallNs)
        done = open_;
    open_.reset();
    return done;
}

StallProbe::StallProbe() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        CPU_SET(0, &allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        auto lane = std::make_unique<Lane>();
        lane->cpu = cpu;
        lane->stalls.reserve(kCapacity);
        lanes_.push_back(std::move(lane));
    }
    // Threads start only once every lane is built and has its room. They hold raw pointers to the
    // lanes, which stay valid because the vector holds them by unique_ptr.
    for (auto& lane : lanes_)
        lane->thread = std::jthread([l = lane.get()](std::stop_token stop) { l->watch(stop); });
}

StallProbe::~StallProbe() = default;

std::vector<Stall> StallProbe::stop() {
    // All threads are asked before the first join, so the watches end at about the same time and
    // not one after another.
    for (auto& lane : lanes_)
        lane->thread.request_stop();
    std::vector<Stall> all;
    for (auto& lane : lanes_) {
        if (lane->thread.joinable())
            lane->thread.join();
        all.insert(all.end(), lane->stalls.begin(), lane->stalls.end());
    }
    std::sort(all.begin(), all.end(),
              [](const Stall& a, const Stall& b) { return a.from_ns < b.from_ns; });
    return all;
}

int StallProbe::cpus() const {
    return static_cast<int>(lanes_.size());
}

bool StallProbe::realtime() const {
    return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l->realtime; });
}

std::uint64_t StallProbe::dropped() const {
    std::uint64_t n = 0;
    for (const auto& lane : lanes_)
        n += lane->dropped;
    return n;
}

StallFigures stalls_between(const std::vector<Stall>& stalls, std::int64_t from_ns,
                            std::int64_t to_ns, std::int64_t min_ns) {
    StallFigures out;
    for (const auto& s : stalls) {
        // A stall belongs to the window it starts in, and counts with its whole machine part even
        // when it runs past to_ns.
        if (s.from_ns < from_ns || s.from_ns > to_ns)
            continue;
        if (machine_ns(s) > min_ns)
            ++out.longer;
        out.longest_ns = std::max(out.longest_ns, machine_ns(s));
    }
    return out;
}

namespace {

struct Span {
    std::int64_t from_ns, to_ns;
};

// The times an under-run falls on `s` by `rule`; empty when `s` is too short.
std::optional<Span> span_of(const Stall& s, OnStallRule rule) {
    // The machine's part decides whether the stall counts, but the span covers its full length:
    // with 1 ms before and 5 ms after, a stall at 100 ms lasting 20 ms spans 99 to 125 ms.
    if (machine_ns(s) < rule.min_ns)
        return std::nullopt;
    return Span{s.from_ns - rule.before_ns, s.from_ns + s.length_ns + rule.after_ns};
}

}  // namespace

std::uint64_t underruns_on_stalls(const std::vector<std::int64_t>& underrun_ns,
                                  const std::vector<Stall>& stalls, OnStallRule rule) {
    return static_cast<std::uint64_t>(
        std::count_if(underrun_ns.begin(), underrun_ns.end(), [&](std::int64_t t) {
            return std::any_of(stalls.begin(), stalls.end(), [&](const Stall& s) {
                const auto span = span_of(s, rule);
                return span && span->from_ns <= t && t <= span->to_ns;
            });
        }));
}

double share_on_stalls(const std::vector<Stall>& stalls, std::int64_t from_ns, std::int64_t to_ns,
                       OnStallRule rule) {
    if (to_ns <= from_ns)
        return 0;
    // Spans are cut to the window; one wholly outside it gets an end before its start and adds
    // nothing below.
    std::vector<Span> spans;
    for (const auto& s : stalls)
        if (auto span = span_of(s, rule))
            spans.push_back({std::max(span->from_ns, from_ns), std::min(span->to_ns, to_ns)});
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.from_ns < b.from_ns; });
    // Both CPUs often stall at once: count the time they overlap once.
    std::int64_t covered = 0, reached = from_ns;
    // `reached` is the end of the time already counted, which works only on spans sorted by start.
    // In a window of 0 to 100, spans 10-30 and 20-40 add 20 and then 10, a share of 0.3.
    for (const auto& span : spans) {
        const std::int64_t begin = std::max(span.from_ns, reached);
        if (span.to_ns > begin) {
            covered += span.to_ns - begin;
            reached = span.to_ns;
        }
    }
    return static_cast<double>(covered) / static_cast<double>(to_ns - from_ns);
}

}  // namespace tolvane::bench
