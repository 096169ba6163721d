// The broadcaster simulator's datagram parsers: REGISTER, and HEARTBEAT and
// BYE (a session id), both on every input, checked against reads of the same
// bytes made here.
#include "fuzz_support.hpp"
#include "sim/broadcast_wire.hpp"

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto d = bytes(data, size);
    auto reg = sim::wire::parse_register(d);
    FUZZ_CHECK(reg.has_value() == (size >= 3 && 3u + data[2] <= size));
    if (reg) {
        FUZZ_CHECK(reg->version == data[1]);
        FUZZ_CHECK(reg->name == text(data + 3, data[2]));
    }
    auto session = sim::wire::parse_session_message(d);
    FUZZ_CHECK(session.has_value() == (size == 5));
    if (session)
        FUZZ_CHECK(*session == le32(data + 1));
    return 0;
}
