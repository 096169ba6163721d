#pragma once

#include <string>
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
template <class Decoder>
Status start_receiving(SessionWorkers& workers, std::string name, int fd,
                       net::AudioReceiver<Decoder> receiver, audio::AudioOutput& output) {
    using Receiver = net::AudioReceiver<Decoder>;
    if (output.adaptive) {
        output.stream.play(audio::StreamFeed{fd, [fd, r = std::move(receiver)]() mutable {
                                                 return r.drain(fd) != Receiver::Drained::End;
                                             }});
        return {};
    }
    return workers.spawn(std::move(name), [fd, &stop = workers.stop(),
                                           r = std::move(receiver)]() mutable { r.run(fd, stop); });
}

}  // namespace tolvane
