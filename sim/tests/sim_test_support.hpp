#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "support/private_network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// Helpers of the simulator's end-to-end tests: the binary, loopback ports, a
// UDP peer standing in for a relay, and a FIFO to type mixer commands into.
namespace tolvane::sim::testing {

using namespace std::chrono_literals;
using tolvane::testing::Process;

inline std::string sim_binary() {
    return TOLVANE_SIM_BIN;
}

using Bytes = std::vector<std::byte>;

inline Bytes bytes_of(std::string_view s) {
    Bytes b;
    for (char c : s)
        b.push_back(static_cast<std::byte>(c));
    return b;
}

inline std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= std::to_integer<std::uint32_t>(b[at + i]) << (8 * i);
    return v;
}

inline std::int16_t s16_at(const Bytes& b, std::size_t at) {
    return static_cast<std::int16_t>(std::to_integer<unsigned>(b[at]) |
                                     std::to_integer<unsigned>(b[at + 1]) << 8);
}

// The next datagram on `fd`, or nullopt when its receive time-out passes.
inline std::optional<Bytes> recv_datagram(int fd) {
    Bytes buf(4096);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// A UDP socket on 127.0.0.1 with a receive time-out.
class UdpPeer {
  public:
    explicit UdpPeer(std::uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "bind failed";
        set_timeout(2000ms);
    }

    int fd() const { return fd_.get(); }

    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    void set_timeout(std::chrono::milliseconds t) const {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(t.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send_to(std::uint16_t port, const Bytes& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    void send_to(std::uint16_t port, std::string_view text) const { send_to(port, bytes_of(text)); }

    // The next datagram, or nullopt after the time-out.
    std::optional<Bytes> recv() const { return recv_datagram(fd_.get()); }

    // The next datagram whose first byte is `tag`, skipping others; bounded by
    // `limit` datagrams and the time-out of each receive.
    std::optional<Bytes> recv_tag(std::uint8_t tag, int limit = 1000) const {
        for (int i = 0; i < limit; ++i) {
            auto d = recv();
            if (!d)
                return std::nullopt;
            if (!d->empty() && std::to_integer<std::uint8_t>((*d)[0]) == tag)
                return d;
        }
        return std::nullopt;
    }

    // Drops what has arrived, waiting `quiet` for more; returns how many.
    int drain(std::chrono::milliseconds quiet) const {
        set_timeout(quiet);
        int n = 0;
        while (recv())
            ++n;
        set_timeout(2000ms);
        return n;
    }

  private:
    UniqueFd fd_;
};

// A port that was free on 127.0.0.1 a moment ago.
inline std::uint16_t free_udp_port() {
    UdpPeer probe;
    return probe.port();
}

// Checks that the simulator's standard output starts with `count` lines
// "marker K T", K counting from 0 and the send times T rising.
inline void expect_marker_lines(const std::string& out, std::uint64_t count) {
    std::istringstream lines(out);
    std::string word;
    std::uint64_t k = 0, t = 0, previous = 0;
    for (std::uint64_t expected = 0; expected < count; ++expected) {
        ASSERT_TRUE(lines >> word >> k >> t) << out;
        EXPECT_EQ(word, "marker");
        EXPECT_EQ(k, expected);
        EXPECT_GT(t, previous);
        previous = t;
    }
}

// Sign changes of the left channel of interleaved 16-bit frames.
inline int zero_crossings(const std::vector<std::int16_t>& interleaved) {
    int n = 0;
    for (std::size_t i = 2; i < interleaved.size(); i += 2)
        if ((interleaved[i - 2] < 0) != (interleaved[i] < 0))
            ++n;
    return n;
}

// Starts the simulator with its standard input on a FIFO that the test
// writes commands into. The shell opens the FIFO, so the start waits for
// open_writer().
class SimWithStdin {
  public:
    explicit SimWithStdin(const std::vector<std::string>& args)
        : fifo_(dir_.file("stdin").string()) {
        if (::mkfifo(fifo_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        std::vector<std::string> sh_args{"-c", "exec \"$0\" \"$@\" <\"$SIM_STDIN\"", sim_binary()};
        sh_args.insert(sh_args.end(), args.begin(), args.end());
        process_.emplace(Process::start("/bin/sh", sh_args, {{"SIM_STDIN", fifo_}}));
        // Opening for writing fails with ENXIO until the reader is there.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!writer_.valid() && std::chrono::steady_clock::now() < deadline) {
            writer_ = UniqueFd(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!writer_.valid())
                std::this_thread::sleep_for(5ms);
        }
        if (!writer_.valid())
            ADD_FAILURE() << "the simulator never opened its standard input";
    }

    Process& process() { return *process_; }

    void type(std::string_view line) const {
        std::string text(line);
        text += '\n';
        if (::write(writer_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "writing to the simulator's standard input failed";
    }

  private:
    tolvane::testing::TempDir dir_;
    std::string fifo_;
    std::optional<Process> process_;
    UniqueFd writer_;
};

}  // namespace tolvane::sim::testing
