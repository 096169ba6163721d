// The unicast "rx" worker on a loopback UDP socket, beside a bare recv loop on
// the same kind of socket as the reference. In every case a consumer thread
// drains the ring as the render callback would. Loopback only.
//
//   BM_RxLoopDrain / BM_RecvDrain  datagrams per second taken off a socket
//                                  that already holds a backlog: the
//                                  processing ceiling, and receiving-thread
//                                  CPU time per 1000 datagrams.
//   BM_RxLoopLive / BM_RecvLive    a sender thread sending as fast as it can:
//                                  datagrams per second handled, the share
//                                  lost, CPU per 1000 datagrams.
// The drain cases also count the process's allocations while datagrams flow
// (allocs_per_1000, expected 0) and the frames skipped on a full ring.
//
// Datagrams carry 240 stereo frames (5 ms at 48 kHz), 969 bytes.

#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "audio/sample_ring.hpp"
#include "core/clock.hpp"
#include "core/socket.hpp"
#include "net/audio_receiver.hpp"
#include "net/rx_stats.hpp"
#include "support/allocation_counter.hpp"

namespace {

using namespace std::chrono_literals;
using tolvane::Clock;
using tolvane::SocketAddress;
using tolvane::UniqueFd;

constexpr std::uint32_t kSession = 0x12345678;
constexpr std::size_t kFrames = 240;
constexpr std::size_t kBacklog = 10000;
constexpr int kBigRcvbuf = 64 << 20;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<std::byte> audio_datagram(std::uint32_t seq) {
    std::vector<std::byte> d{std::byte{0x04}};
    for (std::uint32_t v : {kSession, seq})
        for (int i = 0; i < 4; ++i)
            d.push_back(static_cast<std::byte>(v >> (8 * i)));
    for (std::size_t i = 0; i < kFrames * 4; ++i)
        d.push_back(static_cast<std::byte>(i * 7));
    return d;
}

void set_sequence(std::vector<std::byte>& d, std::uint32_t seq) {
    for (int i = 0; i < 4; ++i)
        d[5 + i] = static_cast<std::byte>(seq >> (8 * i));
}

SocketAddress local_address(int fd) {
    SocketAddress a;
    a.len = sizeof a.storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.len);
    return SocketAddress::ipv4(INADDR_LOOPBACK, a.port());
}

// The server side and the relay's connected socket, both on 127.0.0.1.
struct SocketPair {
    SocketPair() : server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        auto any = SocketAddress::ipv4(INADDR_LOOPBACK, 0);
        if (::bind(server.get(), any.raw(), any.len) != 0)
            std::abort();
        auto c = tolvane::udp_socket_bound_any();
        if (!c || !tolvane::connect_socket(c->get(), local_address(server.get())))
            std::abort();
        relay = std::move(*c);
        relay_address = local_address(relay.get());
        if (::setsockopt(relay.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kBigRcvbuf, sizeof kBigRcvbuf) !=
            0)
            ::setsockopt(relay.get(), SOL_SOCKET, SO_RCVBUF, &kBigRcvbuf, sizeof kBigRcvbuf);
    }
    void send(const std::vector<std::byte>& d) const {
        ::sendto(server.get(), d.data(), d.size(), 0, relay_address.raw(), relay_address.len);
    }

    UniqueFd server;
    UniqueFd relay;
    SocketAddress relay_address;
};

// A receiving thread: datagrams handled, frames it could not store, and its
// CPU time once stopped.
struct Receiver {
    virtual ~Receiver() = default;
    virtual std::uint64_t handled() const = 0;
    virtual std::uint64_t skipped_frames() const { return 0; }
    virtual void stop() = 0;
    double cpu_seconds = 0.0;
};

// The production worker, the unicast AudioReceiver, as a session runs it,
// plus a consumer thread emptying the ring.
class RxLoopReceiver : public Receiver {
  public:
    explicit RxLoopReceiver(SocketPair& s) : sockets_(s) {
        auto ring = tolvane::audio::create_ring(1 << 20);
        stop_ = tolvane::StopSignal::create().value();
        thread_ = std::thread([this, fd = s.relay.get(), p = std::move(ring->first)]() mutable {
            const double start = thread_cpu_seconds();
            tolvane::net::AudioReceiver<tolvane::net::UnicastAudioDecoder> receiver(
                tolvane::net::UnicastAudioDecoder(kSession), std::move(p), stats_, last_packet_ms_);
            receiver.run(fd, *stop_);
            cpu_seconds = thread_cpu_seconds() - start;
        });
        consumer_ = std::thread([this, c = std::move(ring->second)]() mutable {
            while (running_.load()) {
                while (c.pop()) {
                }
                std::this_thread::yield();
            }
        });
    }
    std::uint64_t handled() const override { return stats_.packets.load(); }
    std::uint64_t skipped_frames() const override { return stats_.ring_full_samples.load(); }
    void stop() override {
        stop_->raise();
        running_.store(false);
        thread_.join();
        consumer_.join();
    }

