// The relay's MC_AUDIO decoder, checked against reads of the same bytes made
// here; every frame is read, so a view past the datagram shows.
#include "fuzz_support.hpp"
#include "net/mc_audio.hpp"

using namespace tolvane;
using namespace tolvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = net::parse_mc_audio(bytes(data, size));
    if (size < net::kMcAudioHeaderLen) {
        FUZZ_CHECK(!packet && packet.error() == net::PacketError::Short);
        return 0;
    }
    if (data[0] != 8) {
        FUZZ_CHECK(!packet && packet.error() == net::PacketError::BadTag);
        return 0;
    }
    FUZZ_CHECK(packet);
    FUZZ_CHECK(packet->bus == data[1]);
    FUZZ_CHECK(packet->sequence == le32(data + 2));
    FUZZ_CHECK(packet->frames.size() == (size - net::kMcAudioHeaderLen) / 4);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < packet->frames.size(); ++i) {
        const auto f = packet->frames[i];
        const std::uint8_t* at = data + net::kMcAudioHeaderLen + 4 * i;
        FUZZ_CHECK(static_cast<std::uint16_t>(f.left) == le16(at));
        FUZZ_CHECK(static_cast<std::uint16_t>(f.right) == le16(at + 2));
        sum += static_cast<std::uint16_t>(f.right);
    }
    consume(sum);
    return 0;
}
