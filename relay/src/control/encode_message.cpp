/*
 * Turns control messages into JSON text: std::visit picks the lambda for the alternative held, and
 * that lambda chains calls on a temporary ObjectWriter. The writer gathers the pieces in one
 * string through the append_json helpers, and finish() closes the object and hands the string out.
 * Fields appear in the order of the chained calls.
 */
#include "control/encode_message.hpp"

#include <string_view>

#include "control/json_text.hpp"

namespace tolvane::control {

namespace {

// Merges several lambdas into one callable, so that std::visit can choose between them by
// alternative type. An alternative added to a variant without a matching lambda stops the build.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Builds one object field by field; the key "op" always comes first.
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string_view op) {
        out_ = "{\"op\":";
        append_json_string(out_, op);
    }
    ObjectWriter& string(std::string_view key, std::string_view value) {
        begin(key);
        append_json_string(out_, value);
        return *this;
    }
    ObjectWriter& number(std::string_view key, double value) {
        begin(key);
        append_json_number(out_, value);
        return *this;
    }
    std::string finish() {
        out_ += '}';
        // A member is not moved implicitly on return, so without std::move the text would be
        // copied. The writer is spent afterwards.
        return std::move(out_);
    }

  private:
    // The comma needs no first-field check, because the constructor has already written "op". For
    // the key "name" this appends ,"name": and the caller adds the value.
    void begin(std::string_view key) {
        out_ += ',';
        append_json_string(out_, key);
        out_ += ':';
    }
    std::string out_;
};

}  // namespace

std::string encode_event(const RelayControlEvent& event) {
    return std::visit(
        Overloaded{
            [](const RegisterRelay& e) {
                return ObjectWriter("register_relay").string("name", e.name).finish();
            },
            [](const RelayHeartbeat& e) {
                return ObjectWriter("relay_heartbeat").string("name", e.name).finish();
            },
            [](const RelayBye& e) {
                return ObjectWriter("relay_bye").string("name", e.name).finish();
            },
        },
        event);
}

std::string encode_command(const RelayControlCommand& command) {
    return std::visit(Overloaded{
                          [](const Welcome& c) {
                              return ObjectWriter("welcome")
                                  .string("bus", c.bus)
                                  .number("delay_ms", c.delay_ms)
                                  .finish();
                          },
                          [](const SetSessionDelay& c) {
                              return ObjectWriter("set_session_delay")
                                  .string("name", c.name)
                                  .number("delay_ms", c.delay_ms)
                                  .finish();
                          },
                          [](const SetRelayAssignment& c) {
                              return ObjectWriter("set_relay_assignment")
                                  .string("name", c.name)
                                  .string("feed", c.feed)
                                  .finish();
                          },
                          [](const Pong&) { return ObjectWriter("pong").finish(); },
                      },
                      command);
}

}  // namespace tolvane::control
