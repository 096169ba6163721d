// `connect` on devices that do not take the stream as it is: the real binary
// against a fake broadcaster on 127.0.0.1 sending a 48 kHz stereo 440 Hz
// tone, into test sinks of another rate or channel count.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "main/conversion_sinks.hpp"
#include "net/udp_test_peer.hpp"
#include "support/alsa_sink.hpp"
#include "support/play_modes.hpp"
#include "support/process.hpp"
#include "support/tone.hpp"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSession = 0x0C0FFEE0;
constexpr std::size_t kFramesPerPacket = 240;  // 5 ms

// Appends the lowest `bytes` bytes of v, least significant first; higher ones are dropped. 240 in
// two bytes becomes F0 00.
void put_le(std::vector<std::byte>& d, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        d.push_back(static_cast<std::byte>(v >> (8 * i)));
}

std::vector<std::byte> accept_48k_stereo() {
    std::vector<std::byte> d{std::byte{0x02}, std::byte{0x02}};
    put_le(d, kSession, 4);
    put_le(d, 48000, 4);
    put_le(d, 2, 1);
    put_le(d, kFramesPerPacket, 2);
    return d;
}

// The position in the tone follows from seq alone: packet 1 starts at frame 240 and packet 2 at
// 480, so the wave runs on without a jump between packets. Widening seq first keeps the product
// from wrapping at 32 bits.
std::vector<std::byte> tone_packet(std::uint32_t seq) {
    std::vector<std::byte> d{std::byte{0x04}};
    put_le(d, kSession, 4);
    put_le(d, seq, 4);
    for (std::size_t i = 0; i < kFramesPerPacket; ++i) {
        const auto [l, r] = tone_frame(std::uint64_t{seq} * kFramesPerPacket + i);
        put_le(d, static_cast<std::uint16_t>(l), 2);
        put_le(d, static_cast<std::uint16_t>(r), 2);
    }
    return d;
}

class DeviceConversionE2e : public BothPlayModes {};

// Server, sink and relay are built anew for each device, so recordings never mix. A failed ASSERT
// ends the whole test, and the devices after it are not tried.
TEST_P(DeviceConversionE2e, ConnectPlaysA440HzToneAt440HzOnEveryDevice) {
    for (const auto& [what, device] : conversion_sinks()) {
        SCOPED_TRACE(what);
        UdpTestPeer server;
        AlsaTestConfig alsa({device});
        auto env = alsa.env();
        env["TOLVANE_LOG"] = std::nullopt;
        auto relay = Process::start(
            relay_binary(),
            with_mode({"connect", "--server", "127.0.0.1:" + std::to_string(server.port()),
                       "--name", "conversion", "--buffer-ms", "20"}),
            env);
        std::optional<UdpTestPeer::Datagram> reg;
        // Up to ten tries of at most one second each, ending early at the first 0x01 datagram.
        for (int i = 0; i < 10 && !(reg && reg->bytes.at(0) == std::byte{0x01}); ++i)
            reg = server.receive(1s);
        ASSERT_TRUE(reg) << relay.err();
        server.reply(accept_48k_stereo());
        ASSERT_TRUE(relay.wait_for_err("accepted: session=", 2s)) << relay.err();

        // One second of tone in real time, two packets ahead.
        auto due = Clock::now();
        // 200 packets of 5 ms make the second, 48000 frames. The first three leave at once and the
        // last at 985 ms.
        for (std::uint32_t seq = 1; seq <= 200; ++seq) {
            server.reply(tone_packet(seq));
            if (seq > 2)
                due += 5ms;
            std::this_thread::sleep_until(due);
            // Empties the socket of whatever the relay sends meanwhile, which this test does not
            // check.
            while (server.receive(0ms)) {
            }
        }
        // Gives the buffered audio time to play before the stop.
        std::this_thread::sleep_for(200ms);
        relay.signal(SIGINT);
        ASSERT_EQ(relay.wait(5s), 0) << relay.err();
        EXPECT_EQ(relay.err().find("Error:"), std::string::npos) << relay.err();

        auto rec = read_recording(alsa.recording_path("default"));
        ASSERT_TRUE(rec);
        // only() sets minimum and maximum alike, so the minimum is the one value the device takes.
        expect_tone_on_device(*rec, device.channels_min, device.rate_min, 0.9);
    }
}

// Bool() yields false and true, so every device is tested in both play modes.
INSTANTIATE_TEST_SUITE_P(Modes, DeviceConversionE2e, ::testing::Bool(), play_mode_name);

}  // namespace
}  // namespace tolvane::testing
