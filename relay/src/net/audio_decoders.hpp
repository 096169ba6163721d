#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "net/audio_packet.hpp"
#include "net/rx_stats.hpp"
#include "net/sequence_window.hpp"

namespace tolvane::net {

// A decoder takes one received datagram and says which frames of it to play,
// applying its wire format's acceptance rule and counting what it rejects.
// Both run on the receive worker alone and allocate nothing.

// The broadcaster's AUDIO for the accepted session: a datagram of another
// session, a short one, one whose sequence number is late or a duplicate
// (see SequenceWindow) and one of an unknown kind are counted in `drops` and
// not played; the stale ones also in `late` or `duplicates`, the unreadable,
// foreign or unknown ones in `garbage`, and numbers skipped over in `lost`.
// PONG is only logged at debug level; an empty datagram counts as garbage.
// When SequenceWindow takes a run of rejected numbers as the new count it
// logs "sequence numbers restarted at N" (info).
class UnicastAudioDecoder {
  public:
    static constexpr std::string_view kRecvErrorLine = "recv";
    // A receive error is logged and the worker carries on.
    static constexpr bool kEndOnRecvError = false;

    explicit UnicastAudioDecoder(std::uint32_t session) : session_(session) {}

    std::optional<StereoFrames> accept(std::span<const std::byte> datagram, RxStats& stats);
    // The sequence number of the datagram accept() last returned frames of.
    std::uint32_t sequence() const { return sequence_; }
    // On the output thread (adaptive mode), which does not log: a restart
    // goes into RxStats for another thread to log, debug lines are not
    // written.
    void defer_logs() { quiet_ = true; }

  private:
    std::uint32_t session_;
    std::uint32_t sequence_ = 0;
    bool quiet_ = false;
    SequenceWindow window_;
};

// The mixer's MC_AUDIO of the assigned bus, read from `bus` (the control
// client changes it) for every datagram. Other tags and datagrams shorter
// than the header are ignored (counted only in `garbage`), other buses
// without a trace. A sequence
// number that is not newer than the last one played (unless it lies 10^6 or
// more below it: a restart or a wrap) is counted in `drops` (and `late` or
// `duplicates`) but played all the same; gaps are counted in `lost`, not
// waited for.
class MulticastAudioDecoder {
  public:
    static constexpr std::string_view kRecvErrorLine = "multicast rx: recv error";
    // A receive error ends the worker; the watch then finds the bus silent.
    static constexpr bool kEndOnRecvError = true;
    // A backward jump at least this long is the sender starting over.
    static constexpr std::uint32_t kRestartDistance = 1000000;

    explicit MulticastAudioDecoder(const std::atomic<std::uint8_t>& bus) : bus_(bus) {}

    std::optional<StereoFrames> accept(std::span<const std::byte> datagram, RxStats& stats);
    // The sequence number of the datagram accept() last returned frames of.
    std::uint32_t sequence() const { return last_seq_.value_or(0); }
    // It logs nothing on its own.
    void defer_logs() {}

  private:
    const std::atomic<std::uint8_t>& bus_;
    std::optional<std::uint32_t> last_seq_;
    std::optional<std::uint32_t> highest_seq_;  // modulo 2^32, since the last restart
};

}  // namespace tolvane::net
