// The relay as a service sees it, end to end: notifications to the service
// manager, waiting for the output device, and the statistics a monitor reads
// (JSON lines, a Prometheus text file). The real binary streams from a fake
// broadcaster on 127.0.0.1 into the recording test sink.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/fake_notify_socket.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 0x5E55104E;

std::vector<std::byte> le32(std::vector<std::byte> d, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<std::byte>(v >> (8 * i)));
    return d;
}

// ACCEPT: 8000 Hz, 2 channels, 160 frames per packet.
std::vector<std::byte> accept_datagram() {
    auto d = le32(le32(bytes({0x02, 0x02}), kSession), 8000);
    for (int b : {2, 160, 0})
        d.push_back(static_cast<std::byte>(b));
    return d;
}

// AUDIO of 160 frames of a constant non-zero sample.
std::vector<std::byte> audio_datagram(std::uint32_t seq, std::uint32_t session = kSession) {
    auto d = le32(le32(bytes({0x04}), session), seq);
    for (int i = 0; i < 160 * 2; ++i) {
        d.push_back(std::byte{0x10});
        d.push_back(std::byte{0x01});
    }
    return d;
}

// The relay's first datagram of `kind`, skipping heartbeats.
std::optional<UdpTestPeer::Datagram> next_of(UdpTestPeer& server, std::byte kind,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto d = server.receive(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (d && !d->bytes.empty() && d->bytes[0] == kind)
            return d;
    }
    return std::nullopt;
}

EnvChanges relay_env(const AlsaTestConfig& sink) {
    auto env = sink.env();
    env["TOLVANE_LOG"] = std::nullopt;  // the default filter
    env["NOTIFY_SOCKET"] = std::nullopt;
    env["WATCHDOG_USEC"] = std::nullopt;
    env["WATCHDOG_PID"] = std::nullopt;
    return env;
}

std::vector<std::string> connect_args(const UdpTestPeer& server, std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "connect", "--server",  "127.0.0.1:" + std::to_string(server.port()),
        "--name",  "svc-relay", "--buffer-ms",
        "100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::size_t count_of(const std::vector<std::string>& messages, std::string_view m) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), m));
}

TEST(ServiceE2e, NotifiesReadyStatusWatchdogPingsAndStopping) {
    UdpTestPeer server;
    AlsaTestConfig sink({SinkDevice{.name = "default", .description = "Test sink"}});
    FakeNotifySocket manager;
    auto env = relay_env(sink);
    env["NOTIFY_SOCKET"] = manager.path();
    env["WATCHDOG_USEC"] = "300000";  // a ping at least every 150 ms
    auto relay = Process::start(relay_binary(), connect_args(server, {}), env);
    const std::string server_text = "127.0.0.1:" + std::to_string(server.port());

    // Ready before the server has said a word: start-up does not wait for it.
    auto first = manager.receive(3s);
    ASSERT_TRUE(first) << relay.err();
    EXPECT_EQ(*first, "READY=1");
    std::vector<std::string> messages;
    auto drain = [&](std::chrono::milliseconds timeout) {
        while (auto m = manager.receive(timeout)) {
            messages.push_back(*m);
            timeout = 0ms;
        }
    };
    ASSERT_TRUE(next_of(server, std::byte{0x01}, 3s)) << relay.err();
    // The registration wait pings too, while nobody answers.
    std::this_thread::sleep_for(500ms);
    drain(0ms);
    EXPECT_EQ(count_of(messages, "STATUS=connecting to " + server_text), 1u);
    EXPECT_GE(count_of(messages, "WATCHDOG=1"), 2u);

    server.reply(accept_datagram());
    const std::size_t before_playing = messages.size();
    auto due = Clock::now();
    for (std::uint32_t seq = 1; seq <= 60; ++seq) {
        server.reply(audio_datagram(seq));
        due += 20ms;
        std::this_thread::sleep_until(due);
        drain(0ms);
    }
    const auto playing =
        std::find(messages.begin(), messages.end(), "STATUS=playing 8000 Hz from " + server_text);
    ASSERT_NE(playing, messages.end()) << relay.err();
    // The session's watch pings while the stream plays: more than 1.2 s of it.
    EXPECT_GE(std::count(playing, messages.end(), "WATCHDOG=1"), 4) << relay.err();
    EXPECT_GE(static_cast<std::size_t>(playing - messages.begin()), before_playing);

    relay.signal(SIGTERM);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    drain(200ms);
    EXPECT_EQ(count_of(messages, "STOPPING=1"), 1u);
    EXPECT_EQ(count_of(messages, "READY=1"), 0u);  // only the first one, above
    for (const auto& m : messages)
        EXPECT_TRUE(m == "WATCHDOG=1" || m == "STOPPING=1" || m.starts_with("STATUS=")) << m;
}

