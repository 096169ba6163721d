/*
 * Registers with the mixer, then plays the group's audio on worker threads while the calling
 * thread waits for a reason to end. run_multicast_attempt opens each resource into a local, so
 * that an early return releases what exists, then moves them all into a MulticastSession. There
 * start launches the workers, watch blocks until there is an outcome, and the destructor undoes
 * everything. The threads meet in the ControlState, the time of the last packet and the
 * bus_changed_ event: the receiving side updates them and watch reads them.
 */
#include "main/multicast_session.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "audio/output.hpp"
#include "control/control_heartbeat_loop.hpp"
#include "control/control_register.hpp"
#include "control/control_rx_loop.hpp"
#include "control/control_socket.hpp"
#include "control/control_state.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/service_notify.hpp"
#include "main/adaptive_target.hpp"
#include "main/farewell.hpp"
#include "main/multicast_watch.hpp"
#include "main/output_request.hpp"
#include "main/session_stats.hpp"
#include "main/session_workers.hpp"
#include "main/start_receiving.hpp"
#include "main/wait_for_device.hpp"
#include "net/audio_receiver.hpp"
#include "net/mc_audio.hpp"
#include "net/multicast_socket.hpp"
#include "net/rx_stats.hpp"
#include "stats/report_loop.hpp"

namespace tolvane {

namespace {

// One registered multicast session. Members are released in the reverse of
// their declaration order, after the destructor's body: the workers are
// stopped and joined, then "relay_bye" is sent; then the output stream
// stops, the control state goes, and the control socket closes before the
// group socket.
class MulticastSession {
  public:
    MulticastSession(UniqueFd group_socket, UniqueFd control_socket, std::string name, Farewell bye,
                     std::shared_ptr<control::ControlState> state, EventFd bus_changed,
                     audio::AudioOutput output, SessionWorkers workers)
        : group_socket_(std::move(group_socket)),
          control_socket_(std::move(control_socket)),
          name_(std::move(name)),
          bye_(std::move(bye)),
          state_(std::move(state)),
          bus_changed_(std::move(bus_changed)),
          output_(std::move(output)),
          workers_(std::move(workers)) {}
    // The workers hold `this` and references to members, so the session must stay where it was
    // built; deleting the copies also rules out moves.
    MulticastSession(const MulticastSession&) = delete;
    MulticastSession& operator=(const MulticastSession&) = delete;

    ~MulticastSession() {
        // As for unicast: the statistics' last reading before the bye.
        workers_.stop_and_join();
        bye_.say();
    }

    // A failure part way leaves the workers already started running; the destructor stops and
    // joins them.
    Status start(const std::optional<stats::Sinks>& stats_sinks,
                 const std::optional<audio::adaptive::TunerConfig>& tuner) {
        if (auto st = spawn_target_log(workers_, tuner, output_.adaptive); !st)
            return st;
        // The filter for the assigned bus is in place before the receiver starts. No "ctrl-rx"
        // thread exists yet, so this call cannot overlap one from its callback. The signal it
        // leaves behind costs the watch one extra pass.
        follow_bus(state_->bus());
        const StopSignal& stop = workers_.stop();
        // Before the producer moves into the receiver.
        auto fill = output_.producer.fill_gauge();
        // The decoder gets the live bus word rather than the current number, so one receiver can
        // serve the session across bus changes. The producer is moved out here, which is why start
        // can run only once per session.
        auto receiver = net::AudioReceiver<net::MulticastAudioDecoder>(
            net::MulticastAudioDecoder(state_->bus_word()), std::move(output_.producer), stats_,
            last_packet_ms_, &output_.stream, output_.playout);
        if (auto st = start_receiving(workers_, "mc-rx", group_socket_.get(), std::move(receiver),
                                      output_);
            !st)
            return st;
        // The workers use the bare descriptor; the session keeps ownership and closes it after
        // they are joined.
        const int ctrl = control_socket_.get();
        if (auto st = workers_.spawn(
                "ctrl-hb",
                [this, ctrl, &stop] { control::control_heartbeat_loop(ctrl, name_, stop); });
            !st)
            return st;
        if (auto st = workers_.spawn("ctrl-rx",
                                     [this, ctrl, &stop] {
                                         // The callback runs on the "ctrl-rx" thread, so
                                         // follow_bus can be at work while the audio worker
                                         // receives and the caller watches.
                                         control::control_rx_loop(
                                             ctrl, stop, *state_,
                                             [this](std::uint8_t bus) { follow_bus(bus); });
                                     });
            !st)
            return st;
        if (stats_sinks) {
            // The worker keeps its own copy of the sinks, as the argument may be gone once start
            // returns.
            if (auto st = workers_.spawn("stats",
                                         [this, &stop, sinks = *stats_sinks, fill] {
                                             stats::report_loop(sinks, stop, [&] {
                                                 return read_session_stats(stats_, output_, fill);
                                             });
                                         });
                !st)
                return st;
        }
        return {};
    }

