// The mixer simulator's control plane: one JSON object per datagram. A
// relay event the mixer accepts is written again by the relay's own encoder
// and must read back the same.
#include "control/encode_message.hpp"
#include "fuzz_support.hpp"
#include "sim/control_wire.hpp"

using namespace tolvane;
using namespace tolvane::fuzz;

namespace {

control::RelayControlEvent as_relay_event(const sim::wire::RelayEvent& e) {
    switch (e.op) {
        case sim::wire::RelayOp::Register:
            return control::RegisterRelay{e.name};
        case sim::wire::RelayOp::Heartbeat:
            return control::RelayHeartbeat{e.name};
        case sim::wire::RelayOp::Bye:
            break;
    }
    return control::RelayBye{e.name};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser returns errors as values: anything thrown ends the run.
    auto event = sim::wire::parse_relay_event(text(data, size));
    if (!event) {
        FUZZ_CHECK(!event.error().joined().empty());
        return 0;
    }
    auto again = sim::wire::parse_relay_event(control::encode_event(as_relay_event(*event)));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->op == event->op);
    FUZZ_CHECK(again->name == event->name);
    return 0;
}
