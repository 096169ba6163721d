/*
 * Turns typed input into mixer commands. LineBuffer joins the bytes read into whole lines, and the
 * parser splits a line into its command word, relay name and final value.
 */
#include "sim/mixer_command.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace tolvane::sim {

namespace {

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

Result<MixerCommand> parse_mixer_command(std::string_view line) {
    line = trim(line);
    if (line.empty())
        return EmptyLine{};
    // npos is the largest size, so a line of one word yields its full length.
    const auto word_end = std::min(line.find_first_of(kSpace), line.size());
    const std::string_view word = line.substr(0, word_end);
    const std::string_view rest = trim(line.substr(word_end));
    // "relays" followed by anything else falls through to the unknown-command error.
    if (word == "relays" && rest.empty())
        return ListRelaysCommand{};
    if (word == "delay" || word == "assign") {
        // Splitting at the last space allows spaces in names: "delay Living Room 20" gives "Living
        // Room" and "20".
        const auto last = rest.find_last_of(kSpace);
        if (last == std::string_view::npos)
            return fail(
                fmt::format("\"{}\" needs a relay name and a value ({})", line, kMixerCommandHelp));
        const std::string relay(trim(rest.substr(0, last)));
        const std::string_view value = rest.substr(last + 1);
        if (word == "assign")
            return AssignCommand{relay, std::string(value)};
        double ms = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
        // The whole word must be a number, so "20ms" fails. from_chars accepts "inf" and "nan",
        // hence the finite test; negative values pass.
        if (ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(ms))
            return fail(fmt::format("\"{}\" is not a delay in milliseconds", value));
        return SetDelayCommand{relay, ms};
    }
    return fail(fmt::format("unknown command \"{}\" ({})", line, kMixerCommandHelp));
}

// An empty line still returns true; false means that no newline has arrived, and the partial text
// is kept.
bool LineBuffer::next_line(std::string& line) {
    const auto nl = pending_.find('\n');
    if (nl == std::string::npos)
        return false;
    line.assign(pending_, 0, nl);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    pending_.erase(0, nl + 1);
    return true;
}

std::string LineBuffer::take_rest() {
    return std::exchange(pending_, {});
}

}  // namespace tolvane::sim
