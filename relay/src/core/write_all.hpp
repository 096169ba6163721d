#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tolvane {

// Writes all of `data`, resuming after EINTR and short writes. Other errors
// (a closed pipe, a full disk) end the write silently: log lines, reports and
// statistics lines never fail the program.
inline void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace tolvane
