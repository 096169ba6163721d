#include "main/exit_status.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>

#include "core/write_all.hpp"

namespace tolvane {

int finish_parse(const CliExit& exit, int out_fd, int err_fd) {
    write_all(out_fd, exit.out);
    write_all(err_fd, exit.err);
    return exit.status;
}

int finish_command(const Status& outcome, int err_fd) {
    if (!outcome) {
        write_all(err_fd, outcome.error().report());
        return 1;
    }
    std::cout.flush();
    std::fflush(stdout);
    return 0;
}

}  // namespace tolvane