// A session that goes silent: the log line says it reconnects, and the
// status during the back-off gives the reason once.
TEST(ServiceE2e, StatusDuringTheBackOffGivesTheReason) {
    UdpTestPeer server;
    AlsaTestConfig sink({SinkDevice{.name = "default", .description = "Test sink"}});
    FakeNotifySocket manager;
    auto env = relay_env(sink);
    env["NOTIFY_SOCKET"] = manager.path();
    auto relay = Process::start(relay_binary(), connect_args(server, {}), env);
    ASSERT_TRUE(next_of(server, std::byte{0x01}, 3s)) << relay.err();
    server.reply(accept_datagram());
    ASSERT_TRUE(relay.wait_for_err("WARN  tolvane_relay] no packets for >3s, reconnecting\n", 5s))
        << relay.err();
    std::optional<std::string> status;
    while (auto m = manager.receive(1s)) {
        if (m->starts_with("STATUS=reconnecting")) {
            status = *m;
            break;
        }
    }
    EXPECT_EQ(status, "STATUS=reconnecting in 2 s: no packets for >3s") << relay.err();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(5s), 0) << relay.err();
}

// A JSON line or metrics value for each counter name, as the relay prints it.
const char* const kCounters[] = {"packets", "drops",      "ring_full_frames", "lost",
                                 "late",    "duplicates", "garbage",          "underruns"};

// A checker of the Prometheus text exposition format as the relay writes it:
// HELP and TYPE comments before each metric's samples, metric names and
// values that parse, counters named *_total. Returns name → value.
std::map<std::string, double> parse_prometheus(const std::string& text) {
    static const std::regex kHelp(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
    static const std::regex kSample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*) (\S+))");
    std::map<std::string, std::string> types;
    std::map<std::string, double> values;
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    EXPECT_TRUE(text.ends_with("\n")) << "the last line is unfinished";
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, kHelp)) {
            EXPECT_FALSE(types.contains(m[1])) << "HELP after TYPE or twice: " << line;
        } else if (std::regex_match(line, m, kType)) {
            EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "TYPE twice: " << line;
            EXPECT_EQ(std::string(m[1]).ends_with("_total"), m[2] == "counter") << line;
        } else if (std::regex_match(line, m, kSample)) {
            const std::string name = m[1];
            EXPECT_TRUE(types.contains(name)) << "sample without TYPE: " << line;
            EXPECT_TRUE(name.starts_with("tolvane_relay_")) << line;
            std::size_t used = 0;
            const double v = std::stod(m[2], &used);
            EXPECT_EQ(used, std::string(m[2]).size()) << line;
            EXPECT_TRUE(values.emplace(name, v).second) << "sample twice: " << line;
        } else {
            ADD_FAILURE() << "not exposition format: '" << line << "'";
        }
    }
    return values;
}

