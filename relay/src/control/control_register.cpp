/*
 * Registers the relay over the control socket with one request and one reply. exchange() sends the
 * request, waits for a datagram, a stop or the deadline, then decodes the reply into a
 * Registration; control_register() wraps its failures in the outer context. Nothing is resent
 * here, so another attempt is up to the caller.
 */
#include "control/control_register.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>

#include "control/bus_code.hpp"
#include "control/decode_command.hpp"
#include "control/delay_ms.hpp"
#include "control/encode_message.hpp"
#include "core/log.hpp"
#include "core/log_limiter.hpp"
#include "core/socket.hpp"
#include "core/text/peer_text.hpp"
#include "core/wait.hpp"

namespace tolvane::control {

namespace {

Result<Registration> exchange(int fd, std::string_view name, const StopSignal& stop,
                              std::chrono::microseconds timeout) {
    if (auto st = send_datagram(fd, encode_event(RegisterRelay{std::string(name)})); !st)
        return fail(std::move(st.error()).context("sending RegisterRelay"));

    // The deadline is taken after the send, so the timeout covers the wait alone.
    const auto woke = wait_readable(fd, stop, Clock::now() + timeout);
    if (!woke)
        return fail(std::move(woke.error()).context("receiving Welcome"));
    if (*woke == Wake::Stop)
        return fail(Error("shutdown requested during register", kStopRequested));
    std::array<std::byte, kMaxControlMessage> buf{};
    // Nothing in time reads as the time-out of a blocking receive.
    auto n = *woke == Wake::Ready ? recv_datagram(fd, buf, MSG_DONTWAIT | MSG_TRUNC)
                                  : Result<std::size_t>(fail(Error::from_errno(EAGAIN)));
    if (!n)
        return fail(std::move(n.error()).context("receiving Welcome"));
    // With MSG_TRUNC, `*n` is the datagram's full length and can exceed the buffer, so it must not
    // be used as a count of valid bytes in `buf`.
    auto command = decode_received(buf, *n);
    if (!command)
        return fail(std::move(command.error()).context("parsing Welcome"));

    if (const auto* welcome = std::get_if<Welcome>(&*command)) {
        log::info(log::kControl, "multicast control: registered (bus={}, delay_ms={})",
                  text::peer_text(welcome->bus), welcome->delay_ms);
        return Registration{bus_code(welcome->bus), delay_ms_to_f32(welcome->delay_ms)};
    }
    static log::RateLimiter unexpected{log::Level::Warn, log::kControl,
                                       "unexpected response to RegisterRelay"};
    unexpected.log("unexpected response to RegisterRelay: {}",
                   text::json_text(encode_command(*command)));
    // This still counts as success: the caller gets a usable Registration and sees the odd reply
    // only in the log.
    return Registration{1, 0.0f};
}

}  // namespace

Result<Registration> control_register(int fd, std::string_view name, const StopSignal& stop,
                                      std::chrono::microseconds timeout) {
    auto r = exchange(fd, name, stop, timeout);
    if (!r) {
        // A requested stop is passed on as it is, so that it does not read as a failed
        // registration.
        if (is_stop_request(r.error()))
            return r;
        return fail(std::move(r.error()).context("registering on control plane"));
    }
    return r;
}

}  // namespace tolvane::control
