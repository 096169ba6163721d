#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tolvane::bench {

// What a running process has used so far, from /proc: CPU time of all its
// threads, living and ended, and its peak resident memory.
struct ProcessUsage {
    double cpu_s = 0;
    std::uint64_t peak_rss_kib = 0;
};

std::optional<ProcessUsage> read_usage(pid_t pid);

}  // namespace tolvane::bench
