/*
 * Runs a child program and lets a test read its output and exit status. start() builds the
 * argument and environment arrays, forks, and sends the child's output to files in a temporary
 * directory that the Process owns. wait() reaps the child and stores its status; once that is set,
 * signal() and the destructor leave the PID alone, since the system may have reused it.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/eventually.hpp"

extern char** environ;

namespace tolvane::testing {

std::string sim_binary() {
    return TOLVANE_SIM_BIN;
}

// Counts matches that do not overlap, as each search resumes after the whole previous match: "aa"
// occurs twice in "aaaa". The needle must not be empty, or the position would not advance.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

std::vector<char*> exec_array(std::vector<std::string>& strings) {
    std::vector<char*> array;
    for (auto& s : strings)
        array.push_back(s.data());
    array.push_back(nullptr);
    return array;
}

Process Process::start(const std::string& exe, const std::vector<std::string>& args,
                       const EnvChanges& env) {
    Process p;
    p.dir_ = std::make_unique<TempDir>();
    const std::string out_path = p.dir_->file("stdout").string();
    const std::string err_path = p.dir_->file("stderr").string();

    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The array points into argv_s, so argv_s must not change from here until execve().
    const auto argv = exec_array(argv_s);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        auto name = std::string(kv.substr(0, kv.find('=')));
        // Variables named in `env` are left out here and added below if they have a value, so no
        // name ends up in the child twice.
        if (!env.contains(name))
            env_s.emplace_back(kv);
    }
    for (const auto& [k, v] : env)
        if (v)
            env_s.push_back(k + "=" + *v);
    const auto envp = exec_array(env_s);

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Between fork and exec the child makes only system calls. The strings and arrays were
        // built beforehand because allocating here could deadlock if another thread held the heap
        // lock at the fork.
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    p.pid_ = pid;
    return p;
}

Process Process::run(const std::string& exe, const std::vector<std::string>& args,
                     const EnvChanges& env, std::chrono::milliseconds timeout) {
    Process p = start(exe, args, env);
    if (!p.wait(timeout)) {
        // After a timeout the status becomes 137 (128 + 9 for SIGKILL), once the second wait has
        // reaped the child.
        p.signal(SIGKILL);
        p.wait(std::chrono::seconds(5));
    }
    return p;
}

// The source's PID becomes -1, so its destructor does not kill the child that now belongs to the
// new object.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_), dir_(std::move(o.dir_)) {}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        // The blocking wait reaps the killed child before dir_ is destroyed and its files are
        // removed.
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

void Process::signal(int sig) const {
    if (pid_ > 0 && !status_)
        ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        // Polling comes before the deadline check, so even a zero timeout notices a child that has
        // already exited.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string Process::out() const {
    return read_file(dir_->file("stdout"));
}
std::string Process::err() const {
    return read_file(dir_->file("stderr"));
}

namespace {
template <class Read>
bool poll_for(Read read, std::string_view needle, std::chrono::milliseconds timeout,
              std::size_t count) {
    // The whole file is read again in each round, so text that arrives in several writes is still
    // matched.
    return eventually([&] { return count_occurrences(read(), needle) >= count; }, timeout,
                      std::chrono::milliseconds(5));
}
}  // namespace

bool Process::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout,
                           std::size_t count) const {
    return poll_for([this] { return err(); }, needle, timeout, count);
}

bool Process::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout,
                           std::size_t count) const {
    return poll_for([this] { return out(); }, needle, timeout, count);
}

}  // namespace tolvane::testing
