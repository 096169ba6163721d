// The raw sender: the simulator's audio as plain 16-bit stereo datagrams with
// no header, received by the test on 127.0.0.1.
#include <signal.h>

#include <gtest/gtest.h>

#include "sim_test_support.hpp"

namespace tolvane::sim::testing {
namespace {

Process start_raw(const UdpPeer& receiver, std::vector<std::string> extra) {
    std::vector<std::string> args{"raw", "--to", "127.0.0.1:" + std::to_string(receiver.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return Process::start(sim_binary(), args);
}

// The samples of `count` datagrams, each checked to hold `frames` frames.
std::vector<std::int16_t> receive(const UdpPeer& receiver, int count, std::size_t frames) {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < count; ++i) {
        auto d = receiver.recv();
        if (!d) {
            ADD_FAILURE() << "datagram " << i << " missing";
            break;
        }
        EXPECT_EQ(d->size(), 4 * frames) << "datagram " << i;
        for (std::size_t at = 0; at + 1 < d->size(); at += 2)
            samples.push_back(s16_at(*d, at));
    }
    return samples;
}

TEST(RawSenderE2e, SendsTheToneAsHeaderlessStereoFrames) {
    UdpPeer receiver;
    // A clock error changes the pacing only, never the audio.
    auto sim =
        start_raw(receiver, {"--tone", "1000", "--frames-per-packet", "480", "--ppm", "1000"});
    // One second of audio: a 1000 Hz tone, the same on both channels.
    auto samples = receive(receiver, 100, 480);
    ASSERT_EQ(samples.size(), 2u * 48000) << sim.err();
    EXPECT_NEAR(zero_crossings(samples), 2000, 2);
    for (std::size_t i = 0; i < samples.size(); i += 2)
        ASSERT_EQ(samples[i], samples[i + 1]) << "frame " << i / 2;
    EXPECT_TRUE(sim.wait_for_err("raw sender to 127.0.0.1:" + std::to_string(receiver.port()), 1s));
    EXPECT_NE(sim.err().find("sender clock +1000 ppm"), std::string::npos) << sim.err();
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(3s), 0);
}

TEST(RawSenderE2e, MarkersAndJitterWorkAsInTheOtherSenders) {
    UdpPeer receiver;
    auto sim = start_raw(receiver, {"--marker-every", "100", "--jitter-ms", "2"});
    // 100 ms are 20 datagrams of 240 frames: datagrams 0, 20, 40 start with
    // the marker, and no other does.
    std::vector<int> marked;
    for (int i = 0; i < 50; ++i) {
        auto d = receiver.recv();
        ASSERT_TRUE(d) << sim.err();
        ASSERT_EQ(d->size(), 960u);
        if (s16_at(*d, 0) == 32767 && s16_at(*d, 4) == -32768)
            marked.push_back(i);
    }
    EXPECT_EQ(marked, (std::vector<int>{0, 20, 40}));
    ASSERT_TRUE(sim.wait_for_out("marker 2 ", 2s)) << sim.out();
    expect_marker_lines(sim.out(), 3);
}

TEST(RawSenderE2e, LostDatagramsAreNotSentButTheirMarkersAreReported) {
    UdpPeer receiver;
    auto sim = start_raw(receiver, {"--loss-percent", "100", "--marker-every", "20"});
    ASSERT_TRUE(sim.wait_for_out("marker 5 ", 3s)) << sim.out() << sim.err();
    EXPECT_EQ(receiver.drain(200ms), 0);
}

TEST(RawSenderE2e, StartupAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {{"raw"}, 2, "--to is required"},
        {{"raw", "--to", "239.0.0.1:5000"}, 1, "is a multicast address"},
        {{"raw", "--to", "127.0.0.1:5000", "--frames-per-packet", "2049"},
         2,
         "--frames-per-packet"},
        {{"raw", "--to", "127.0.0.1:5000", "--tone", "30000"}, 1, "below 24000 Hz"},
        // The shaping options, shared by every sender.
        {{"raw", "--to", "127.0.0.1:5000", "--stall-ms", "100"}, 2, "requires --stall-at-ms"},
        {{"broadcast", "--stall-at-ms", "100"}, 2, "requires --stall-ms"},
        {{"mixer", "--ppm", "100001"}, 2, "--ppm"},
        {{"broadcast", "--loss-percent", "100.5"}, 2, "--loss-percent"},
        {{"raw", "--to", "127.0.0.1:5000", "--seed", "x"}, 2, "--seed"},
    };
    for (const auto& c : cases) {
        auto p = Process::run(sim_binary(), c.args);
        EXPECT_EQ(p.status(), c.status) << c.error << "\n" << p.err();
        EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
    }
}

}  // namespace
}  // namespace tolvane::sim::testing
