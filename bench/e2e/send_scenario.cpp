/*
 * Turns a scenario name such as "jitter4/ppm+200" into settings, and those settings into the
 * simulator's command line. parse_scenario() splits the name at each '/' and hands the parts in
 * order to apply_part(), which writes into one shared SendScenario, so parts combine and a
 * repeated kind overwrites the earlier value. The first bad part fails the whole parse.
 * simulator_args() then passes the jitter every time and the other options only when their value
 * is not zero.
 */
#include "e2e/send_scenario.hpp"

#include <charconv>
#include <ranges>

#include <fmt/format.h>

namespace tolvane::bench {

namespace {

// A whole number filling all of `text`.
template <class T>
std::optional<T> whole(std::string_view text) {
    T v{};
    const char* end = text.data() + text.size();
    // from_chars() stops at the first character it cannot use, so comparing that place with the
    // end refuses trailing text: "4ms" stops at 'm' and gives nullopt.
    if (text.empty() || std::from_chars(text.data(), end, v).ptr != end)
        return std::nullopt;
    return v;
}

std::optional<double> decimal(std::string_view text) {
    double v = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || std::from_chars(text.data(), end, v).ptr != end)
        return std::nullopt;
    return v;
}

Status apply_part(std::string_view part, SendScenario& s) {
    if (part == "steady")
        return {};
    if (part.starts_with("jitter")) {
        auto ms = whole<std::uint32_t>(part.substr(6));
        if (!ms || *ms > 100)
            return fail("jitter takes 0 to 100 ms");
        s.jitter_ms = *ms;
        return {};
    }
    if (part.starts_with("ppm+") || part.starts_with("ppm-")) {
        auto n = whole<std::int32_t>(part.substr(4));
        // The prefix has already taken the sign, but whole() accepts a minus of its own, so
        // "ppm+-5" parses as -5 and is refused here.
        if (!n || *n < 0 || *n > 100000)
            return fail("ppm takes 0 to 100000");
        s.ppm = part[3] == '-' ? -*n : *n;
        return {};
    }
    if (part.starts_with("stall")) {
        std::string_view rest = part.substr(5);
        // The time after '@' is read and cut off first, so that whole() below sees the length
        // alone: "stall50@8000" gives stall_at_ms 8000 and stall_ms 50.
        const auto at = rest.find('@');
        if (at != std::string_view::npos) {
            s.stall_at_ms = whole<std::uint32_t>(rest.substr(at + 1));
            if (!s.stall_at_ms)
                return fail("stallN@T takes T in whole ms");
            rest = rest.substr(0, at);
        }
        auto ms = whole<std::uint32_t>(rest);
        if (!ms || *ms == 0)
            return fail("stall takes a length of 1 ms or more");
        s.stall_ms = *ms;
        return {};
    }
    if (part.starts_with("loss")) {
        auto p = decimal(part.substr(4));
        if (!p || *p < 0 || *p > 100)
            return fail("loss takes 0 to 100 %");
        s.loss_percent = *p;
        return {};
    }
    if (part.starts_with("burst")) {
        std::string_view rest = part.substr(5);
        const auto at = rest.find('@');
        if (at != std::string_view::npos) {
            const auto every = whole<std::uint32_t>(rest.substr(at + 1));
            if (!every || *every == 0)
                return fail("burstN@T takes T in whole ms, 1 or more");
            s.burst_every_ms = *every;
            rest = rest.substr(0, at);
        }
        const auto n = whole<std::uint32_t>(rest);
        if (!n || *n == 0 || *n > 100000)
            return fail("burst takes 1 to 100000 packets");
        s.burst_loss = *n;
        return {};
    }
    return fail("unknown part; use steady, jitterN, ppm+N, ppm-N, stallN[@T], lossP or burstN[@T]");
}

}  // namespace

Result<SendScenario> parse_scenario(std::string_view name) {
    if (name.empty())
        return fail("an empty scenario name");
    SendScenario s;
    s.name = std::string(name);
    // An empty part, as in "steady//loss1" or after a trailing '/', matches no kind and fails as
    // unknown.
    for (auto part : name | std::views::split('/')) {
        const std::string_view p(part.begin(), part.end());
        if (auto st = apply_part(p, s); !st)
            return fail(
                fmt::format("scenario \"{}\", part \"{}\": {}", name, p, st.error().joined()));
    }
    return s;
}

std::vector<std::string> simulator_args(const SendScenario& s, std::uint32_t mid_window_ms) {
    std::vector<std::string> args{"--jitter-ms", std::to_string(s.jitter_ms)};
    if (s.ppm != 0)
        args.insert(args.end(), {"--ppm", std::to_string(s.ppm)});
    // A stall without a time of its own takes the caller's: with mid_window_ms at 12000, "stall50"
    // becomes --stall-at-ms 12000 --stall-ms 50.
    if (s.stall_ms > 0)
        args.insert(args.end(),
                    {"--stall-at-ms", std::to_string(s.stall_at_ms.value_or(mid_window_ms)),
                     "--stall-ms", std::to_string(s.stall_ms)});
    if (s.loss_percent > 0)
        args.insert(args.end(), {"--loss-percent", fmt::format("{}", s.loss_percent)});
    if (s.burst_loss > 0)
        args.insert(args.end(), {"--burst-loss", std::to_string(s.burst_loss), "--burst-every-ms",
                                 std::to_string(s.burst_every_ms)});
    return args;
}

}  // namespace tolvane::bench
