// The relay's control-plane decoder, with a round trip through the encoder.
//
// Equality of commands: the same kind and the same fields, a delay compared
// bit for bit (so -0.0 must come back as -0.0). Every command that decodes
// has a finite delay, since the reader refuses numbers beyond a double
// ("1e400"), and must come back equal from encode then decode; its encoded
// text must also be a fixed point of encode(decode(...)). A non-finite delay
// cannot cross the wire: the encoder writes it as null, which the decoder
// refuses as "invalid type: null, expected a number". That is checked too,
// with the decoded command's delay replaced by NaN and by both infinities.
#include <bit>
#include <cmath>
#include <limits>

#include "control/decode_command.hpp"
#include "control/encode_message.hpp"
#include "fuzz_support.hpp"

using namespace tolvane;
using namespace tolvane::fuzz;
using control::RelayControlCommand;

namespace {

double* delay_of(RelayControlCommand& c) {
    if (auto* w = std::get_if<control::Welcome>(&c))
        return &w->delay_ms;
    if (auto* s = std::get_if<control::SetSessionDelay>(&c))
        return &s->delay_ms;
    return nullptr;
}

bool same(RelayControlCommand a, RelayControlCommand b) {
    if (a.index() != b.index())
        return false;
    double* da = delay_of(a);
    double* db = delay_of(b);
    if (da) {
        if (std::bit_cast<std::uint64_t>(*da) != std::bit_cast<std::uint64_t>(*db))
            return false;
        *da = *db = 0;  // compared; the rest by the types' own equality
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = control::decode_command(text(data, size));
    if (!decoded) {
        FUZZ_CHECK(!decoded.error().message().empty());
        return 0;
    }
    if (const double* d = delay_of(*decoded))
        FUZZ_CHECK(std::isfinite(*d));

    const std::string encoded = control::encode_command(*decoded);
    auto again = control::decode_command(encoded);
    FUZZ_CHECK(again);
    FUZZ_CHECK(same(*decoded, *again));
    FUZZ_CHECK(control::encode_command(*again) == encoded);

    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        RelayControlCommand c = *decoded;
        double* d = delay_of(c);
        if (!d)
            break;
        *d = bad;
        const std::string with_null = control::encode_command(c);
        FUZZ_CHECK(with_null.find("\"delay_ms\":null") != std::string::npos);
        auto refused = control::decode_command(with_null);
        FUZZ_CHECK(!refused);
        FUZZ_CHECK(refused.error().message() == "invalid type: null, expected a number");
    }
    return 0;
}
