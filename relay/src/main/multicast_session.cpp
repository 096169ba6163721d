#include "main/multicast_session.hpp"

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "audio/locked_delay_line.hpp"
#include "audio/output.hpp"
#include "control/control_heartbeat_loop.hpp"
#include "control/control_register.hpp"
#include "control/control_rx_loop.hpp"
#include "control/control_socket.hpp"
#include "control/control_state.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/worker_thread.hpp"
#include "main/multicast_staleness.hpp"
#include "net/multicast_rx_loop.hpp"
#include "net/multicast_socket.hpp"
#include "net/rx_stats.hpp"
#include "net/stats_loop.hpp"
#include "tolvane/dsp/stereo_delay_line.hpp"

namespace tolvane {

namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

// What the attempt's workers share with the main thread.
struct SessionFlags {
    std::atomic<bool> running{true};
    net::RxStats stats;
    // Starts at the creation time: the mixer gets the full silence limit to
    // start sending.
    std::atomic<std::uint64_t> last_packet_ms{wall_ms()};
};

// WorkerThread takes a copyable body; the workers own move-only values
// (their descriptor, the ring producer), so the body holds them by pointer.
template <class F>
std::function<void()> worker_body(F f) {
    auto held = std::make_shared<F>(std::move(f));
    return [held] { (*held)(); };
}

struct Workers {
    WorkerThread mc_rx;
    WorkerThread ctrl_hb;
    WorkerThread ctrl_rx;
    WorkerThread stats;

    // Start-up failed half-way: the started workers see `running` cleared and
    // end on their own; the attempt does not wait for them.
    void abandon(SessionFlags& flags) {
        flags.running.store(false);
        mc_rx.detach();
        ctrl_hb.detach();
        ctrl_rx.detach();
        stats.detach();
    }
};

}  // namespace

Result<SessionOutcome> run_multicast_session(const MulticastSettings& settings,
                                             const std::atomic<bool>& shutdown) {
    // Declared in the reverse of their release order: the control socket is
    // closed before the group socket, after everything else.
    auto mc_socket = net::open_multicast_socket(settings.group, settings.group_port);
    if (!mc_socket)
        return fail(std::move(mc_socket.error()));
    auto ctrl_socket = control::open_control_socket(settings.control_server);
    if (!ctrl_socket)
        return fail(std::move(ctrl_socket.error()));
    auto registration = control::control_register(ctrl_socket->get(), settings.name);
    if (!registration)
        return fail(std::move(registration.error()));

    auto control_state = std::make_shared<control::ControlState>(
        registration->bus, registration->delay_ms, Clock::now());
    auto line =
        std::make_shared<audio::LockedDelayLine>(dsp::delay_ms_to_samples(registration->delay_ms));
    auto output = audio::start_delayed_output(settings.device, settings.buffer_ms, line);
    if (!output)
        return fail(std::move(output.error()).context("starting audio output"));
    auto flags = std::make_shared<SessionFlags>();
    Workers workers;

    auto mc_fd = dup_cloexec(mc_socket->get());
    if (!mc_fd)
        return fail(std::move(mc_fd.error()).context("clone mc socket for rx"));
    auto mc_rx = WorkerThread::spawn(
        "mc-rx", worker_body([control_state, flags, producer = std::move(output->producer),
                              fd = std::move(*mc_fd)]() mutable {
            net::multicast_rx_loop(*control_state, std::move(producer), flags->stats,
                                   flags->running, flags->last_packet_ms, std::move(fd));
        }));
    if (!mc_rx)
        return fail(std::move(mc_rx.error()));
    workers.mc_rx = std::move(*mc_rx);

    auto hb_fd = dup_cloexec(ctrl_socket->get());
    if (!hb_fd) {
        workers.abandon(*flags);
        return fail(std::move(hb_fd.error()).context("clone ctrl socket for hb"));
    }
    auto ctrl_hb = WorkerThread::spawn(
        "ctrl-hb", worker_body([name = settings.name, flags, fd = std::move(*hb_fd)]() mutable {
            control::control_heartbeat_loop(std::move(name), flags->running, std::move(fd));
        }));
    if (!ctrl_hb) {
        workers.abandon(*flags);
        return fail(std::move(ctrl_hb.error()));
    }
    workers.ctrl_hb = std::move(*ctrl_hb);

    auto rx_fd = dup_cloexec(ctrl_socket->get());
    if (!rx_fd) {
        workers.abandon(*flags);
        return fail(std::move(rx_fd.error()).context("clone ctrl socket for rx"));
    }
    auto ctrl_rx = WorkerThread::spawn(
        "ctrl-rx", worker_body([control_state, line, flags, fd = std::move(*rx_fd)]() mutable {
            control::control_rx_loop(*control_state, *line, flags->running, std::move(fd));
        }));
    if (!ctrl_rx) {
        workers.abandon(*flags);
        return fail(std::move(ctrl_rx.error()));
    }
    workers.ctrl_rx = std::move(*ctrl_rx);

    if (settings.verbose) {
        auto stats = WorkerThread::spawn(
            "stats", [flags] { net::stats_loop("[mc-stat]", flags->running, flags->stats); });
        if (!stats) {
            workers.abandon(*flags);
            return fail(std::move(stats.error()));
        }
        workers.stats = std::move(*stats);
    }

    SessionOutcome end = SessionOutcome::Shutdown;
    while (true) {
        std::this_thread::sleep_for(kWatchPeriod);
        if (shutdown.load()) {
            end = SessionOutcome::Shutdown;
            break;
        }
        const std::uint8_t bus = control_state->bus();
        const auto since_control = Clock::now() - control_state->last_control();
        const auto verdict =
            judge_multicast_session(bus, wall_ms(), flags->last_packet_ms.load(), since_control);
        if (verdict.stale()) {
            log::warn(log::kMain, "multicast session stale (no_audio={}, no_control={})",
                      verdict.no_audio, verdict.no_control);
            end = SessionOutcome::Stale;
            break;
        }
    }

    flags->running.store(false);
    control::send_bye(ctrl_socket->get(), settings.name);
    workers.mc_rx.join();
    workers.ctrl_hb.join();
    workers.ctrl_rx.join();
    workers.stats.join();
    // Stops playback; the delay line and the control state go with the last
    // references when this returns, then the control socket, then the group
    // socket.
    { const audio::OutputStream stopping = std::move(output->stream); }
    return end;
}

}  // namespace tolvane
