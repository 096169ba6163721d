#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "audio/output.hpp"
#include "core/error.hpp"
#include "main/session_workers.hpp"
#include "net/audio_receiver.hpp"

namespace tolvane {

// Puts a session's receive path to work on `fd`: on a worker of its own
// (`name`) beside a device-driven output, or, for a paced output (adaptive
// mode), inside the output thread, which then starts playing. One thread
// then serves the socket and the device, waking once per datagram instead of
// once per datagram and once per device period.
// Logs, every 250 ms until `stop`, what the output thread counted in `stats`
// instead of logging since the last look: a restart of the sequence numbers
// (the last), a receive error (the last one's errno, as "LINE: message").
void log_deferred(const StopSignal& stop, const net::RxStats& stats, std::string_view line);

template <class Decoder>
Status start_receiving(SessionWorkers& workers, std::string name, int fd,
                       net::AudioReceiver<Decoder> receiver, audio::AudioOutput& output) {
    using Receiver = net::AudioReceiver<Decoder>;
    if (output.adaptive) {
        // The output thread does not log: its receive errors and restarts
        // are told from here, at most once a tick.
        const net::RxStats& stats = receiver.stats();
        if (auto st = workers.spawn("rx-log",
                                    [&stop = workers.stop(), &stats] {
                                        log_deferred(stop, stats, Decoder::kRecvErrorLine);
                                    });
            !st)
            return st;
        output.stream.play(audio::StreamFeed{fd, [fd, r = std::move(receiver)]() mutable {
                                                 return r.drain(fd) != Receiver::Drained::End;
                                             }});
        return {};
    }
    return workers.spawn(std::move(name), [fd, &stop = workers.stop(),
                                           r = std::move(receiver)]() mutable { r.run(fd, stop); });
}

}  // namespace tolvane
