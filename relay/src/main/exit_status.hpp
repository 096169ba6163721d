#pragma once

#include "core/error.hpp"
#include "core/log.hpp"
#include "main/cli_parser.hpp"

namespace tolvane {

// What goes to `err_fd` below bypasses the logger; with `prioritised` (the
// journal's stream) each of its lines gets the error priority prefix, so that
// it is filed with the errors.

// Prints what the parser produced instead of a command line (help, version,
// usage error) and returns its exit status. Write errors are ignored.
int finish_parse(const CliExit& exit, int out_fd = 1, int err_fd = 2,
                 bool prioritised = log::prioritised());

// The end of a command: on success flushes standard output and returns 0; on
// error prints Error::report() to `err_fd` and returns 1. Write errors are
// ignored.
int finish_command(const Status& outcome, int err_fd = 2, bool prioritised = log::prioritised());

}  // namespace tolvane
