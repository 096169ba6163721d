/*
 * Feeds WAV images built in memory to the parser and checks the stereo samples or the error text
 * that comes back. Good files cover chunk order, padding, mono input, the extensible header and a
 * cut-off data chunk; bad ones go through a table of cases. The last test goes through real
 * temporary files, to see that loading adds the file name to the parser's errors. Results are
 * asserted before they are opened, since a clip exists only on success and an error only on
 * failure.
 */
#include "sim/wav_reader.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "wav_bytes.hpp"

namespace tolvane::sim {
namespace {

using testing::WavBytes;

TEST(WavReader, StereoSamplesAreReadInOrder) {
    // Both ends of the 16-bit range are included, so a mistake in sign or byte order shows up.
    auto clip = parse_wav(WavBytes().fmt(1, 2, 44100, 16).data({1, -2, 32767, -32768}).bytes());
    ASSERT_TRUE(clip) << clip.error().joined();
    EXPECT_EQ(clip->sample_rate, 44100u);
    EXPECT_EQ(clip->file_channels, 2);
    EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{1, -2, 32767, -32768}));
    EXPECT_FALSE(clip->truncated);
}

TEST(WavReader, MonoIsSentOnBothChannels) {
    auto clip = parse_wav(WavBytes().fmt(1, 1, 48000, 16).data({5, -7, 9}).bytes());
    ASSERT_TRUE(clip) << clip.error().joined();
    // file_channels keeps what the file held, although the samples are already doubled into left
    // and right pairs.
    EXPECT_EQ(clip->file_channels, 1);
    EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{5, 5, -7, -7, 9, 9}));
}

TEST(WavReader, SkipsOtherChunksIncludingOddSizedOnes) {
    // A LIST chunk of 3 bytes is followed by one pad byte.
    auto bytes = WavBytes()
                     .fmt(1, 2, 48000, 16)
                     .text("LIST")
                     .u32(3)
                     .text("abc")
                     .zeros(1)
                     .data({10, 20})
                     .bytes();
    // Without skipping the pad byte, the next chunk id would be read one byte too early and the
    // data chunk would not be recognised.
    auto clip = parse_wav(bytes);
    ASSERT_TRUE(clip) << clip.error().joined();
    EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{10, 20}));
}

TEST(WavReader, DataBeforeFmtIsAccepted) {
    // Samples cannot be interpreted until the format is known, so the reader has to remember where
    // the data was until it has met fmt.
    auto clip = parse_wav(WavBytes().data({3, 4}).fmt(1, 2, 48000, 16).bytes());
    ASSERT_TRUE(clip) << clip.error().joined();
    EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{3, 4}));
}

TEST(WavReader, ExtensibleFormatWithPcmSubformat) {
    // The 40 bytes are the 16 plain ones, a 2-byte extension length and the 22 bytes it announces:
    // valid bits, channel mask and a 16-byte subformat. The tag 0xFFFE only says that the real tag
    // is in the first two bytes of that subformat.
    auto ext = [](std::uint16_t sub_tag) {
        WavBytes w;
        w.text("fmt ").u32(40).u16(0xFFFE).u16(2).u32(48000).u32(192000).u16(4).u16(16);
        w.u16(22).u16(16).u32(3).u16(sub_tag).zeros(14);
        return w.data({1, 2}).bytes();
    };
    auto pcm = parse_wav(ext(1));
    ASSERT_TRUE(pcm) << pcm.error().joined();
    EXPECT_EQ(pcm->samples, (std::vector<std::int16_t>{1, 2}));
    // The message has to name the encoding found in the subformat, not the outer 0xFFFE.
    auto flt = parse_wav(ext(3));
    ASSERT_FALSE(flt);
    EXPECT_NE(flt.error().joined().find("IEEE float"), std::string::npos);
}

TEST(WavReader, TruncatedDataChunkPlaysWhatIsThere) {
    // The header announces 8 samples; the file holds 5 (2 whole frames and a half).
    auto bytes = WavBytes()
                     .fmt(1, 2, 48000, 16)
                     .text("data")
                     .u32(16)
                     .u16(1)
                     .u16(2)
                     .u16(3)
                     .u16(4)
                     .u16(5)
                     .bytes();
    // 16 bytes are announced and 10 are there. A frame takes 4, so 8 bytes are used and the lone
    // fifth sample is dropped, which keeps left and right paired.
    auto clip = parse_wav(bytes);
    ASSERT_TRUE(clip) << clip.error().joined();
    EXPECT_TRUE(clip->truncated);
    EXPECT_EQ(clip->samples, (std::vector<std::int16_t>{1, 2, 3, 4}));
}

