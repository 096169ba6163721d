// The "mc-rx" worker on a real group socket. Everything multicast happens in
// a private network namespace that this program makes for itself (loopback
// only, the group range routed to it), so nothing leaves the machine; it also
// runs under relay/tests/support/in_netns.sh.
//
//   BM_MulticastRxDrain    datagrams per second the worker takes off a socket
//                          that holds a backlog (480-frame datagrams into a
//                          ring that never fills): its processing ceiling.
//   BM_MulticastRxLive     the same with a sender thread sending as fast as it
//                          can: accepted datagrams per second and the share lost.
//   BM_MulticastRxIdle     CPU time of the worker with nothing arriving (it
//                          sleeps in poll()), in percent of one core.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/sample_ring.hpp"
#include "control/control_state.hpp"
#include "core/clock.hpp"
#include "core/socket.hpp"
#include "core/worker_thread.hpp"
#include "net/audio_receiver.hpp"
#include "net/multicast_socket.hpp"
#include "net/rx_stats.hpp"
#include "support/private_network.hpp"

namespace {

using namespace std::chrono_literals;
using tolvane::Clock;
using tolvane::UniqueFd;

constexpr const char* kGroup = "239.9.9.9";
constexpr std::uint16_t kPort = 46006;
constexpr std::uint8_t kBus = 3;
constexpr std::size_t kFrames = 480;
constexpr std::size_t kBacklog = 2000;

// A fresh namespace with loopback up and the group range routed to it.
bool enter_private_network() {
    // unshare() moves only the calling thread; threads and child processes made afterwards inherit
    // the namespace. So this has to run before a worker or sender thread exists, and the ip
    // commands below act on the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return false;
    }
    if (std::system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0)
        return false;
    return tolvane::testing::network_is_private();
}

in_addr group() {
    in_addr g{};
    inet_pton(AF_INET, kGroup, &g);
    return g;
}

// Builds two leading bytes, the sequence number with its lowest byte first, and 480 * 4 payload
// bytes: 1926 in all. The second byte is the same kBus that Worker gives its ControlState, where
// the decoder gets its bus word.
std::vector<std::byte> datagram(std::uint32_t seq) {
    std::vector<std::byte> d{std::byte{8}, std::byte{kBus}};
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<std::byte>(seq >> (8 * i)));
    for (std::size_t f = 0; f < kFrames * 4; ++f)
        d.push_back(static_cast<std::byte>(f * 7));
    return d;
}

// Sends to the group through loopback only.
class Sender {
  public:
    Sender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned char ttl = 1;
        ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
        ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        target_ = tolvane::SocketAddress::ipv4(ntohl(group().s_addr), kPort);
    }
    void send(const std::vector<std::byte>& d) {
        ::sendto(fd_.get(), d.data(), d.size(), 0, target_.raw(), target_.len);
    }

  private:
    UniqueFd fd_;
    tolvane::SocketAddress target_;
};

// This clock counts the calling thread alone, so it has to be read on the worker's own thread; the
// benchmark's thread would get its own time instead.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One worker on its own group socket, as a session runs it.
class Worker {
  public:
    // The socket is opened here and not in start(), so that datagrams sent in between wait in its
    // receive buffer; the drain benchmark builds its backlog that way. A socket that cannot be
    // opened ends the program.
    explicit Worker(std::size_t ring_capacity, int rcvbuf = 0)
        : control_(kBus, 0.0f, Clock::now()) {
        auto socket = tolvane::net::open_multicast_socket(group(), kPort);
        if (!socket) {
            std::fprintf(stderr, "%s\n", socket.error().joined().c_str());
            std::abort();
        }
        socket_ = std::move(*socket);
        // SO_RCVBUFFORCE may go beyond the system's rmem_max but needs CAP_NET_ADMIN. Zero keeps
        // the default size.
        if (rcvbuf > 0)
            ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
        auto ring = tolvane::audio::create_ring(ring_capacity);
        producer_ = std::make_shared<tolvane::audio::RingProducer>(std::move(ring->first));
        consumer_ = std::make_shared<tolvane::audio::RingConsumer>(std::move(ring->second));
    }
    // Runs stop() a second time for benchmarks that have already called it, so raise() and join()
    // must both accept a repeat.
    ~Worker() { stop(); }

    // Call this once per Worker, since the ring's producer is moved into the receiver. The thread
    // uses members through `this`, so the Worker has to outlive it.
    void start() {
        auto w = tolvane::WorkerThread::spawn("mc-rx", [this] {
            tolvane::net::AudioReceiver<tolvane::net::MulticastAudioDecoder> receiver(
                tolvane::net::MulticastAudioDecoder(control_.bus_word()), std::move(*producer_),
                stats_, last_packet_ms_);
            receiver.run(socket_.get(), *stop_);
            // Stored only after run() has returned, so cpu_seconds() is meaningful only after
            // stop().
            cpu_seconds_.store(thread_cpu_seconds());
        });
        thread_ = std::move(*w);
    }
    void stop() {
        stop_->raise();
        thread_.join();
    }
    std::uint64_t packets() const { return stats_.packets.load(); }
    double cpu_seconds() const { return cpu_seconds_.load(); }
    tolvane::audio::RingConsumer& consumer() { return *consumer_; }

