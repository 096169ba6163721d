/*
 * Reads a whole file into memory, walks its RIFF chunks and converts the audio to interleaved
 * stereo. The walk only records the format and where the data lies; samples are decoded after it,
 * which is why the two chunks may come in either order. Numbers are assembled byte by byte as
 * little-endian, whatever the host's order. The clip owns its samples, so the input bytes may go
 * once parsing returns.
 */
#include "sim/wav_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/unique_fd.hpp"

namespace tolvane::sim {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// No bounds check: the caller must know that at + 1 lies within b. Bytes 34 12 (hex) read as
// 0x1234.
std::uint16_t u16_at(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) |
                                      std::to_integer<unsigned>(b[at + 1]) << 8);
}

std::uint32_t u32_at(std::span<const std::byte> b, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(b, at)) | static_cast<std::uint32_t>(u16_at(b, at + 2))
                                                           << 16;
}

// A span too short for the four bytes counts as no match, so a tiny file fails the RIFF test
// instead of being read past its end.
bool id_at(std::span<const std::byte> b, std::size_t at, std::string_view id) {
    return b.size() >= at + 4 && std::memcmp(b.data() + at, id.data(), 4) == 0;
}

std::string encoding_name(std::uint16_t tag) {
    switch (tag) {
        case 2:
            return "Microsoft ADPCM";
        case 3:
            return "IEEE float";
        case 6:
            return "A-law";
        case 7:
            return "mu-law";
        case 0x11:
            return "IMA ADPCM";
        case 0x55:
            return "MPEG layer 3";
        default:
            return "encoding";
    }
}

struct Format {
    std::uint16_t channels;
    std::uint32_t sample_rate;
};

Result<Format> parse_fmt(std::span<const std::byte> body) {
    if (body.size() < 16)
        return fail(fmt::format("fmt chunk too short ({} bytes, at least 16 needed)", body.size()));
    std::uint16_t tag = u16_at(body, 0);
    const std::uint16_t channels = u16_at(body, 2);
    const std::uint32_t rate = u32_at(body, 4);
    const std::uint16_t block_align = u16_at(body, 12);
    const std::uint16_t bits = u16_at(body, 14);
    // The extensible header carries the real format tag in the first two
    // bytes of its sub-format GUID.
    if (tag == kFormatExtensible) {
        // The GUID starts at byte 24, after the 16 basic bytes and 8 of extension fields; the full
        // layout takes 40.
        if (body.size() < 40)
            return fail("extensible fmt chunk too short");
        tag = u16_at(body, 24);
    }
    if (tag != kFormatPcm)
        return fail(fmt::format(
            "unsupported WAV encoding: {} (format tag {}); only 16-bit PCM is supported",
            encoding_name(tag), tag));
    if (bits != 16)
        return fail(fmt::format(
            "unsupported WAV sample size: {}-bit PCM; only 16-bit PCM is supported", bits));
    if (channels != 1 && channels != 2)
        return fail(fmt::format(
            "unsupported WAV channel count {}; only mono and stereo are supported", channels));
    if (rate == 0)
        return fail("WAV sample rate is 0");
    // parse_wav derives its frame size from the channel count alone, so the header must agree: 2
    // bytes for mono, 4 for stereo.
    if (block_align != channels * 2)
        return fail(fmt::format("WAV block alignment {} does not match {} channels of 16 bits",
                                block_align, channels));
    return Format{channels, rate};
}

}  // namespace

Result<PcmClip> parse_wav(std::span<const std::byte> bytes) {
    if (!id_at(bytes, 0, "RIFF") || !id_at(bytes, 8, "WAVE"))
        return fail("not a RIFF/WAVE file");

    std::optional<Format> format;
    std::optional<std::span<const std::byte>> data;
    bool truncated = false;
    // Both ids matched, so at least 12 bytes are there; the RIFF size field between them is not
    // consulted.
    std::size_t at = 12;
    // Chunks in any order; unknown ones (LIST, fact, cue ...) are skipped.
    // Bytes too few for a chunk header at the end are ignored.
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = u32_at(bytes, at + 4);
        const std::size_t body_at = at + 8;
        // Cannot wrap, since the loop condition puts body_at at or before the end.
        const std::size_t available = bytes.size() - body_at;
        if (id_at(bytes, at, "fmt ")) {
            if (format)
                return fail("more than one fmt chunk");
            if (size > available)
                return fail("fmt chunk runs past the end of the file");
            auto f = parse_fmt(bytes.subspan(body_at, size));
            if (!f)
                return fail(std::move(f.error()));
            format = *f;
        } else if (id_at(bytes, at, "data") && !data) {
            // The first data chunk wins. If it announces 1000 bytes and 600 remain, the span
            // covers 600 and truncated is set.
            truncated = size > available;
            data = bytes.subspan(body_at, truncated ? available : size);
        }
        // With the chunk's end out of reach no later header can be found, so a fmt chunk must come
        // before a cut-off data chunk.
        if (size > available)
            break;
        // Chunks are padded to an even length.
        at = body_at + size + (size & 1u);
    }
    if (!format)
        return fail("missing fmt chunk");
    if (!data)
        return fail("missing data chunk");

    PcmClip clip;
    clip.sample_rate = format->sample_rate;
    clip.file_channels = format->channels;
    clip.truncated = truncated;
    const std::size_t frame_bytes = 2u * format->channels;
    // Rounds down, so a partial last frame is dropped: 10 bytes of stereo make 2 frames.
    const std::size_t frames = data->size() / frame_bytes;
    if (frames == 0)
        return fail("WAV data chunk holds no audio");
    clip.samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t f = i * frame_bytes;
        const auto left = static_cast<std::int16_t>(u16_at(*data, f));
        const auto right =
            format->channels == 2 ? static_cast<std::int16_t>(u16_at(*data, f + 2)) : left;
        clip.samples.push_back(left);
        clip.samples.push_back(right);
    }
    return clip;
}

Result<PcmClip> load_wav(const std::string& path) {
    auto wrap = [&](Error e) { return fail(std::move(e).context("reading WAV file " + path)); };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return wrap(Error::from_errno(errno));
    std::vector<std::byte> bytes;
    std::byte buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal interrupted the read before it delivered anything; try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return wrap(Error::from_errno(errno));
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    auto clip = parse_wav(bytes);
    if (!clip)
        return wrap(std::move(clip.error()));
    return clip;
}

}  // namespace tolvane::sim
