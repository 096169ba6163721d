// The relay's unicast datagram decoders: ACCEPT, REJECT and AUDIO, each on
// every input, checked against reads of the same bytes made here.
#include "fuzz_support.hpp"
#include "net/datagrams.hpp"

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto d = bytes(data, size);

    auto accept = net::parse_accept(d);
    // Length comes first, here as in the parser: the later branches read bytes that a short
    // datagram lacks. The order also fixes which error wins, a bad version before a bad format.
    // Byte 0 is not looked at, so its value must not affect the result.
    if (size < net::kAcceptMinLen) {
        FUZZ_CHECK(!accept && accept.error() == net::PacketError::Short);
    } else if (data[1] != 1 && data[1] != 2) {
        FUZZ_CHECK(!accept && accept.error() == net::PacketError::BadVersion);
    } else if (const std::uint32_t rate = le32(data + 6); rate == 0 || rate > net::kMaxSampleRate ||
                                                          data[10] == 0 ||
                                                          data[10] > net::kMaxChannels) {
        FUZZ_CHECK(!accept && accept.error() == net::PacketError::BadFormat);
    } else {
        FUZZ_CHECK(accept);
        FUZZ_CHECK(accept->version == data[1]);
        FUZZ_CHECK(accept->session == le32(data + 2));
        FUZZ_CHECK(accept->sample_rate == le32(data + 6));
        FUZZ_CHECK(accept->channels == data[10]);
        FUZZ_CHECK(accept->frames_per_packet == le16(data + 11));
    }

    auto reject = net::parse_reject(d);
    // Length alone decides; any code in byte 1 is accepted, so reject_reason below must cope with
    // all 256.
    FUZZ_CHECK(reject.has_value() == (size >= net::kRejectMinLen));
    if (reject)
        FUZZ_CHECK(*reject == data[1]);
    if (reject)
        consume(net::reject_reason(*reject).size());

    // Once with the session the datagram names (as the accepted session's
    // AUDIO would), once with another.
    if (size < net::kAudioHeaderLen) {
        // The session passed is arbitrary, as the length is judged before it.
        FUZZ_CHECK(net::parse_audio(d, 0).error() == net::PacketError::Short);
        return 0;
    }
    const std::uint32_t session = le32(data + 1);
    // Unsigned, so 0xFFFFFFFF + 1 wraps to 0 and still differs from the session.
    FUZZ_CHECK(net::parse_audio(d, session + 1).error() == net::PacketError::BadSession);
    auto audio = net::parse_audio(d, session);
    FUZZ_CHECK(audio);
    FUZZ_CHECK(audio->sequence == le32(data + 5));
    // Four bytes a frame, rounded down: 10 bytes after the header make 2 frames and the last 2
    // bytes are ignored.
    FUZZ_CHECK(audio->frames.size() == (size - net::kAudioHeaderLen) / 4);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < audio->frames.size(); ++i) {
        const auto f = audio->frames[i];
        const std::uint8_t* at = data + net::kAudioHeaderLen + 4 * i;
        // Compared as unsigned bit patterns, since le16 returns no sign: a sample of -1 must match
        // 65535.
        FUZZ_CHECK(static_cast<std::uint16_t>(f.left) == le16(at));
        FUZZ_CHECK(static_cast<std::uint16_t>(f.right) == le16(at + 2));
        sum += static_cast<std::uint16_t>(f.left);
    }
    consume(sum);
    return 0;
}