  private:
    tolvane::control::ControlState control_;
    tolvane::net::RxStats stats_;
    std::unique_ptr<tolvane::StopSignal> stop_ = tolvane::StopSignal::create().value();
    std::atomic<std::uint64_t> last_packet_ms_{0};
    std::atomic<double> cpu_seconds_{0.0};
    UniqueFd socket_;
    std::shared_ptr<tolvane::audio::RingProducer> producer_;
    std::shared_ptr<tolvane::audio::RingConsumer> consumer_;
    tolvane::WorkerThread thread_;
};

// Each iteration fills a new socket before its worker starts. The time reported runs from just
// before start() until all 2000 datagrams are counted, so it includes starting the thread but not
// the sending.
void BM_MulticastRxDrain(benchmark::State& state) {
    Sender sender;
    std::vector<std::vector<std::byte>> backlog;
    for (std::size_t i = 0; i < kBacklog; ++i)
        backlog.push_back(datagram(static_cast<std::uint32_t>(i)));
    std::uint64_t total = 0;
    for (auto _ : state) {
        // Nothing pops this ring, so it gets twice the backlog's 2000 * 480 = 960000 frames. The
        // 64 MiB buffer has to hold about 3.9 MB of datagrams plus the kernel's overhead for each.
        Worker worker(kBacklog * kFrames * 2, 64 << 20);
        for (const auto& d : backlog)
            sender.send(d);
        const auto start = Clock::now();
        worker.start();
        while (worker.packets() < kBacklog) {
            // A datagram the socket dropped would never be counted, and without this limit the
            // loop would spin forever.
            if (Clock::now() - start > 10s) {
                state.SkipWithError("the backlog did not arrive whole");
                break;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        total += worker.packets();
    }
    // kIsRate divides the total by the manual time summed over the iterations.
    state.counters["datagrams_per_s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    state.counters["frames_per_s"] =
        benchmark::Counter(static_cast<double>(total * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MulticastRxDrain)->UseManualTime()->Unit(benchmark::kMillisecond);

// Sender, worker and render thread run side by side for 500 ms. The sender repeats one datagram
// with sequence number 0, so the loss comes from the two totals and not from gaps: 200000 sent and
// 150000 accepted make 25 %.
void BM_MulticastRxLive(benchmark::State& state) {
    constexpr auto kWindow = 500ms;
    std::uint64_t sent = 0;
    std::uint64_t accepted = 0;
    double elapsed = 0.0;
    for (auto _ : state) {
        Worker worker(1 << 16);
        worker.start();
        std::atomic<bool> sending{true};
        std::atomic<std::uint64_t> count{0};
        std::thread sender_thread([&] {
            Sender sender;
            const auto d = datagram(0);
            while (sending.load()) {
                sender.send(d);
                count.fetch_add(1, std::memory_order_relaxed);
            }
        });
        // The render side, draining the ring as playback would.
        std::thread render([&] {
            while (sending.load()) {
                while (worker.consumer().pop()) {
                }
                std::this_thread::yield();
            }
        });
        const auto start = Clock::now();
        std::this_thread::sleep_for(kWindow);
        sending.store(false);
        // Joining makes `count` final before it is read below, and ends both threads before the
        // locals they refer to go out of scope.
        sender_thread.join();
        render.join();
        // The rates use this measured time, because sending goes on slightly longer than the 500
        // ms reported as iteration time.
        elapsed += std::chrono::duration<double>(Clock::now() - start).count();
        worker.stop();
        sent += count.load();
        accepted += worker.packets();
        state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    }
    state.counters["accepted_per_s"] = static_cast<double>(accepted) / elapsed;
    state.counters["sent_per_s"] = static_cast<double>(sent) / elapsed;
    state.counters["lost_pct"] =
        sent ? 100.0 * static_cast<double>(sent - accepted) / static_cast<double>(sent) : 0.0;
}
BENCHMARK(BM_MulticastRxLive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// Divides the worker's own CPU time, from thread start to the end of run(), by the wall time from
// start() to the join: 0.003 s of CPU over 3 s is 0.1 %.
void BM_MulticastRxIdle(benchmark::State& state) {
    constexpr auto kWindow = 1s;
    double cpu = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        Worker worker(1024);
        const auto start = Clock::now();
        worker.start();
        std::this_thread::sleep_for(kWindow);
        worker.stop();
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += worker.cpu_seconds();
        state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
    }
    state.counters["idle_cpu_pct"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_MulticastRxIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Where the namespace cannot be set up the program still returns 0, so a run without the
    // needed rights counts as skipped and not as failed.
    if (!enter_private_network()) {
        std::fprintf(stderr,
                     "skipped: the multicast benchmark needs its own network namespace (root)\n");
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
