/*
 * Drives two relay tables with hand-made time points, so expiry is tested without sleeping. The
 * registry finds a relay by its address and checks its session, while the mixer table finds it by
 * name and follows its address. Each test builds its own table and then works through a fixed
 * story, in which later expectations depend on the state left by earlier calls. Times are offsets
 * from kT0 and are passed in as arguments.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "sim/mixer_relay_table.hpp"
#include "sim/relay_registry.hpp"

namespace tolvane::sim {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

const SocketAddress kA = SocketAddress::ipv4(0x7F000001, 40001);
const SocketAddress kB = SocketAddress::ipv4(0x7F000001, 40002);
const TimePoint kT0{};

// Takes one number from every relay in for_each order and advances its counter, so merely calling
// this changes the registry.
std::vector<std::uint32_t> next_seqs(RelayRegistry& r) {
    std::vector<std::uint32_t> seqs;
    r.for_each([&](RegisteredRelay& relay) { seqs.push_back(relay.next_seq++); });
    return seqs;
}

TEST(RelayRegistry, EachRelayHasItsOwnSequenceFromZero) {
    RelayRegistry r;
    r.add("a", kA, 111, kT0);
    EXPECT_EQ(next_seqs(r), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(next_seqs(r), (std::vector<std::uint32_t>{1}));
    r.add("b", kB, 222, kT0);
    EXPECT_EQ(next_seqs(r), (std::vector<std::uint32_t>{2, 0}));
    // Registering again from the same address starts a new session at 0.
    r.add("a", kA, 333, kT0);
    EXPECT_EQ(r.size(), 2u);
    // The second add for kA replaced its entry in place: a restarts at 0 and still comes first,
    // while b, which gave 0 last time, goes on to 1.
    EXPECT_EQ(next_seqs(r), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(r.heard(kA, 111, kT0), RelayRegistry::Heard::OtherSession);
    EXPECT_EQ(r.heard(kA, 333, kT0), RelayRegistry::Heard::Known);
}

TEST(RelayRegistry, HeartbeatsKeepARelayAndSilenceExpiresIt) {
    RelayRegistry r;
    r.add("a", kA, 1, kT0);
    r.add("b", kB, 2, kT0);
    EXPECT_EQ(r.heard(kA, 1, kT0 + 4s), RelayRegistry::Heard::Known);
    // b was last heard at 0 s: 4.999 s of silence keeps it, exactly 5 s removes it. a was heard at
    // 4 s, so it goes at 9 s.
    EXPECT_TRUE(r.expire(kT0 + 4999ms, 5s).empty());
    auto gone = r.expire(kT0 + 5s, 5s);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].name, "b");
    EXPECT_EQ(r.name_at(kA), "a");
    EXPECT_FALSE(r.name_at(kB));
    EXPECT_EQ(r.expire(kT0 + 9s, 5s).size(), 1u);
    EXPECT_TRUE(r.empty());
}

TEST(RelayRegistry, ByeNeedsTheRightAddressAndSession) {
    RelayRegistry r;
    r.add("a", kA, 7, kT0);
    // A refused removal must leave the entry alone, or the matching one below would have nothing
    // to return.
    EXPECT_FALSE(r.remove(kB, 7));
    EXPECT_FALSE(r.remove(kA, 8));
    EXPECT_EQ(r.heard(kB, 7, kT0), RelayRegistry::Heard::UnknownAddress);
    auto gone = r.remove(kA, 7);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->name, "a");
    EXPECT_TRUE(r.empty());
}

TEST(MixerRelayTable, NamesFollowTheirLatestAddress) {
    MixerRelayTable t;
    EXPECT_EQ(t.seen("studio-a", kA, kT0), MixerRelayTable::Seen::New);
    EXPECT_EQ(t.seen("studio-a", kA, kT0 + 2s), MixerRelayTable::Seen::Known);
    EXPECT_EQ(t.seen("studio-a", kB, kT0 + 4s), MixerRelayTable::Seen::Moved);
    ASSERT_NE(t.find("studio-a"), nullptr);
    EXPECT_EQ(t.find("studio-a")->address.port(), 40002);
    EXPECT_EQ(t.find("studio-b"), nullptr);
    // A bye from the old address does not remove the relay.
    EXPECT_FALSE(t.remove("studio-a", kA));
    EXPECT_TRUE(t.remove("studio-a", kB));
    EXPECT_TRUE(t.entries().empty());
}

TEST(MixerRelayTable, SilentRelaysExpire) {
    MixerRelayTable t;
    t.seen("a", kA, kT0);
    t.seen("b", kB, kT0 + 5s);
    auto gone = t.expire(kT0 + 10s, 10s);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].name, "a");
    ASSERT_EQ(t.entries().size(), 1u);
    EXPECT_EQ(t.entries()[0].name, "b");
}

}  // namespace
}  // namespace tolvane::sim
