#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "audio/sample_ring.hpp"
#include "core/unique_fd.hpp"
#include "net/audio_receiver.hpp"

namespace tolvane::net {
namespace {

using Receiver = AudioReceiver<UnicastAudioDecoder>;
constexpr std::uint32_t kSession = 7;

// AUDIO of one frame whose left sample is `seq`.
std::vector<std::byte> audio(std::uint32_t seq) {
    std::vector<std::byte> d = {std::byte{0x04}};
    for (std::uint32_t v : {kSession, seq})
        for (int i = 0; i < 4; ++i)
            d.push_back(static_cast<std::byte>(v >> (8 * i)));
    for (std::uint16_t s : {static_cast<std::uint16_t>(seq), std::uint16_t{0}}) {
        d.push_back(static_cast<std::byte>(s & 0xff));
        d.push_back(static_cast<std::byte>(s >> 8));
    }
    return d;
}

// A datagram socket pair: what is sent is queued before send() returns, so
// a drain finds exactly the backlog the test made.
struct Backlog {
    UniqueFd reader, writer;
    std::atomic<std::uint64_t> last_ms{0};
    RxStats stats;
    std::pair<audio::RingProducer, audio::RingConsumer> ring = *audio::create_ring(4096);

    Backlog() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0) {
            reader = UniqueFd(fds[0]);
            writer = UniqueFd(fds[1]);
        }
    }

    void send(std::uint32_t from, std::uint32_t count) {
        for (std::uint32_t seq = from; seq < from + count; ++seq) {
            const auto d = audio(seq);
            ASSERT_EQ(::send(writer.get(), d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
        }
    }

    // The left samples in the ring, as the sequence numbers they carry.
    std::vector<std::uint32_t> played() {
        std::vector<std::uint32_t> out;
        while (auto left = ring.second.pop()) {
            out.push_back(static_cast<std::uint32_t>(*left * 32768.0f + 0.5f));
            ring.second.pop();
        }
        return out;
    }
};

std::vector<std::uint32_t> counting(std::uint32_t from, std::uint32_t count) {
    std::vector<std::uint32_t> v(count);
    for (std::uint32_t i = 0; i < count; ++i)
        v[i] = from + i;
    return v;
}

// One drain takes the backlog in batches of several datagrams per call, in
// order and without losing one at a batch's edge, up to its limit; it says
// whether more may wait.
TEST(AudioReceiverDrain, TakesTheBacklogInOrderUpToItsLimit) {
    constexpr auto kBatch = static_cast<std::uint32_t>(Receiver::kRecvBatch);
    struct Case {
        std::uint32_t waiting;
        std::size_t max;
        std::uint32_t taken;
        Receiver::Drained result;
    };
    for (const Case c : {
             Case{0, 64, 0, Receiver::Drained::Empty},
             Case{3, 64, 3, Receiver::Drained::Empty},
             Case{kBatch, 64, kBatch, Receiver::Drained::Empty},
             Case{2 * kBatch + 3, 64, 2 * kBatch + 3, Receiver::Drained::Empty},
             Case{2 * kBatch + 3, 5, 5, Receiver::Drained::More},
             Case{2 * kBatch + 3, 2 * kBatch, 2 * kBatch, Receiver::Drained::More},
         }) {
        SCOPED_TRACE(testing::Message() << c.waiting << " waiting, at most " << c.max);
        Backlog b;
        ASSERT_TRUE(b.reader.valid());
        Receiver r(UnicastAudioDecoder(kSession), std::move(b.ring.first), b.stats, b.last_ms);
        b.send(1, c.waiting);
        EXPECT_EQ(r.drain(b.reader.get(), c.max), c.result);
        EXPECT_EQ(b.stats.packets.load(), c.taken);
        EXPECT_EQ(b.played(), counting(1, c.taken));
        // What was left is taken by the next drain, after it.
        EXPECT_EQ(r.drain(b.reader.get()), Receiver::Drained::Empty);
        EXPECT_EQ(b.played(), counting(1 + c.taken, c.waiting - c.taken));
    }
}

}  // namespace
}  // namespace tolvane::net