TEST(WavReader, BrokenOrUnsupportedFilesAreClearErrors) {
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        const char* error;
    };
    auto raw = [](std::string_view s) {
        std::vector<std::byte> b;
        for (char c : s)
            b.push_back(static_cast<std::byte>(c));
        return b;
    };
    // Starts with RIFF like a WAV file, but the form type at offset 8 is not WAVE, so a check of
    // the first four bytes alone would let it pass.
    auto riff_avi = raw("RIFF____AVI LIST");
    // The error column is a piece of the message, so the text around it may change. With both
    // chunks absent, fmt is the one reported. The short fmt chunk announces and holds 8 bytes; the
    // one past the end announces 16 and holds 4. In the last case two 16-bit channels need an
    // alignment of 4, not 3.
    const Case cases[] = {
        {"empty file", {}, "not a RIFF/WAVE file"},
        {"text file", raw("hello, this is not audio at all"), "not a RIFF/WAVE file"},
        {"RIFF of another kind", riff_avi, "not a RIFF/WAVE file"},
        {"header only", WavBytes().bytes(), "missing fmt chunk"},
        {"no data chunk", WavBytes().fmt(1, 2, 48000, 16).bytes(), "missing data chunk"},
        {"no fmt chunk", WavBytes().data({1, 2}).bytes(), "missing fmt chunk"},
        {"empty data", WavBytes().fmt(1, 2, 48000, 16).data({}).bytes(), "holds no audio"},
        {"float samples", WavBytes().fmt(3, 2, 48000, 32).data({1, 2}).bytes(),
         "unsupported WAV encoding: IEEE float (format tag 3); only 16-bit PCM is supported"},
        {"mu-law", WavBytes().fmt(7, 1, 8000, 8).data({1}).bytes(), "mu-law"},
        {"24-bit PCM", WavBytes().fmt(1, 2, 48000, 24).data({1, 2, 3}).bytes(),
         "unsupported WAV sample size: 24-bit PCM; only 16-bit PCM is supported"},
        {"8-bit PCM", WavBytes().fmt(1, 1, 8000, 8).data({1}).bytes(), "8-bit PCM"},
        {"six channels", WavBytes().fmt(1, 6, 48000, 16).data({1, 2, 3, 4, 5, 6}).bytes(),
         "unsupported WAV channel count 6"},
        {"zero rate", WavBytes().fmt(1, 2, 0, 16).data({1, 2}).bytes(), "sample rate is 0"},
        {"short fmt chunk", WavBytes().text("fmt ").u32(8).u16(1).u16(2).u32(48000).bytes(),
         "fmt chunk too short (8 bytes"},
        {"fmt past the end", WavBytes().text("fmt ").u32(16).u16(1).u16(2).bytes(),
         "fmt chunk runs past the end"},
        {"bad block alignment",
         WavBytes()
             .text("fmt ")
             .u32(16)
             .u16(1)
             .u16(2)
             .u32(48000)
             .u32(0)
             .u16(3)
             .u16(16)
             .data({1, 2})
             .bytes(),
         "block alignment 3"},
    };
    for (const auto& c : cases) {
        auto clip = parse_wav(c.bytes);
        // A file accepted by mistake ends the test here, because there would be no error to read
        // below.
        ASSERT_FALSE(clip) << c.what;
        EXPECT_NE(clip.error().joined().find(c.error), std::string::npos)
            << c.what << ": " << clip.error().joined();
    }
}

// The process id keeps test runs at the same time from sharing a file. The stream is a temporary,
// so the file is flushed and closed before the path is returned; the caller removes it.
std::string write_temp_file(const std::string& name, const std::vector<std::byte>& bytes) {
    const std::string path =
        ::testing::TempDir() + "tolvane-sim-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(WavReader, LoadNamesTheFileInItsErrors) {
    const std::string nowhere = ::testing::TempDir() + "tolvane-sim-no-such-file.wav";
    auto missing = load_wav(nowhere);
    ASSERT_FALSE(missing);
    // The chain runs from the outermost context to the root cause, here the system's own error
    // text.
    EXPECT_EQ(missing.error().chain().front(), "reading WAV file " + nowhere);
    EXPECT_EQ(missing.error().chain().back(), "No such file or directory");

    const std::string flt =
        write_temp_file("float.wav", WavBytes().fmt(3, 2, 48000, 32).data({1, 2}).bytes());
    auto bad = load_wav(flt);
    // Removed before the assertions, since a failing ASSERT leaves the test at once and the file
    // would stay behind.
    std::remove(flt.c_str());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain().size(), 2u);
    EXPECT_NE(bad.error().joined().find("IEEE float"), std::string::npos);

    const std::string mono =
        write_temp_file("mono.wav", WavBytes().fmt(1, 1, 22050, 16).data({100, 200, 300}).bytes());
    auto clip = load_wav(mono);
    std::remove(mono.c_str());
    ASSERT_TRUE(clip) << clip.error().joined();
    EXPECT_EQ(clip->sample_rate, 22050u);
    // Frames are counted, not stored values: three mono samples are 3 frames even when each is
    // held twice.
    EXPECT_EQ(clip->frames(), 3u);
}

}  // namespace
}  // namespace tolvane::sim