  private:
    SocketPair& sockets_;
    tolvane::net::RxStats stats_;
    std::unique_ptr<tolvane::StopSignal> stop_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> last_packet_ms_{0};
    std::thread thread_;
    std::thread consumer_;
};

// The reference: recv into a buffer, count, nothing else.
class BareRecvReceiver : public Receiver {
  public:
    explicit BareRecvReceiver(SocketPair& s) : sockets_(s) {
        auto fd = tolvane::dup_cloexec(s.relay.get());
        thread_ = std::thread([this, fd = std::move(*fd)] {
            const double start = thread_cpu_seconds();
            std::byte buf[2048];
            while (running_.load()) {
                ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
                if (n > 0 && buf[0] == std::byte{0x04})
                    count_.fetch_add(1, std::memory_order_relaxed);
            }
            cpu_seconds = thread_cpu_seconds() - start;
        });
    }
    std::uint64_t handled() const override { return count_.load(); }
    void stop() override {
        running_.store(false);
        sockets_.send({std::byte{0x06}});
        thread_.join();
    }

  private:
    SocketPair& sockets_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> count_{0};
    std::thread thread_;
};

template <class R>
void drain(benchmark::State& state) {
    std::vector<std::vector<std::byte>> backlog;
    for (std::uint32_t i = 0; i < kBacklog; ++i)
        backlog.push_back(audio_datagram(i + 1));
    std::uint64_t total = 0;
    double cpu = 0.0;
    std::uint64_t allocs = 0;
    std::uint64_t measured = 0;
    std::uint64_t skipped = 0;
    for (auto _ : state) {
        SocketPair sockets;
        for (const auto& d : backlog)
            sockets.send(d);
        const auto start = Clock::now();
        R receiver(sockets);
        // Polled with sleeps: the receiver and the consumer need the cores.
        while (receiver.handled() < 100)
            std::this_thread::sleep_for(100us);
        const auto allocs_before = tolvane::testing::allocation_count();
        const auto counted_from = receiver.handled();
        while (receiver.handled() < kBacklog) {
            if (Clock::now() - start > 20s) {
                state.SkipWithError("the backlog did not arrive whole");
                break;
            }
            std::this_thread::sleep_for(100us);
        }
        const auto elapsed = Clock::now() - start;
        allocs += tolvane::testing::allocation_count() - allocs_before;
        measured += receiver.handled() - counted_from;
        receiver.stop();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += receiver.handled();
        skipped += receiver.skipped_frames();
        cpu += receiver.cpu_seconds;
    }
    // Frames skipped on a full ring would make the worker look cheaper.
    state.counters["skipped_frames"] = static_cast<double>(skipped);
    state.counters["datagrams_per_s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_1000"] = 1e9 * cpu / static_cast<double>(total);
    state.counters["allocs_per_1000"] =
        1000.0 * static_cast<double>(allocs) / static_cast<double>(measured);
}

template <class R>
void live(benchmark::State& state) {
    constexpr auto kWindow = 500ms;
    std::uint64_t sent = 0;
    std::uint64_t handled = 0;
    double cpu = 0.0;
    double elapsed = 0.0;
    for (auto _ : state) {
        SocketPair sockets;
        std::atomic<bool> sending{true};
        std::atomic<std::uint64_t> count{0};
        R receiver(sockets);
        std::thread sender([&] {
            auto d = audio_datagram(1);
            for (std::uint32_t seq = 1; sending.load(); ++seq) {
                set_sequence(d, seq);
                sockets.send(d);
                count.fetch_add(1, std::memory_order_relaxed);
            }
        });
        const auto start = Clock::now();
        std::this_thread::sleep_for(kWindow);
        sending.store(false);
        sender.join();
        const double window = std::chrono::duration<double>(Clock::now() - start).count();
        // What is still queued is handled before the count is taken.
        std::this_thread::sleep_for(50ms);
        receiver.stop();
        elapsed += window;
        sent += count.load();
        handled += receiver.handled();
        cpu += receiver.cpu_seconds;
        state.SetIterationTime(window);
    }
    state.counters["handled_per_s"] = static_cast<double>(handled) / elapsed;
    state.counters["sent_per_s"] = static_cast<double>(sent) / elapsed;
    state.counters["lost_pct"] =
        sent ? 100.0 * static_cast<double>(sent - handled) / static_cast<double>(sent) : 0.0;
    state.counters["cpu_us_per_1000"] = 1e9 * cpu / static_cast<double>(handled);
}

void BM_RxLoopDrain(benchmark::State& state) {
    drain<RxLoopReceiver>(state);
}
void BM_RecvDrain(benchmark::State& state) {
    drain<BareRecvReceiver>(state);
}
void BM_RxLoopLive(benchmark::State& state) {
    live<RxLoopReceiver>(state);
}
void BM_RecvLive(benchmark::State& state) {
    live<BareRecvReceiver>(state);
}

BENCHMARK(BM_RxLoopDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecvDrain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RxLoopLive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_RecvLive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
