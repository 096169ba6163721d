// The output thread's scheduling, end to end: SCHED_FIFO where the process
// may use it, one info line and normal scheduling where it may not.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotPermitted =
    "INFO  tolvane_relay::audio] output thread: real-time scheduling not permitted (Operation "
    "not permitted), normal scheduling\n";

std::vector<std::byte> accept_datagram() {
    // version 2, session 1, 48000 Hz, 2 channels, 240 frames per packet
    return bytes({0x02, 0x02, 1, 0, 0, 0, 0x80, 0xbb, 0, 0, 2, 240, 0});
}

// The scheduling policy of `pid`'s thread named `name` (field 41 of its
// stat), nullopt when there is no such thread.
std::optional<int> policy_of_thread(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm;
        std::ifstream(task.path() / "comm") >> comm;
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // Fields after the parenthesised name, which may hold spaces.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 41 && rest >> field; ++i) {
            if (i == 41)
                return std::stoi(field);
        }
    }
    return std::nullopt;
}

// VmLck of `pid`, in KiB.
[[maybe_unused]] std::size_t locked_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmLck:"))
            return std::stoul(line.substr(6));
    }
    return 0;
}

bool may_use_fifo() {
    bool ok = false;
    std::thread([&] {
        const sched_param p{.sched_priority = 10};
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
    return ok;
}

// Starts `connect` (through `wrapper`, when given) against a fake server and
// returns once the output plays.
Process start_playing(UdpTestPeer& server, const AlsaTestConfig& alsa,
                      std::vector<std::string> wrapper) {
    auto env = alsa.env();
    env["TOLVANE_LOG"] = std::nullopt;
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {relay_binary(), "connect", "--server",
                             "127.0.0.1:" + std::to_string(server.port())});
    const std::string exe = args.front();
    args.erase(args.begin());
    auto relay = Process::start(exe, args, env);
    auto reg = server.receive(5s);
    EXPECT_TRUE(reg) << relay.err();
    if (reg) {
        server.reply(accept_datagram());
        EXPECT_TRUE(relay.wait_for_err("device granted", 2s)) << relay.err();
    }
    return relay;
}

TEST(RealtimeE2e, OutputThreadIsFifoAndItsBuffersLockedWherePermitted) {
    if (!may_use_fifo())
        GTEST_SKIP() << "this test process may not use SCHED_FIFO";
    UdpTestPeer server;
    AlsaTestConfig alsa({SinkDevice{.name = "default", .description = "Test sink"}});
    auto relay = start_playing(server, alsa, {});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(policy_of_thread(relay.pid(), "alsa-out"), SCHED_FIFO);
    EXPECT_EQ(policy_of_thread(relay.pid(), "rx"), SCHED_OTHER);
#if !defined(__SANITIZE_ADDRESS__)
    // The ring (40 ms of 48 kHz stereo floats, 15 KiB) and the device buffer
    // are locked in memory. (AddressSanitizer makes mlock a no-op.)
    EXPECT_GE(locked_kib(relay.pid()), 15u);
#endif
    relay.signal(SIGINT);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    EXPECT_EQ(relay.err().find("real-time scheduling"), std::string::npos) << relay.err();
}

TEST(RealtimeE2e, WithoutThePrivilegeOneInfoLineAndNormalScheduling) {
    rlimit rtprio{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &rtprio), 0);
    if (rtprio.rlim_cur != 0)
        GTEST_SKIP() << "RLIMIT_RTPRIO allows real-time priorities here";
    UdpTestPeer server;
    AlsaTestConfig alsa({SinkDevice{.name = "default", .description = "Test sink"}});
    // No CAP_SYS_NICE, and an RLIMIT_RTPRIO of 0.
    auto relay = start_playing(
        server, alsa,
        {"/usr/bin/setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice", "--"});
    ASSERT_TRUE(relay.wait_for_err(kNotPermitted, 2s)) << relay.err();
    EXPECT_EQ(policy_of_thread(relay.pid(), "alsa-out"), SCHED_OTHER);
    relay.signal(SIGINT);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    EXPECT_EQ(count_occurrences(relay.err(), "real-time scheduling"), 1u) << relay.err();
}

}  // namespace
}  // namespace tolvane::testing
