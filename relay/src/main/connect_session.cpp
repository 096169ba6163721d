#include "main/connect_session.hpp"

#include <atomic>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/service_notify.hpp"
#include "main/adaptive_target.hpp"
#include "main/farewell.hpp"
#include "main/output_request.hpp"
#include "main/session_stats.hpp"
#include "main/session_workers.hpp"
#include "main/start_receiving.hpp"
#include "main/wait_for_device.hpp"
#include "net/audio_receiver.hpp"
#include "net/datagrams.hpp"
#include "net/heartbeat_loop.hpp"
#include "net/rx_stats.hpp"
#include "stats/report_loop.hpp"

namespace tolvane {

namespace {

// BYE for `session` on the connected socket `fd`.
Farewell bye_to_server(int fd, std::uint32_t session) {
    return Farewell([fd, session] {
        const auto bye = net::encode_bye(session);
        if (auto sent = send_datagram(fd, std::span<const std::byte>(bye)); !sent)
            log::debug(log::kNet, "bye send: {}", sent.error().message());
    });
}

// One accepted unicast session. Members are released in the reverse of
// their declaration order, after the destructor's body: the workers are
// stopped and joined, then BYE is sent; then the output stream stops, and
// the socket closes last.
class ConnectSession {
  public:
    ConnectSession(UniqueFd socket, net::AcceptInfo accepted, Farewell bye,
                   audio::AudioOutput output, SessionWorkers workers)
        : socket_(std::move(socket)),
          accepted_(accepted),
          bye_(std::move(bye)),
          output_(std::move(output)),
          workers_(std::move(workers)) {}
    ConnectSession(const ConnectSession&) = delete;
    ConnectSession& operator=(const ConnectSession&) = delete;

    ~ConnectSession() {
        // BYE ends the stream: the statistics' last reading comes first, so
        // that it shows the session as it played.
        workers_.stop_and_join();
        bye_.say();
    }

    Status start(const std::optional<stats::Sinks>& stats_sinks,
                 const std::optional<audio::adaptive::TunerConfig>& tuner) {
        if (auto st = spawn_target_log(workers_, tuner, output_.adaptive); !st)
            return st;
        const int fd = socket_.get();
        const StopSignal& stop = workers_.stop();
        if (auto st =
                workers_.spawn("heartbeat", [fd, session = accepted_.session,
                                             &stop] { net::heartbeat_loop(fd, session, stop); });
            !st)
            return st;
        if (stats_sinks) {
            if (auto st = workers_.spawn(
                    "stats",
                    [this, &stop, sinks = *stats_sinks, fill = output_.producer.fill_gauge()] {
                        stats::report_loop(
                            sinks, stop, [&] { return read_session_stats(stats_, output_, fill); });
                    });
                !st)
                return st;
        }
        auto receiver = net::AudioReceiver<net::UnicastAudioDecoder>(
            net::UnicastAudioDecoder(accepted_.session), std::move(output_.producer), stats_,
            last_packet_ms_, nullptr, output_.playout);
        return start_receiving(workers_, "rx", fd, std::move(receiver), output_);
    }

    SessionOutcome watch(const StopSignal& stop, std::chrono::milliseconds stale_after) const {
        return watch_packets(stop, last_packet_ms_, stale_after, output_.stream.lost_fd());
    }

  private:
    UniqueFd socket_;
    net::AcceptInfo accepted_;
    Farewell bye_;
    // Starts at the session's creation: the server has the silence limit to
    // begin sending.
    std::atomic<std::uint64_t> last_packet_ms_{wall_ms()};
    net::RxStats stats_;
    audio::AudioOutput output_;
    SessionWorkers workers_;
};

}  // namespace

Result<SessionOutcome> run_connect_attempt(const ConnectPlan& plan, const StopSignal& stop) {
    auto socket = udp_socket_bound_any();
    if (!socket)
        return fail(std::move(socket.error()).context("binding UDP socket"));
    if (auto c = connect_socket(socket->get(), plan.server); !c)
        return fail(std::move(c.error()).context("connecting UDP socket"));

    const Connect& o = plan.options;
    if (o.wait_for_device)
        if (auto present = wait_for_output_device(o.device, stop); !present)
            return fail(std::move(present.error()));
    service_notify::status(fmt::format("connecting to {}", o.server));
    auto accepted = net::register_with_server(socket->get(), o.name.value_or(""), stop,
                                              plan.timings.register_timings);
    if (!accepted)
        return fail(std::move(accepted.error()));
    // The server holds a session from here on: whatever ends the attempt
    // now ends it with BYE, before the socket closes.
    Farewell bye = bye_to_server(socket->get(), accepted->session);
    // Ctrl-C while the ACCEPT was on its way: leave before anything starts.
    if (stop.raised())
        return SessionOutcome::Shutdown;

    auto output = audio::start_output(output_request(o, accepted->sample_rate, accepted->channels));
    if (!output)
        return fail(std::move(output.error()));
    auto workers = SessionWorkers::create();
    if (!workers)
        return fail(std::move(workers.error()));

    ConnectSession session(std::move(*socket), *accepted, std::move(bye), std::move(*output),
                           std::move(*workers));
    if (auto st = session.start(session_stats_sinks(stats_format(o), "[stat]", o.metrics_file),
                                auto_target(o.auto_buffer));
        !st)
        return fail(std::move(st.error()));
    service_notify::status(fmt::format("playing {} Hz from {}", accepted->sample_rate, o.server));
    return session.watch(stop, plan.timings.stale_after);
}

}  // namespace tolvane
