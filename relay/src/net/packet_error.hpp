#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tolvane::net {

// Why a received datagram was refused by its parser. The names appear verbatim
// in session errors, e.g. "bad ACCEPT: Short".
enum class PacketError : std::uint8_t {
    Short,       // shorter than the kind's minimum length, e.g. a 12-byte ACCEPT
    BadTag,      // byte 0 is not the kind the parser expects
    BadVersion,  // an ACCEPT whose version byte is neither 1 nor 2
    BadSession,  // an AUDIO datagram of a session other than the accepted one
    BadFormat,   // an ACCEPT whose rate or channel count no device can play
};

constexpr std::string_view packet_error_name(PacketError e) {
    switch (e) {
        case PacketError::Short:
            return "Short";
        case PacketError::BadTag:
            return "BadTag";
        case PacketError::BadVersion:
            return "BadVersion";
        case PacketError::BadSession:
            return "BadSession";
        case PacketError::BadFormat:
            return "BadFormat";
    }
    return "Unknown";
}

}  // namespace tolvane::net

template <>
struct fmt::formatter<tolvane::net::PacketError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(tolvane::net::PacketError e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(tolvane::net::packet_error_name(e), ctx);
    }
};
