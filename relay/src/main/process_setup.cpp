#include "main/process_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "core/log.hpp"

namespace tolvane {

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is `fd` itself, as the lower ones are open.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

void install_default_log_filter() {
    // overwrite = 0: an existing value stays.
    ::setenv(log::kFilterVar, log::default_filter().c_str(), 0);
}

}  // namespace tolvane
