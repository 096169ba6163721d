#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "main/process_setup.hpp"

namespace tolvane {
namespace {

bool is_dev_null(int fd) {
    struct stat st {};
    struct stat null_st {};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// Runs `body` in a child process and returns its exit status.
template <class Body>
int in_child(Body body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(PrepareProcess, ReopensClosedStandardDescriptorsOnDevNull) {
    int status = in_child([] {
        // The lowest free descriptor above the standard ones, whatever the
        // test runner left open.
        const int baseline = ::open("/dev/null", O_RDONLY);
        ::close(baseline);
        ::close(0);
        ::close(2);
        // Descriptor 1 stays open on something else and must not be touched.
        int keep = ::open("/proc/self/exe", O_RDONLY);
        ::dup2(keep, 1);
        ::close(keep);
        prepare_process();
        if (!is_dev_null(0) || !is_dev_null(2))
            return 1;
        if (is_dev_null(1))
            return 2;
        // No descriptor leaked above the standard ones.
        int next = ::open("/dev/null", O_RDONLY);
        return next == baseline ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST(PrepareProcess, IgnoresBrokenPipe) {
    int status = in_child([] {
        prepare_process();
        int fds[2];
        if (::pipe(fds) != 0)
            return 1;
        ::close(fds[0]);
        // Without the ignore this write ends the child by SIGPIPE.
        ssize_t n = ::write(fds[1], "x", 1);
        return n == -1 && errno == EPIPE ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

class FilterVar : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* v = std::getenv(log::kFilterVar))
            saved_ = v;
    }
    void TearDown() override {
        if (saved_)
            ::setenv(log::kFilterVar, saved_->c_str(), 1);
        else
            ::unsetenv(log::kFilterVar);
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(FilterVar, AbsentVariableGetsTheDefaultFilter) {
    ::unsetenv(log::kFilterVar);
    install_default_log_filter();
    ASSERT_NE(std::getenv(log::kFilterVar), nullptr);
    EXPECT_STREQ(std::getenv(log::kFilterVar), "info,tolvane_alsa=error");
}

TEST_F(FilterVar, PresentVariableIsKeptEvenWhenEmpty) {
    ::setenv(log::kFilterVar, "", 1);
    install_default_log_filter();
    EXPECT_STREQ(std::getenv(log::kFilterVar), "");
    ::setenv(log::kFilterVar, "debug", 1);
    install_default_log_filter();
    EXPECT_STREQ(std::getenv(log::kFilterVar), "debug");
}

}  // namespace
}  // namespace tolvane
