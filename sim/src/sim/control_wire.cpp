/*
 * Translates between control-plane JSON text and typed values. Incoming text is parsed and checked
 * one step at a time, with each failure returned as an error value, while outgoing messages are
 * built as ordered objects so that members appear in the order they are assigned.
 */
#include "sim/control_wire.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvane::sim::wire {

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 (a relay name typed on stdin, say) is replaced rather than
// letting the writer throw.
std::string dump(const Json& j) {
    // An indent of -1 gives a single line, and false leaves non-ASCII characters unescaped.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string op_name(RelayOp op) {
    switch (op) {
        case RelayOp::Register:
            return "register_relay";
        case RelayOp::Heartbeat:
            return "relay_heartbeat";
        case RelayOp::Bye:
            return "relay_bye";
    }
    return "";
}

// The first failed check decides the error. Members other than "op" and "name" are ignored.
Result<RelayEvent> parse_relay_event(std::string_view text) {
    Json j;
    try {
        j = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Syntax errors, and also numbers out of range ("1e400"), which the
        // reader reports as a different kind of exception.
        return fail(fmt::format("not JSON: {}", e.what()));
    }
    if (!j.is_object())
        return fail("not a JSON object");
    auto op = j.find("op");
    // The type test also protects get_ref below, which throws on a value that is not a string.
    if (op == j.end() || !op->is_string())
        return fail("no \"op\" string");
    // Refers into j, so it is usable only while j lives and is unchanged.
    const auto& op_text = op->get_ref<const std::string&>();
    RelayEvent event{};
    if (op_text == "register_relay") {
        event.op = RelayOp::Register;
    } else if (op_text == "relay_heartbeat") {
        event.op = RelayOp::Heartbeat;
    } else if (op_text == "relay_bye") {
        event.op = RelayOp::Bye;
    } else {
        return fail(fmt::format("unknown op \"{}\"", op_text));
    }
    auto name = j.find("name");
    if (name == j.end() || !name->is_string())
        return fail(fmt::format("{} without a \"name\" string", op_text));
    // An empty name passes, since only presence and type are checked.
    event.name = name->get<std::string>();
    return event;
}

std::string encode_welcome(std::string_view bus, double delay_ms) {
    Json j;
    j["op"] = "welcome";
    j["bus"] = bus;
    j["delay_ms"] = delay_ms;
    return dump(j);
}

std::string encode_pong() {
    return R"({"op":"pong"})";
}

std::string encode_set_session_delay(std::string_view name, double delay_ms) {
    Json j;
    j["op"] = "set_session_delay";
    j["name"] = name;
    j["delay_ms"] = delay_ms;
    return dump(j);
}

std::string encode_set_relay_assignment(std::string_view name, std::string_view feed) {
    Json j;
    j["op"] = "set_relay_assignment";
    j["name"] = name;
    j["feed"] = feed;
    return dump(j);
}

}  // namespace tolvane::sim::wire
