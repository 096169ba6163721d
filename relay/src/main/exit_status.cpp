/*
 * Turns the end of the program, whether from the parser or from a command, into text on raw
 * descriptors and an exit status.
 */
#include "main/exit_status.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>

#include "core/write_all.hpp"

namespace tolvane {

namespace {

void write_error_text(int fd, std::string_view text, bool prioritised) {
    write_all(fd, prioritised ? log::prefix_lines(log::Level::Error, text) : std::string(text));
}

}  // namespace

int finish_parse(const CliExit& exit, int out_fd, int err_fd, bool prioritised) {
    write_all(out_fd, exit.out);
    write_error_text(err_fd, exit.err, prioritised);
    return exit.status;
}

int finish_command(const Status& outcome, int err_fd, bool prioritised) {
    if (!outcome) {
        write_error_text(err_fd, outcome.error().report(), prioritised);
        return 1;
    }
    // Both libraries are flushed, since output may wait in the buffer of either.
    std::cout.flush();
    std::fflush(stdout);
    return 0;
}

}  // namespace tolvane
