/*
 * Starts a program with fork() and execve() on descriptors from the caller, and keeps its PID
 * until it is reaped. Once wait() has collected the exit status it is stored, and from then on
 * neither signal() nor the destructor touches the PID, which the system may have given to another
 * process.
 */
#include "e2e/piped_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

extern char** environ;

namespace tolvane::bench {

Result<PipedChild> PipedChild::start(const std::string& exe, const std::vector<std::string>& args,
                                     const testing::EnvChanges& env, int in_fd, int out_fd) {
    PipedChild c;
    c.dir_ = std::make_unique<testing::TempDir>();
    const std::string err_path = c.dir_->file("stderr").string();

    // Everything the child needs is built before fork(): it only calls
    // async-signal-safe functions.
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    const auto argv = testing::exec_array(argv_s);
    // Inherited variables that `env` mentions are dropped first, then those with a value are
    // added. An entry without a value therefore removes the variable.
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        if (!env.contains(std::string(kv.substr(0, kv.find('=')))))
            env_s.emplace_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v)
            env_s.push_back(k + "=" + *v);
    const auto envp = testing::exec_array(env_s);

    // Success here means only that the fork worked. A failed open, dup2 or execve in the child
    // shows up later as exit status 127 from wait().
    const pid_t pid = ::fork();
    if (pid < 0)
        return fail_errno("starting " + exe);
    if (pid == 0) {
        const int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
        const int out = out_fd >= 0 ? out_fd : ::open("/dev/null", O_WRONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // dup2() clears close-on-exec on the copy, so only 0, 1 and 2 pass to the program.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0)
            ::_exit(127);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    c.pid_ = pid;
    return c;
}

// The source's PID becomes -1, so its destructor does not kill the child that now belongs to the
// new object.
PipedChild::PipedChild(PipedChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_), dir_(std::move(o.dir_)) {}

PipedChild::~PipedChild() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait ends soon and leaves no zombie.
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

void PipedChild::signal(int sig) const {
    if (pid_ > 0 && !status_)
        ::kill(pid_, sig);
}

std::optional<int> PipedChild::wait(std::chrono::milliseconds timeout) {
    if (status_ || pid_ <= 0)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        // Polled before the deadline is checked, so even a zero timeout notices a child that has
        // already ended.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // A child killed by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string PipedChild::err() const {
    return dir_ ? testing::read_file(dir_->file("stderr")) : std::string();
}

}  // namespace tolvane::bench
