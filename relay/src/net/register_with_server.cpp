/*
 * Performs the registration handshake as a bounded loop of send, wait, receive and judge.
 * `classify` reduces each receive to three outcomes: session details that finish the handshake,
 * nothing, which costs one try, or an error that ends it. Between tries the loop backs off with a
 * growing delay. Both the wait for a reply and the back-off watch the stop signal, so a shutdown
 * need not sit out either.
 */
#include "net/register_with_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/log_limiter.hpp"
#include "core/socket.hpp"
#include "core/wait.hpp"
#include "net/datagrams.hpp"

namespace tolvane::net {

namespace {

// Replies are small; anything longer is cut, and parsers ignore the rest.
constexpr std::size_t kReplyBufferSize = 64;

// What one try's reply means for the handshake: the ACCEPT, nothing (the try
// failed, the handshake goes on) or an error that ends it.
Result<std::optional<AcceptInfo>> classify(const Result<std::size_t>& received,
                                           std::span<const std::byte> buf) {
    // The replies are the peer's to choose: every warning about them is
    // limited.
    if (!received) {
        static log::RateLimiter recv_error{log::Level::Warn, log::kNet, "register recv"};
        recv_error.log("register recv: {}", received.error().message());
        return std::nullopt;
    }
    // UDP allows empty datagrams, and `reply[0]` below needs at least one byte.
    if (*received == 0) {
        static log::RateLimiter short_packet{log::Level::Warn, log::kNet, "short packet"};
        short_packet.log("short packet");
        return std::nullopt;
    }
    // Cut to the bytes received, so that the zeroed rest of the buffer cannot make a short reply
    // look long enough to a parser.
    const auto reply = buf.first(*received);
    switch (reply[0]) {
        case tag::kReject: {
            auto code = parse_reject(reply);
            if (!code)
                return fail(fmt::format("bad REJECT: {}", code.error()));
            static log::RateLimiter reject{log::Level::Warn, log::kNet, "REJECT"};
            reject.log("REJECT: {} (code 0x{:02x})", reject_reason(*code), *code);
            return std::nullopt;
        }
        case tag::kAccept: {
            auto info = parse_accept(reply);
            if (!info)
                return fail(fmt::format("bad ACCEPT: {}", info.error()));
            log::info(log::kNet, "accepted: session=0x{:08x} {} Hz  {} ch  {} frames/pkt",
                      info->session, info->sample_rate, info->channels, info->frames_per_packet);
            return *info;
        }
        default:
            static log::RateLimiter unexpected{log::Level::Warn, log::kNet,
                                               "unexpected packet tag"};
            unexpected.log("unexpected packet tag 0x{:02x}", static_cast<unsigned>(reply[0]));
            return std::nullopt;
    }
}

}  // namespace

// A reply that arrives during the back-off stays queued in the socket, so the next try sends its
// request and then reads that older reply. An ACCEPT that comes late can therefore still complete
// the handshake.
Result<AcceptInfo> register_with_server(int fd, std::string_view name, const StopSignal& stop,
                                        const RegisterTimings& timings) {
    const auto stopped = [] {
        return fail(Error("shutdown requested during register", kStopRequested));
    };
    const auto request = encode_register(name);
    auto delay = timings.first_delay;
    for (int attempt = 1; attempt <= kRegisterTries; ++attempt) {
        if (stop.raised())
            return stopped();
        if (auto sent = send_datagram(fd, std::span<const std::byte>(request)); !sent)
            return fail(std::move(sent.error()).context("sending REGISTER"));

        // The deadline is computed anew for each try, from after its send.
        const auto woke = wait_readable(fd, stop, Clock::now() + timings.recv_timeout);
        if (!woke)
            return fail(std::move(woke.error()));
        if (*woke == Wake::Stop)
            return stopped();
        // MSG_DONTWAIT matters even after a "ready" wake: Linux may report a datagram and then
        // discard it for a bad checksum, and a blocking receive would then hang past the deadline.
        std::array<std::byte, kReplyBufferSize> buf{};
        // Nothing in time reads as the time-out of a blocking receive.
        const Result<std::size_t> received =
            *woke == Wake::Ready ? recv_datagram(fd, buf, MSG_DONTWAIT)
                                 : Result<std::size_t>(fail(Error::from_errno(EAGAIN)));
        auto outcome = classify(received, buf);
        if (!outcome)
            return fail(std::move(outcome.error()));
        if (*outcome)
            return **outcome;

        // After the last try there is nothing to wait for, so five tries have four waits.
        if (attempt == kRegisterTries)
            break;
        if (!wait_unless_stopped(stop, delay))
            return stopped();
        // With the defaults the waits are 1000, 2000 and 4000 ms, then 5000, as 8000 is cut to the
        // maximum.
        delay = std::min(delay * 2, timings.max_delay);
    }
    return fail(fmt::format("register failed after {} attempts", kRegisterTries));
}

}  // namespace tolvane::net
