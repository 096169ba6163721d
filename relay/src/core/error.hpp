#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// An error value: a chain of messages, outermost context first, innermost cause
// last. Example: {"resolving nowhere:5005", "Name or service not known"}.
// A system failure keeps its errno in `code()` so callers can branch on
// EAGAIN/EINTR/EPIPE; an error of this system that a caller must tell apart
// carries one of the codes below; every other error has code 0.
class Error {
  public:
    explicit Error(std::string message, int code = 0) : chain_{std::move(message)}, code_(code) {}

    // The system error `err` (an errno value), as the system words it.
    static Error from_errno(int err);

    // Wraps this error in one more context message, which becomes outermost.
    [[nodiscard]] Error context(std::string message) &&;
    [[nodiscard]] Error context(std::string message) const&;

    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& message() const { return chain_.front(); }
    int code() const { return code_; }

    // The whole chain on one line, joined by ": ".
    std::string joined() const;
    // The multi-line report printed when a command fails ("Error: ...").
    std::string report() const;

  private:
    std::vector<std::string> chain_;
    int code_;
};

// Codes of this system's own errors. Negative, so they never clash with an
// errno value.
inline constexpr int kNoAddressesResolved = -1;  // a lookup found no usable address
// A wait was cut short by a stop request (Ctrl-C, SIGTERM): not a failure,
// e.g. {"shutdown requested during register"}.
inline constexpr int kStopRequested = -2;

inline bool is_stop_request(const Error& e) {
    return e.code() == kStopRequested;
}
// Retrying cannot help (a setting no attempt can satisfy, e.g. a sample ring
// larger than the machine's memory): the command ends with the error.
inline constexpr int kPermanentFailure = -3;

inline bool is_permanent(const Error& e) {
    return e.code() == kPermanentFailure;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected(std::move(e));
}
// The current errno as an error, optionally under a context message.
std::unexpected<Error> fail_errno();
std::unexpected<Error> fail_errno(std::string context);

}  // namespace tolvane
