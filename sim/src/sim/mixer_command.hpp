#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace tolvane::sim {

// Commands typed on the mixer's standard input, one per line. A relay name
// may hold spaces: it is everything between the command word and the last
// word.
struct SetDelayCommand {  // "delay NAME MS"
    std::string relay;
    double delay_ms;
};
struct AssignCommand {  // "assign NAME BUS"
    std::string relay;
    std::string bus;
};
struct ListRelaysCommand {};  // "relays"
struct EmptyLine {};

using MixerCommand = std::variant<SetDelayCommand, AssignCommand, ListRelaysCommand, EmptyLine>;

inline constexpr std::string_view kMixerCommandHelp = "delay NAME MS | assign NAME BUS | relays";

// Fails with a description naming the problem and the commands.
Result<MixerCommand> parse_mixer_command(std::string_view line);

// Collects bytes read from a stream and hands out complete lines.
class LineBuffer {
  public:
    void append(std::string_view bytes) { pending_ += bytes; }
    // The next complete line without its end ("\n" or "\r\n"), if any.
    bool next_line(std::string& line);
    // What is left after the stream ended, as a last line.
    std::string take_rest();

  private:
    std::string pending_;
};

}  // namespace tolvane::sim
