#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

// Present when the test runs under a sanitizer: where its reports go.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace tolvane {

// The logger set up the same way for every in-process audio test: Info and
// above, unstyled. Later calls are ignored by the logger.
inline void init_test_logging() {
    log::init("info", "never");
}

// Sends a standard descriptor (2 by default: the logger's) to a file while
// alive, so in-process tests can look at what was written.
class FdCapture {
  public:
    explicit FdCapture(int fd = 2) : fd_(fd), saved_(::dup(fd)) {
        std::fflush(stdout);
        const int file = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, fd_);
        ::close(file);
        // A sanitizer report must still reach the real standard error.
        if (fd_ == 2 && __sanitizer_set_report_fd)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(saved_)));
    }
    ~FdCapture() { restore(); }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // What was written so far.
    std::string text() const {
        std::fflush(stdout);
        return testing::read_file(path());
    }

    // Ends the capture: later writes go where they went before.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            if (fd_ == 2 && __sanitizer_set_report_fd)
                __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(2)));
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }

  private:
    std::string path() const { return dir_.file("captured").string(); }

    testing::TempDir dir_;
    int fd_;
    int saved_;
};

namespace testing {

inline std::size_t count_lines_containing(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (text.substr(start, end - start).find(needle) != std::string_view::npos)
            ++n;
        start = end + 1;
    }
    return n;
}

}  // namespace testing

}  // namespace tolvane
