#include "main/exit_status.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string_view>

namespace tolvane {

namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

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
