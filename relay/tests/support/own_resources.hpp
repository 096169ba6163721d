#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace tolvane::testing {

// What this process holds, for tests that show nothing is left behind.

// Entries of a /proc directory: "/proc/self/fd" (descriptors) or
// "/proc/self/task" (threads).
inline std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// Resident size in KiB (VmRSS).
inline std::size_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    std::size_t value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
    }
    return 0;
}

}  // namespace tolvane::testing
