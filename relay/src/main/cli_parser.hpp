#pragma once

#include <expected>
#include <string>
#include <vector>

#include "main/cli.hpp"

namespace tolvane {

// What the parser prints instead of producing a `Cli`, and the exit status:
// help and version (standard output, 0), a usage error or the help shown for
// an empty command line (standard error, 2).
struct CliExit {
    int status;
    std::string out;
    std::string err;
};

inline constexpr const char* kProgramName = "tolvane-relay";
inline constexpr const char* kVersion = "0.1.0";

// Parses the process arguments (`args[0]` is the invoked path; its last
// component names the program in usage lines).
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace tolvane