// Gaps, late and duplicate datagrams and garbage from the server: the JSON
// lines count each, add up to the totals, and the metrics file says the same.
TEST(ServiceE2e, JsonStatisticsAndMetricsFileCountWhatTheServerSent) {
    UdpTestPeer server;
    AlsaTestConfig sink({SinkDevice{.name = "default", .description = "Test sink"}});
    TempDir metrics_dir;
    const auto metrics = metrics_dir.file("relay.prom");
    auto relay = Process::start(
        relay_binary(),
        connect_args(server, {"--stats", "json", "--metrics-file", metrics.string()}),
        relay_env(sink));
    ASSERT_TRUE(next_of(server, std::byte{0x01}, 5s)) << relay.err();
    server.reply(accept_datagram());

    std::uint64_t played = 0, lost = 0, late = 0, duplicates = 0, garbage = 0;
    std::uint32_t last = 0;
    auto due = Clock::now();
    for (std::uint32_t seq = 1; seq <= 130; ++seq) {
        if (seq % 10 == 0) {  // never sent: a gap of one
            ++lost;
            continue;
        }
        server.reply(audio_datagram(seq));
        ++played;
        last = seq;
        if (seq % 13 == 0) {
            server.reply(audio_datagram(seq));
            ++duplicates;
        }
        if (seq % 17 == 0) {
            server.reply(audio_datagram(seq - 5));
            ++late;
        }
        if (seq % 19 == 0) {
            server.reply(bytes({0x99, 1, 2, 3}));                 // unknown kind
            server.reply(bytes({0x04, 1, 2}));                    // AUDIO cut short
            server.reply(audio_datagram(seq + 1, kSession + 1));  // another session
            garbage += 3;
        }
        due += 20ms;
        std::this_thread::sleep_until(due);
    }
    // Seq 130 was skipped after 129: no gap is known until a later one comes.
    --lost;
    ASSERT_EQ(last, 129u);
    // One more reading with everything in, then the last one at the stop.
    std::this_thread::sleep_for(1200ms);
    relay.signal(SIGINT);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    EXPECT_EQ(relay.err().find("WARN"), std::string::npos) << relay.err();

    std::istringstream out(relay.out());
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(out, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line;
        lines.push_back(std::move(j));
    }
    ASSERT_GE(lines.size(), 3u) << relay.out();
    std::map<std::string, std::uint64_t> sums;
    double previous_t = 0;
    for (const auto& j : lines) {
        const double t = j.at("monotonic_s").get<double>();
        EXPECT_GT(t, previous_t);
        previous_t = t;
        EXPECT_LE(j.at("interval_s").get<double>(), 1.1);
        for (const char* c : kCounters)
            sums[c] += j.at("per_second").at(c).get<std::uint64_t>();
        EXPECT_EQ(j.at("queue").at("sample_rate_hz").get<std::uint32_t>(), 8000u);
        // At most the ring: 100 ms at 8000 Hz.
        EXPECT_LE(j.at("queue").at("fill_frames").get<std::uint64_t>(), 800u);
    }
    const auto& total = lines.back().at("total");
    for (const char* c : kCounters)
        EXPECT_EQ(total.at(c).get<std::uint64_t>(), sums[c]) << c;
    EXPECT_EQ(total.at("packets").get<std::uint64_t>(), played);
    EXPECT_EQ(total.at("lost").get<std::uint64_t>(), lost);
    EXPECT_EQ(total.at("late").get<std::uint64_t>(), late);
    EXPECT_EQ(total.at("duplicates").get<std::uint64_t>(), duplicates);
    EXPECT_EQ(total.at("garbage").get<std::uint64_t>(), garbage);
    // Refused: the late, the duplicates and every garbage datagram (unknown
    // kinds count as drops too, so a flood of them shows in the stats line).
    EXPECT_EQ(total.at("drops").get<std::uint64_t>(), late + duplicates + garbage);
    EXPECT_EQ(total.at("ring_full_frames").get<std::uint64_t>(), 0u);
    // The stream was drained into silence at the end: the queue is empty.
    EXPECT_EQ(lines.back().at("queue").at("fill_frames").get<std::uint64_t>(), 0u);

    std::ifstream file(metrics);
    ASSERT_TRUE(file) << "no metrics file";
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const auto values = parse_prometheus(text);
    const std::map<std::string, std::string> names = {
        {"packets", "tolvane_relay_packets_total"},
        {"drops", "tolvane_relay_dropped_packets_total"},
        {"ring_full_frames", "tolvane_relay_ring_full_frames_total"},
        {"lost", "tolvane_relay_lost_packets_total"},
        {"late", "tolvane_relay_late_packets_total"},
        {"duplicates", "tolvane_relay_duplicate_packets_total"},
        {"garbage", "tolvane_relay_garbage_packets_total"},
        {"underruns", "tolvane_relay_underruns_total"}};
    for (const auto& [key, name] : names) {
        ASSERT_TRUE(values.contains(name)) << name << "\n" << text;
        EXPECT_EQ(values.at(name), static_cast<double>(total.at(key).get<std::uint64_t>())) << name;
    }
    EXPECT_EQ(values.at("tolvane_relay_sample_rate_hertz"), 8000.0);
    EXPECT_EQ(values.at("tolvane_relay_queue_fill_seconds"), 0.0);
    EXPECT_TRUE(values.contains("tolvane_relay_queue_fill_frames"));
    // Written by rename: no temporary file is left behind.
    EXPECT_FALSE(std::filesystem::exists(metrics.string() + ".tmp"));
    EXPECT_EQ(std::filesystem::status(metrics).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
}

// Replaces the ALSA configuration a running relay reads: a new file renamed
// over the old one, so alsa-lib sees a changed file and reloads it.
void swap_alsa_config(const AlsaTestConfig& target, const AlsaTestConfig& source) {
    const auto temp = target.asoundrc().string() + ".new";
    std::filesystem::copy_file(source.asoundrc(), temp);
    std::filesystem::rename(temp, target.asoundrc());
}

// The device is looked for every 2 s without opening the others: a device
// whose plug-in chatters when opened (as a sound server's does when the
// server is not running) stays quiet.
TEST(ServiceE2e, WaitForDeviceRegistersOnlyOnceTheDeviceIsThere) {
    UdpTestPeer server;
    const SinkDevice chatty{.name = "jack",
                            .description = "JACK Audio Connection Kit",
                            .says_on_open = "jack server is not running or cannot be started"};
    AlsaTestConfig without({SinkDevice{.name = "default", .description = "Built-in"}, chatty});
    AlsaTestConfig with({SinkDevice{.name = "default", .description = "Built-in"}, chatty,
                         SinkDevice{.name = "usb_dac", .description = "USB Audio DAC"}});
    FakeNotifySocket manager;
    auto env = relay_env(without);
    env["NOTIFY_SOCKET"] = manager.path();
    auto relay = Process::start(
        relay_binary(), connect_args(server, {"--device", "usb", "--wait-for-device"}), env);

    ASSERT_TRUE(relay.wait_for_err("INFO  tolvane_relay] waiting for output device 'usb'\n", 3s))
        << relay.err();
    // Two checks later still nothing is registered.
    EXPECT_FALSE(next_of(server, std::byte{0x01}, 2500ms)) << relay.err();
    std::vector<std::string> messages;
    while (auto m = manager.receive(0ms))
        messages.push_back(*m);
    EXPECT_EQ(count_of(messages, "STATUS=waiting for output device 'usb'"), 1u);
    EXPECT_EQ(count_of(messages, "READY=1"), 1u);

    swap_alsa_config(without, with);
    ASSERT_TRUE(next_of(server, std::byte{0x01}, 4s)) << relay.err();
    server.reply(accept_datagram());
    ASSERT_TRUE(relay.wait_for_err("selected device: usb_dac\n", 3s)) << relay.err();
    relay.signal(SIGINT);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    EXPECT_EQ(count_occurrences(relay.err(), "waiting for output device"), 1u) << relay.err();
    EXPECT_EQ(relay.err().find("WARN"), std::string::npos) << relay.err();
    EXPECT_EQ(relay.err().find("jack server"), std::string::npos) << relay.err();
}

TEST(ServiceE2e, StopWhileWaitingForTheDeviceEndsCleanly) {
    UdpTestPeer server;
    AlsaTestConfig without({SinkDevice{.name = "default", .description = "Built-in"}});
    auto relay = Process::start(relay_binary(),
                                connect_args(server, {"--device", "usb", "--wait-for-device"}),
                                relay_env(without));
    ASSERT_TRUE(relay.wait_for_err("waiting for output device 'usb'", 3s)) << relay.err();
    const auto stopped = Clock::now();
    relay.signal(SIGTERM);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    EXPECT_LT(Clock::now() - stopped, 1500ms);  // not after the 2 s check period
    EXPECT_NE(relay.err().find("INFO  tolvane_relay] bye\n"), std::string::npos) << relay.err();
    EXPECT_EQ(relay.err().find("Error"), std::string::npos) << relay.err();
    EXPECT_FALSE(server.receive(0ms));
}

}  // namespace
}  // namespace tolvane::testing
