// The silence the relay plays when its queue runs dry, counted end to end:
// the real binary against the simulator on 127.0.0.1, into the recording
// test sink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/unique_fd.hpp"
#include "support/alsa_sink.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_TRUE(fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0);
    return ntohs(a.sin_port);
}

// One second of 16-bit stereo that is never 0 in either channel: every
// silent frame the sink records is one the relay put in.
void write_never_silent_wav(const std::filesystem::path& path) {
    std::string data;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            data += static_cast<char>(v >> (8 * i) & 0xff);
    };
    data += "RIFF";
    put(36 + kRate * 4, 4);
    data += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    data += "data";
    put(kRate * 4, 4);
    for (std::uint32_t n = 0; n < kRate; ++n) {
        put(static_cast<std::uint16_t>(1000 + n % 1000), 2);
        put(static_cast<std::uint16_t>(-1000 - static_cast<int>(n % 1000)), 2);
    }
    std::ofstream(path, std::ios::binary) << data;
}

// The silent frames of a recording, after its first sound: those between
// sounds (and their runs), and those after the last one.
struct Silence {
    std::uint64_t between = 0;
    std::uint64_t runs_between = 0;
    std::uint64_t after = 0;
};

Silence silence_in(const Recording& rec) {
    Silence s;
    bool heard = false;
    std::uint64_t run = 0;
    for (std::size_t f = 0; f < rec.frames(); ++f) {
        const bool silent = rec.f32[2 * f] == 0.0f && rec.f32[2 * f + 1] == 0.0f;
        if (silent && heard) {
            ++run;
        } else if (!silent) {
            s.between += run;
            s.runs_between += run > 0;
            run = 0;
            heard = true;
        }
    }
    s.after = run;
    return s;
}

std::uint64_t metric(const std::string& text, const std::string& name) {
    std::smatch m;
    const std::regex line("\n" + name + " ([0-9]+)\n");
    EXPECT_TRUE(std::regex_search(text, m, line)) << name << "\n" << text;
    return m.empty() ? 0 : std::stoull(m[1]);
}

// The simulator holds its packets for 600 ms after the first second and then
// sends them at once: the relay's queue runs dry for most of that time. Its
// counters say how much silence it played, as the sink heard it.
TEST(SilenceE2e, ThePauseOfAStreamIsCountedAsTheSilenceThatWasPlayed) {
    TempDir dir;
    const auto wav = dir.file("signal.wav");
    write_never_silent_wav(wav);
    const std::string address = "127.0.0.1:" + std::to_string(free_udp_port());
    auto sim = Process::start(sim_binary(), {"broadcast", "--listen", address, "--wav", wav,
                                             "--stall-at-ms", "1000", "--stall-ms", "600"});
    ASSERT_TRUE(sim.wait_for_err("broadcaster on", 5s)) << sim.err();

    AlsaTestConfig sink({SinkDevice{.name = "default", .description = "Test sink"}});
    const auto metrics = dir.file("relay.prom");
    auto env = sink.env();
    env["TOLVANE_LOG"] = std::nullopt;
    auto relay =
        Process::start(relay_binary(),
                       {"connect", "--server", address, "--name", "silence-e2e", "--buffer-ms",
                        "40", "--stats", "json", "--metrics-file", metrics.string()},
                       env);
    ASSERT_TRUE(relay.wait_for_err("device granted", 5s)) << relay.err();
    // The first second, the pause, and most of a second after it.
    std::this_thread::sleep_for(2500ms);
    relay.signal(SIGINT);
    ASSERT_EQ(relay.wait(5s), 0) << relay.err();
    sim.signal(SIGINT);
    sim.wait(5s);

    std::istringstream out(relay.out());
    std::string last;
    for (std::string line; std::getline(out, line);)
        last = line;
    const auto json = nlohmann::json::parse(last, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << relay.out();
    const auto frames = json.at("total").at("silence_frames").get<std::uint64_t>();
    const auto runs = json.at("total").at("silences").get<std::uint64_t>();

    auto rec = read_recording(sink.recording_path("default"));
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->format, "FLOAT_LE");
    ASSERT_EQ(rec->channels, 2u);
    const Silence heard = silence_in(*rec);
    // Most of the pause was heard as silence (the queue held 40 ms at most).
    EXPECT_GT(heard.between, kRate * 400 / 1000);
    // Every silent frame between sounds is counted; so are those at the end
    // that were played before the last reading.
    EXPECT_GE(frames, heard.between);
    EXPECT_LE(frames, heard.between + heard.after);
    EXPECT_GE(runs, heard.runs_between);
    EXPECT_LE(runs, heard.runs_between + (heard.after > 0));

    // The metrics file holds the same last reading.
    const std::string text = "\n" + read_file(metrics);
    EXPECT_EQ(metric(text, "tolvane_relay_silence_frames_total"), frames);
    EXPECT_EQ(metric(text, "tolvane_relay_silences_total"), runs);
}

}  // namespace
}  // namespace tolvane::testing
