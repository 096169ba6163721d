#include "main/start_receiving.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/periodic.hpp"

namespace tolvane {

void log_recv_errors(const StopSignal& stop, const net::RxStats& stats, std::string_view line) {
    std::uint64_t seen = 0;
    run_every(stop, std::chrono::milliseconds(250), false, [&] {
        const std::uint64_t errors = stats.recv_errors.load(std::memory_order_relaxed);
        if (errors == seen)
            return;
        seen = errors;
        log::warn(
            log::kNet, "{}: {}", line,
            Error::from_errno(stats.last_recv_errno.load(std::memory_order_relaxed)).message());
    });
}

}  // namespace tolvane
