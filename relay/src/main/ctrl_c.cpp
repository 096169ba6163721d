/*
 * Turns SIGINT into a process-wide flag in two steps: the signal handler adds one to an eventfd,
 * and a detached thread blocked on that descriptor does the logging and sets the flag, because
 * logging is not async-signal-safe. The descriptor is stored and the thread started before
 * sigaction, so the first signal finds both in place.
 */
#include "main/ctrl_c.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "core/log.hpp"
#include "core/worker_thread.hpp"

namespace tolvane {

namespace {
std::atomic<int> g_wake_fd{-1};

extern "C" void on_sigint(int) {
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    std::uint64_t one = 1;
    // write(2) is async-signal-safe; an eventfd never blocks here.
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd.load(), &one, sizeof one);
    errno = saved;
}
}  // namespace

std::atomic<bool>& shutdown_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

Status install_ctrl_c_handler() {
    auto wrap = [](Error e) { return fail(std::move(e).context("installing ctrl-c handler")); };
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return wrap(Error::from_errno(errno));
    g_wake_fd.store(fd);

    auto thread = WorkerThread::spawn("ctrl-c", [fd] {
        while (true) {
            std::uint64_t count = 0;
            // A read takes the whole count and resets it to zero: three presses before it give a
            // count of 3.
            ssize_t n = ::read(fd, &count, sizeof count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n != sizeof count)
                return;
            // One log line per press, even when presses arrive together.
            for (std::uint64_t i = 0; i < count; ++i) {
                log::info(log::kMain, "Ctrl-C received, shutting down");
                shutdown_flag().store(true);
            }
        }
    });
    if (!thread)
        return wrap(std::move(thread.error()));
    // The handler thread lives for the whole process.
    thread->detach();

    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0)
        return wrap(Error::from_errno(errno));
    return {};
}

}  // namespace tolvane
