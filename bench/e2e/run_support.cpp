/*
 * Helpers for a run: they pick a port, write the test signal, launch the sender, read the clock,
 * and stop children with errors that carry the end of their logs. Whether real-time scheduling is
 * permitted is found out once per process and then decides how each sender is launched.
 */
#include "e2e/run_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "core/unique_fd.hpp"

namespace tolvane::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kSenderPriority = 20;

bool realtime_allowed() {
    // Tried on a throwaway thread, so the caller's own scheduling stays as it was. The static
    // keeps the first answer for later calls.
    static const bool allowed = [] {
        bool ok = false;
        std::thread probe([&ok] {
            const sched_param p{.sched_priority = kSenderPriority};
            ok = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
        });
        probe.join();
        return ok;
    }();
    return allowed;
}

}  // namespace

testing::Process start_sender(const std::string& sim_bin, const std::vector<std::string>& args) {
    if (!realtime_allowed() || !std::filesystem::exists("/usr/bin/chrt"))
        return testing::Process::start(sim_bin, args);
    // chrt sets the policy and then execs the simulator in its place, so the child's PID is the
    // simulator's and signals reach it directly.
    std::vector<std::string> chrt{"-f", std::to_string(kSenderPriority), sim_bin};
    chrt.insert(chrt.end(), args.begin(), args.end());
    return testing::Process::start("/usr/bin/chrt", chrt);
}

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Result<std::uint16_t> free_udp_port() {
    // `sin_port` stays 0, so the kernel picks the port and getsockname reads it back. The socket
    // closes on return, which frees the port for the caller's child but also for anyone else.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return fail_errno("finding a free port on 127.0.0.1");
    return ntohs(a.sin_port);
}

Status write_signal_wav(const std::filesystem::path& path) {
    std::string data;
    // WAV fields are little-endian, so the low byte goes first whatever the host's byte order.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            data += static_cast<char>(v >> (8 * i) & 0xff);
    };
    constexpr std::uint32_t kFrames = kRate;
    data += "RIFF";
    // The RIFF size leaves out its own 8 bytes: 36 of header plus 48000 frames of 4 bytes is
    // 192036.
    put(36 + kFrames * 4, 4);
    data += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    data += "data";
    put(kFrames * 4, 4);
    for (std::uint32_t n = 0; n < kFrames; ++n) {
        // Samples run from 1000 to 17000, so none is 0 and none nears the 16-bit limit of 32767.
        const auto v = static_cast<std::int16_t>(
            std::lround(9000 + 8000 * std::sin(2 * std::numbers::pi * 440 * n / kRate)));
        put(static_cast<std::uint16_t>(v), 2);
        put(static_cast<std::uint16_t>(v), 2);
    }
    std::ofstream out(path, std::ios::binary);
    if (!(out << data))
        return fail("writing " + path.string());
    return {};
}

std::string tail_of(const std::string& log) {
    constexpr std::size_t kKeep = 600;
    return log.size() <= kKeep ? log : "..." + log.substr(log.size() - kKeep);
}

Error process_error(std::string what, const testing::Process& p) {
    return Error(fmt::format("{}; its log ends:\n{}", what, tail_of(p.err())));
}

Status stop_process(testing::Process& p, std::string_view name) {
    p.signal(SIGINT);
    const auto status = p.wait(3s);
    // An empty status, meaning the wait ran out, does not equal 0 either; the message below tells
    // the two failures apart.
    if (status == 0)
        return {};
    return fail(process_error(status ? fmt::format("{} exited with status {}", name, *status)
                                     : fmt::format("{} did not stop within 3 s of Ctrl-C", name),
                              p));
}

}  // namespace tolvane::bench
