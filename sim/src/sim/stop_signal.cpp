#include "sim/stop_signal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

namespace tolvane::sim {

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores into it");

extern "C" void on_stop_signal(int) {
    g_stop.store(true, std::memory_order_relaxed);
}

}  // namespace

Status install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocking wait returns EINTR and its loop sees the flag.
    sa.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        if (::sigaction(sig, &sa, nullptr) != 0)
            return fail_errno("installing the Ctrl-C handler");
    }
    std::signal(SIGPIPE, SIG_IGN);
    return {};
}

bool stop_requested() {
    return g_stop.load(std::memory_order_relaxed);
}

}  // namespace tolvane::sim