    SessionOutcome watch(const StopSignal& stop) const {
        return watch_multicast(stop, *state_, last_packet_ms_, bus_changed_,
                               output_.stream.lost_fd());
    }

  private:
    // A new bus: the kernel now lets only its audio through, a resting
    // output plays again, and the watch looks again.
    void follow_bus(std::uint8_t bus) const {
        // A filter that cannot be set is logged and does not end the session; the output still
        // resumes and the watch is still woken.
        if (auto st = net::set_bus_filter(group_socket_.get(), bus); !st)
            log::debug(log::kNet, "{}", st.error().joined());
        output_.stream.resume();
        // Signalled last, when the filter and the output have already been switched.
        bus_changed_.signal();
    }

    // Declared first so that it outlives the workers: a descriptor closed under a running thread
    // could be reused for something else.
    UniqueFd group_socket_;
    UniqueFd control_socket_;
    std::string name_;
    Farewell bye_;
    // Shared with the render callback, which reads the delay from it.
    std::shared_ptr<control::ControlState> state_;
    EventFd bus_changed_;
    // Starts at the creation time: the mixer gets the full silence limit to
    // start sending.
    std::atomic<std::uint64_t> last_packet_ms_{wall_ms()};
    // Updated through the receiver's reference and read by the "stats" worker, so it too must
    // outlive both.
    net::RxStats stats_;
    audio::AudioOutput output_;
    SessionWorkers workers_;
};

}  // namespace

Result<SessionOutcome> run_multicast_attempt(const MulticastPlan& plan, const StopSignal& stop) {
    const ConnectMulticast& o = plan.options;
    // The wait comes before any socket is opened, so no group is joined and no registration is
    // held while the device is absent.
    if (o.wait_for_device)
        if (auto present = wait_for_output_device(o.device, stop); !present)
            return fail(std::move(present.error()));
    // Both sockets are opened before the registration, so a failure here owes the mixer no bye.
    auto mc_socket = net::open_multicast_socket(plan.group, o.group_port, plan.source);
    if (!mc_socket)
        return fail(std::move(mc_socket.error()));
    auto ctrl_socket = control::open_control_socket(plan.control_server);
    if (!ctrl_socket)
        return fail(std::move(ctrl_socket.error()));
    const std::string name = o.name.value_or("");
    service_notify::status(fmt::format("connecting to {}", o.control_server));
    auto registration = control::control_register(ctrl_socket->get(), name, stop);
    if (!registration)
        return fail(std::move(registration.error()));
    // The mixer counts the relay in from here on: whatever ends the attempt
    // now ends it with "relay_bye", before the control socket closes.
    Farewell bye([fd = ctrl_socket->get(), name] { control::send_bye(fd, name); });

    // Created before the output, whose delay and bus handles point into it.
    auto state = std::make_shared<control::ControlState>(registration->bus, registration->delay_ms,
                                                         Clock::now());
    auto bus_changed = EventFd::create();
    if (!bus_changed)
        return fail(std::move(bus_changed.error()));
    // The rate and channel count are the fixed ones of the multicast format, not values from the
    // registration.
    auto output = audio::start_output(
        output_request(o, net::kMcAudioRate, net::kMcAudioChannels,
                       {.delay = audio::DelayHandle(state, &state->delay_samples()),
                        .bus = audio::BusHandle(state, &state->bus_word())}));
    if (!output)
        return fail(std::move(output.error()).context("starting audio output"));
    auto workers = SessionWorkers::create();
    if (!workers)
        return fail(std::move(workers.error()));
    // Read now because `output` is moved into the session below; this is the rate the stream was
    // granted, which the status line reports.
    const std::uint32_t rate = output->stream.grant().sample_rate;

    // Moving the sockets keeps their descriptor numbers, so the one captured by `bye` stays valid.
    MulticastSession session(std::move(*mc_socket), std::move(*ctrl_socket), name, std::move(bye),
                             std::move(state), std::move(*bus_changed), std::move(*output),
                             std::move(*workers));
    if (auto st = session.start(session_stats_sinks(stats_format(o), "[mc-stat]", o.metrics_file),
                                auto_target(o.auto_buffer));
        !st)
        return fail(std::move(st.error()));
    service_notify::status(fmt::format("playing {} Hz from {}", rate, o.control_server));
    // The outcome is computed first; the session's destructor then runs the teardown before the
    // caller receives it.
    return session.watch(stop);
}

}  // namespace tolvane
