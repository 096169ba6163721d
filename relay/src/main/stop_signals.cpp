#include "main/stop_signals.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>

#include "core/log.hpp"
#include "core/service_notify.hpp"
#include "core/worker_thread.hpp"

namespace tolvane {

namespace {

std::atomic<int> g_wake_fd{-1};
std::unique_ptr<StopSignal> g_stop;
std::atomic<WorkerThread*> g_signal_thread{nullptr};

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    std::uint64_t one = 1;
    // write(2) is async-signal-safe; an eventfd never blocks here.
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd.load(), &one, sizeof one);
    errno = saved;
}

}  // namespace

StopSignal& process_stop() {
    return *g_stop;
}

Status install_stop_handlers() {
    auto wrap = [](Error e) { return fail(std::move(e).context("installing ctrl-c handler")); };
    auto stop = StopSignal::create();
    if (!stop)
        return wrap(std::move(stop.error()));
    g_stop = std::move(*stop);
    // Blocking: the "ctrl-c" thread sleeps in read() until a signal comes.
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return wrap(Error::from_errno(errno));
    g_wake_fd.store(fd);

    auto thread = WorkerThread::spawn("ctrl-c", [fd] {
        while (true) {
            std::uint64_t count = 0;
            ssize_t n = ::read(fd, &count, sizeof count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != sizeof count)
                return;
            // One log line per signal, even when signals arrive together.
            for (std::uint64_t i = 0; i < count; ++i) {
                log::info(log::kMain, "Ctrl-C received, shutting down");
                if (!g_stop->raised())
                    service_notify::stopping();
                g_stop->raise();
            }
        }
    });
    if (!thread)
        return wrap(std::move(thread.error()));
    // The thread lives as long as the process; it is never joined. Kept in
    // an atomic, whose store the optimiser cannot drop, so the leak checker
    // sees it reachable.
    g_signal_thread.store(new WorkerThread(std::move(*thread)));

    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) != 0)
            return wrap(Error::from_errno(errno));
    return {};
}

}  // namespace tolvane
