#include "main/connect_session.hpp"

#include <functional>
#include <memory>
#include <span>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/worker_thread.hpp"
#include "net/datagrams.hpp"
#include "net/heartbeat_loop.hpp"
#include "net/register_with_server.hpp"
#include "net/rx_loop.hpp"
#include "net/rx_stats.hpp"
#include "net/stats_loop.hpp"

namespace tolvane {

namespace {

// What the main thread shares with the workers of one accepted session.
struct SharedSessionState {
    explicit SharedSessionState(std::uint64_t now_ms) : last_packet_ms(now_ms) {}

    std::atomic<bool> running{true};
    // Starts at the session's creation: the server has the silence limit to
    // begin sending.
    std::atomic<std::uint64_t> last_packet_ms;
    net::RxStats stats;
};

// WorkerThread takes a copyable body; the workers own move-only values
// (their descriptor, the ring producer), so the body holds them by pointer.
template <class F>
std::function<void()> worker_body(F f) {
    auto held = std::make_shared<F>(std::move(f));
    return [held] { (*held)(); };
}

// The workers of one session. Dropping them clears `running` and joins in the
// teardown order: rx, heartbeat, stats.
class SessionWorkers {
  public:
    explicit SessionWorkers(std::shared_ptr<SharedSessionState> state) : state_(std::move(state)) {}
    SessionWorkers(const SessionWorkers&) = delete;
    SessionWorkers& operator=(const SessionWorkers&) = delete;
    ~SessionWorkers() {
        state_->running.store(false);
        join();
    }

    Status start_heartbeat(int socket, std::uint32_t session) {
        auto fd = dup_cloexec(socket);
        if (!fd)
            return fail(std::move(fd.error()).context("clone socket for heartbeat"));
        auto t = WorkerThread::spawn(
            "heartbeat", worker_body([state = state_, session, fd = std::move(*fd)]() mutable {
                net::heartbeat_loop(std::move(fd), session, state->running);
            }));
        if (!t)
            return fail(std::move(t.error()));
        heartbeat_ = std::move(*t);
        return {};
    }

    Status start_stats() {
        auto t = WorkerThread::spawn(
            "stats", [state = state_] { net::stats_loop("[stat]", state->running, state->stats); });
        if (!t)
            return fail(std::move(t.error()));
        stats_ = std::move(*t);
        return {};
    }

    Status start_rx(int socket, std::uint32_t session, audio::RingProducer producer) {
        auto fd = dup_cloexec(socket);
        if (!fd)
            return fail(std::move(fd.error()).context("clone socket for rx"));
        auto t = WorkerThread::spawn(
            "rx", worker_body([state = state_, session, producer = std::move(producer),
                               fd = std::move(*fd)]() mutable {
                net::rx_loop(std::move(fd), session, std::move(producer), state->stats,
                             state->running, state->last_packet_ms);
            }));
        if (!t)
            return fail(std::move(t.error()));
        rx_ = std::move(*t);
        return {};
    }

    // Start-up failed half-way: the workers already started see `running`
    // cleared and end on their own; the attempt does not wait for them.
    void abandon() {
        state_->running.store(false);
        rx_.detach();
        heartbeat_.detach();
        stats_.detach();
    }

    void join() {
        rx_.join();
        heartbeat_.join();
        stats_.join();
    }

  private:
    std::shared_ptr<SharedSessionState> state_;
    WorkerThread rx_;
    WorkerThread heartbeat_;
    WorkerThread stats_;
};

}  // namespace

Result<SessionOutcome> run_session(const SocketAddress& server, const ConnectSettings& settings,
                                   const std::atomic<bool>& shutdown) {
    auto socket = udp_socket_bound_any();
    if (!socket)
        return fail(std::move(socket.error()).context("binding UDP socket"));
    const int fd = socket->get();
    if (auto c = connect_socket(fd, server); !c)
        return fail(std::move(c.error()).context("connecting UDP socket"));

    auto accepted = net::register_with_server(fd, settings.name, shutdown);
    if (!accepted)
        return fail(std::move(accepted.error()));
    // Ctrl-C while the ACCEPT was on its way: leave before anything starts.
    if (shutdown.load())
        return SessionOutcome::Shutdown;

    // Declared before the workers so that it is dropped after they are joined.
    auto output = audio::start_output(settings.device, accepted->sample_rate, accepted->channels,
                                      settings.buffer_ms);
    if (!output)
        return fail(std::move(output.error()));

    auto state = std::make_shared<SharedSessionState>(wall_ms());
    SessionWorkers workers(state);
    if (auto hb = workers.start_heartbeat(fd, accepted->session); !hb)
        return fail(std::move(hb.error()));
    if (settings.verbose) {
        if (auto st = workers.start_stats(); !st) {
            workers.abandon();
            return fail(std::move(st.error()));
        }
    }
    if (auto rx = workers.start_rx(fd, accepted->session, std::move(output->producer)); !rx) {
        workers.abandon();
        return fail(std::move(rx.error()));
    }

    const SessionOutcome outcome = watch_session(shutdown, state->last_packet_ms);

    state->running.store(false);
    const auto bye = net::encode_bye(accepted->session);
    if (auto sent = send_datagram(fd, std::span<const std::byte>(bye)); !sent)
        log::debug(log::kNet, "bye send: {}", sent.error().message());
    workers.join();
    return outcome;
}

}  // namespace tolvane
