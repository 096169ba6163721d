#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tolvane {

// The help page of `app` (the top level or one command): about text, usage
// line, commands, arguments and options, each option's default shown as
// "[default: 10]". `path` is the program name followed by the command words.
std::string render_help(const CLI::App& app, const std::string& path);

// "Usage: tolvane-relay connect [OPTIONS]"
std::string usage_line(const CLI::App& app, const std::string& path);

}  // namespace tolvane
