#include "control/decode_command.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/json_text.hpp"

namespace tolvane::control {

namespace {

using Json = nlohmann::json;

// One value of a top-level key. Nested containers are only noted as such: no
// declared field holds one, so their contents are never needed.
struct Value {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0.0;
    std::string text;
};

struct Entry {
    std::string key;
    Value value;
};

// How a wrong-typed value is named in an invalid-type error.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Boolean:
            return fmt::format("boolean `{}`", v.boolean);
        case Value::Kind::Integer:
            return fmt::format("integer `{}`", v.integer);
        case Value::Kind::Unsigned:
            return fmt::format("integer `{}`", v.unsigned_integer);
        case Value::Kind::Float:
            return fmt::format("floating point `{}`", v.floating);
        case Value::Kind::String: {
            std::string out = "string ";
            append_json_string(out, v.text);
            return out;
        }
        case Value::Kind::Array:
            return "sequence";
        case Value::Kind::Object:
            return "map";
    }
    return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// SAX handler that collects the top-level object's keys and values in order.
// The default DOM parse would keep only the last of two equal keys; here every
// key is seen, so a repeated one can be refused.
class TopLevelCollector {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return scalar(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Boolean;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(number_integer_t n) {
        Value v;
        v.kind = Value::Kind::Integer;
        v.integer = n;
        return scalar(std::move(v));
    }
    bool number_unsigned(number_unsigned_t n) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_integer = n;
        return scalar(std::move(v));
    }
    bool number_float(number_float_t x, const string_t&) {
        Value v;
        v.kind = Value::Kind::Float;
        v.floating = x;
        return scalar(std::move(v));
    }
    bool string(string_t& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    // JSON text never produces binary values.
    bool binary(binary_t&) { return true; }

    bool start_object(std::size_t) {
        if (depth_ == 1)
            open_container(Value::Kind::Object);
        ++depth_;
        return true;
    }
    bool key(string_t& k) {
        if (depth_ != 1)
            return true;
        if (k == "op") {
            if (seen_op_) {
                error_ = "duplicate field `op`";
                return false;
            }
            seen_op_ = true;
        }
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        if (--depth_ == 0)
            complete_ = true;
        return true;
    }
    bool start_array(std::size_t) {
        if (depth_ == 0) {
            Value v;
            v.kind = Value::Kind::Array;
            return refuse_top_level(v);
        }
        if (depth_ == 1)
            open_container(Value::Kind::Array);
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // Once the object is complete, the only thing left to fail on is
        // what follows it.
        if (complete_) {
            trailing_ = true;
        } else {
            error_ = without_exception_id(e.what());
        }
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    bool trailing() const { return trailing_; }
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    bool scalar(Value v) {
        if (depth_ == 0)
            return refuse_top_level(v);
        if (depth_ == 1)
            entries_.push_back(Entry{std::move(key_), std::move(v)});
        return true;
    }
    void open_container(Value::Kind kind) {
        Value v;
        v.kind = kind;
        entries_.push_back(Entry{std::move(key_), std::move(v)});
    }
    bool refuse_top_level(const Value& v) {
        error_ = invalid_type(v, "a control command object");
        return false;
    }
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
    static std::string without_exception_id(std::string_view what) {
        if (what.starts_with("[json.exception.")) {
            const auto end = what.find("] ");
            if (end != std::string_view::npos)
                what.remove_prefix(end + 2);
        }
        return std::string(what);
    }

    std::size_t depth_ = 0;
    bool seen_op_ = false;
    bool complete_ = false;
    bool trailing_ = false;
    std::string key_;
    std::vector<Entry> entries_;
    std::optional<std::string> error_;
};

enum class FieldType { String, Number };

struct FieldSpec {
    std::string_view key;
    FieldType type;
};

// The values of a variant's declared fields, in declaration order. Keys the
// variant does not declare are skipped; a declared key given twice, a value of
// the wrong type and a missing key are errors, in the order the keys come.
template <std::size_t N>
Result<std::array<const Value*, N>> take_fields(const std::vector<Entry>& entries,
                                                const std::array<FieldSpec, N>& specs) {
    std::array<const Value*, N> found{};
    for (const Entry& entry : entries) {
        for (std::size_t i = 0; i < N; ++i) {
            if (entry.key != specs[i].key)
                continue;
            if (found[i])
                return fail(fmt::format("duplicate field `{}`", specs[i].key));
            const Value::Kind kind = entry.value.kind;
            const bool ok = specs[i].type == FieldType::String
                                ? kind == Value::Kind::String
                                : kind == Value::Kind::Integer || kind == Value::Kind::Unsigned ||
                                      kind == Value::Kind::Float;
            if (!ok)
                return fail(invalid_type(
                    entry.value, specs[i].type == FieldType::String ? "a string" : "a number"));
            found[i] = &entry.value;
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (!found[i])
            return fail(fmt::format("missing field `{}`", specs[i].key));
    }
    return found;
}

double number_of(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Integer:
            return static_cast<double>(v.integer);
        case Value::Kind::Unsigned:
            return static_cast<double>(v.unsigned_integer);
        default:
            return v.floating;
    }
}

Result<RelayControlCommand> interpret(const std::vector<Entry>& entries) {
    const Value* op = nullptr;
    for (const Entry& e : entries) {
        if (e.key == "op")
            op = &e.value;
    }
    if (!op)
        return fail("missing field `op`");
    if (op->kind != Value::Kind::String)
        return fail(invalid_type(*op, "a string"));

    if (op->text == "welcome") {
        constexpr std::array<FieldSpec, 2> kFields{
            {{"bus", FieldType::String}, {"delay_ms", FieldType::Number}}};
        auto f = take_fields(entries, kFields);
        if (!f)
            return fail(std::move(f.error()));
        return Welcome{(*f)[0]->text, number_of(*(*f)[1])};
    }
    if (op->text == "set_session_delay") {
        constexpr std::array<FieldSpec, 2> kFields{
            {{"name", FieldType::String}, {"delay_ms", FieldType::Number}}};
        auto f = take_fields(entries, kFields);
        if (!f)
            return fail(std::move(f.error()));
        return SetSessionDelay{(*f)[0]->text, number_of(*(*f)[1])};
    }
    if (op->text == "set_relay_assignment") {
        constexpr std::array<FieldSpec, 2> kFields{
            {{"name", FieldType::String}, {"feed", FieldType::String}}};
        auto f = take_fields(entries, kFields);
        if (!f)
            return fail(std::move(f.error()));
        return SetRelayAssignment{(*f)[0]->text, (*f)[1]->text};
    }
    if (op->text == "pong")
        return Pong{};
    return fail(
        fmt::format("unknown variant `{}`, expected one of `welcome`, `set_session_delay`, "
                    "`set_relay_assignment`, `pong`",
                    op->text));
}

}  // namespace

Result<RelayControlCommand> decode_command(std::string_view text) {
    // The reader would skip a leading byte order mark; a control message has none.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("expected value at line 1 column 1");
    try {
        TopLevelCollector collector;
        Json::sax_parse(text.begin(), text.end(), &collector, Json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
        if (collector.error())
            return fail(*collector.error());
        // The object itself is judged first; what follows it only matters
        // for an otherwise valid command. The reader stops at a NUL byte as
        // if the input ended there; it refuses one inside a string, so a NUL
        // in a text it accepted lies after the value.
        auto command = interpret(collector.entries());
        const bool trailing = collector.trailing() || text.find('\0') != std::string_view::npos;
        if (command && trailing)
            return fail("trailing characters");
        return command;
    } catch (const std::exception& e) {
        // Only allocation failure can get here; the datagram is dropped.
        return fail(e.what());
    }
}

Result<RelayControlCommand> decode_command(std::span<const std::byte> bytes) {
    return decode_command(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<RelayControlCommand> decode_received(std::span<const std::byte> buf, std::size_t length) {
    if (length > buf.size())
        return fail(
            fmt::format("control message of {} bytes is longer than {}", length, buf.size()));
    return decode_command(buf.first(length));
}

}  // namespace tolvane::control
