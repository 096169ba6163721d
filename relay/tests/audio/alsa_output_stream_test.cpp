/*
 * Plays audio through output streams into in-process ALSA test sinks and checks what those sinks
 * recorded. The fixture comes first in each test because its sink configuration has to be in place
 * before the first ALSA call. A test then builds a stream, which renders nothing until play,
 * starts it and polls the recording until enough frames have arrived. Render callbacks run while
 * the test thread waits, so their results come back through atomics, and errors through a
 * mutex-guarded list.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "audio/alsa/build_output_stream.hpp"
#include "audio/alsa_test_fixture.hpp"
#include "core/unique_fd.hpp"
#include "support/eventually.hpp"

namespace tolvane::audio::alsa {
namespace {

// Collects what a stream reports so that the test thread can look at it. The callback keeps a
// pointer to this object, so it has to be declared before the stream: locals are destroyed in
// reverse order, and the stream must go first.
struct Errors {
    std::mutex mutex;
    std::vector<Error> seen;
    ErrorCallback callback() {
        return [this](const Error& e) {
            std::lock_guard lock(mutex);
            seen.push_back(e);
        };
    }
    // Takes the mutex itself, so it must not be called with the mutex held; std::mutex is not
    // recursive.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// The 50 ms wait is five times the 480-frame buffer (10 ms at 48 kHz), long enough for a stream
// that started by itself to be caught calling the render.
TEST(AlsaOutputStream, FixedBufferIsExactAndNothingPlaysBeforePlay) {
    AlsaTestFixture alsa({sink("dev", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    std::atomic<int> calls{0};
    std::atomic<std::size_t> largest{0};
    auto stream =
        build_output_stream(OutputDevice("dev"), StreamConfig{2, 48000, BufferRequest::fixed(480)},
                            PeriodRender<float>{[&](std::span<float> out) {
                                ++calls;
                                largest = std::max(largest.load(), out.size());
                                std::fill(out.begin(), out.end(), 0.25f);
                            }},
                            nullptr);
    ASSERT_TRUE(stream) << stream.error().joined();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0);
    stream->play();
    // 4800 frames are 100 ms, ten times the buffer, so the callback has to be called repeatedly to
    // get there.
    auto rec = wait_for_frames(alsa.config(), "dev", 4800);
    ASSERT_TRUE(rec);
    EXPECT_GT(calls.load(), 0);
    // Never more than the 480-frame buffer at once, interleaved stereo.
    EXPECT_LE(largest.load(), 960u);
    // 0.25 is exact in binary floating point, so plain equality works, and a single sample of
    // inserted silence would fail the check.
    EXPECT_TRUE(std::all_of(rec->f32.begin(), rec->f32.end(), [](float v) { return v == 0.25f; }));
}

// Three channels with only the first written leave two that show what the buffer held before the
// callback touched it.
TEST(AlsaOutputStream, CallbackBufferStartsZeroedAndKeepsItsContent) {
    AlsaTestFixture alsa({sink("dev", {"S16_LE"}, 3, 3, 48000, 48000)});
    std::atomic<bool> first_was_zero{false};
    std::atomic<int> calls{0};
    auto stream = build_output_stream(
        OutputDevice("dev"), StreamConfig{3, 48000, BufferRequest{}},
        PeriodRender<std::int16_t>{[&](std::span<std::int16_t> out) {
            if (calls++ == 0)
                first_was_zero = std::all_of(out.begin(), out.end(), [](auto v) { return v == 0; });
            // Only the first channel is written; the others keep what they had.
            for (std::size_t i = 0; i < out.size(); i += 3)
                out[i] = 7;
        }},
        nullptr);
    ASSERT_TRUE(stream) << stream.error().joined();
    stream->play();
    auto rec = wait_for_frames(alsa.config(), "dev", 4800);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(first_was_zero.load());
    // The zeros have to hold in every recorded frame, not just the first buffer: stale or shifted
    // samples in a later period would show up as a 7 in channel 1 or 2.
    for (std::size_t f = 0; f < rec->frames(); ++f) {
        ASSERT_EQ(rec->s16[3 * f], 7) << f;
        ASSERT_EQ(rec->s16[3 * f + 1], 0) << f;
        ASSERT_EQ(rec->s16[3 * f + 2], 0) << f;
    }
}

// The stall happens on the 20th call only, so the stream is already playing when it runs dry and
// has normal calls afterwards to recover with.
TEST(AlsaOutputStream, UnderrunIsReportedAndTheStreamRecovers) {
    AlsaTestFixture alsa({sink("dev", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    Errors errors;
    std::atomic<int> calls{0};
    auto stream =
        build_output_stream(OutputDevice("dev"), StreamConfig{2, 48000, BufferRequest::fixed(480)},
                            PeriodRender<float>{[&](std::span<float> out) {
                                // One stall much longer than the 10 ms buffer.
                                if (++calls == 20)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                std::fill(out.begin(), out.end(), 0.5f);
                            }},
                            errors.callback());
    ASSERT_TRUE(stream) << stream.error().joined();
    stream->play();
    ASSERT_TRUE(testing::eventually([&] { return errors.count() > 0; }, std::chrono::seconds(5),
                                    std::chrono::milliseconds(5)));
    {
        std::lock_guard lock(errors.mutex);
        // Only the first error is checked, since a slow machine may add more under-runs. EPIPE is
        // the code ALSA gives for an under-run.
        EXPECT_EQ(errors.seen.front().joined(), "buffer underrun");
        EXPECT_EQ(errors.seen.front().code(), EPIPE);
    }
    // Still playing afterwards.
    auto rec = wait_for_frames(alsa.config(), "dev", 0);
    // Asking for 0 frames returns the recording as it stands, which serves as the baseline. The
    // next wait wants 4800 frames beyond it, so audio from before the error cannot satisfy it.
    ASSERT_TRUE(rec);
    ASSERT_TRUE(wait_for_frames(alsa.config(), "dev", rec->frames() + 4800));
}

// A paced stream writes what its render gives whenever its feed has
// something (the pump runs first, on the output thread), and calls again
// without the feed once the device's queue is down to the low water.
TEST(AlsaOutputStream, PacedStreamWritesWhenFedAndAtTheLowWater) {
    AlsaTestFixture alsa({sink("dev", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    constexpr std::size_t kLowWater = 96;
    // Stands in for a socket: each write adds a number of datagrams. It must be non-blocking
    // because the pump also reads when nothing has been written, and a blocking read would hang
    // the output thread.
    UniqueFd feed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(feed.valid());
    std::atomic<std::size_t> pumps{0};
    // Shared by the pump, which adds frames, and the render, which takes them. Both run on the
    // output thread, so a plain integer is enough.
    std::size_t pending = 0;  // output thread only
    std::atomic<bool> all_fed{false};
    // -1 means not seen yet. Only a positive queue is stored, and only once, so later calls on an
    // emptier queue do not overwrite the first reading.
    std::atomic<std::int64_t> queue_at_unfed_call{-1};
    auto stream = build_output_stream(
        OutputDevice("dev"), StreamConfig{2, 48000, BufferRequest::fixed(1920, 16)},
        PacedRender<float>{[&](std::span<float> room, std::int64_t queued) -> std::size_t {
                               if (pending == 0) {
                                   // Called without new audio: the first such call after the
                                   // last datagram finds the queue at the low water.
                                   if (all_fed && queued > 0 && queue_at_unfed_call < 0)
                                       queue_at_unfed_call = queued;
                                   return 0;
                               }
                               // The room is counted in samples and the return value in frames,
                               // hence the division by the two channels. What does not fit stays
                               // in pending for a later call.
                               const std::size_t n = std::min(pending, room.size() / 2);
                               std::fill_n(room.begin(), 2 * n, 0.25f);
                               pending -= n;
                               return n;
                           },
                           [] { return kLowWater; }},
        nullptr);
    ASSERT_TRUE(stream) << stream.error().joined();
    stream->play(StreamFeed{feed.get(), [&] {
                                std::uint64_t v = 0;
                                // An eventfd read returns the sum of the writes since the last
                                // read and resets it, so datagrams that pile up are not lost: a
                                // value of 2 adds 480 frames. An empty eventfd fails the read and
                                // leaves pending alone.
                                if (::read(feed.get(), &v, sizeof v) == sizeof v)
                                    pending += 240 * v;
                                ++pumps;
                                return true;
                            }});
    // Two datagrams' worth first, then one every 5 ms: the queue never runs
    // dry while they come.
    for (int i = 0; i < 19; ++i) {
        const std::uint64_t n = i == 0 ? 2 : 1;
        // Set before the last write, so that the output thread already sees it when it handles
        // that datagram.
        all_fed = i == 18;
        ASSERT_EQ(::write(feed.get(), &n, sizeof n), 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto rec = wait_for_frames(alsa.config(), "dev", 20 * 240);
    ASSERT_TRUE(rec);
    // The first write counts for 2 datagrams and the other 18 for 1 each, so 20 * 240 = 4800
    // frames. An exact match shows that nothing was lost, repeated or padded with silence.
    EXPECT_EQ(rec->frames(), 20u * 240);
    EXPECT_TRUE(std::all_of(rec->f32.begin(), rec->f32.end(), [](float v) { return v == 0.25f; }));
    // There are only 19 writes, so at most 19 reads can succeed; a 20th pump call proves that the
    // pump also ran without new data.
    EXPECT_GE(pumps.load(), 20u);
    // It came when the queue had fallen to the low water, not before.
    ASSERT_TRUE(testing::eventually([&] { return queue_at_unfed_call >= 0; },
                                    std::chrono::seconds(2), std::chrono::milliseconds(1)));
    EXPECT_LE(queue_at_unfed_call.load(), static_cast<std::int64_t>(kLowWater));
}

TEST(AlsaOutputStream, DropStopsPromptlyAndFreesTheCallback) {
    AlsaTestFixture alsa({sink("dev", {"FLOAT_LE"}, 2, 2, 48000, 48000)});
    // After the move into the lambda the callback owns the only reference, so the weak pointer
    // expires once the stream has let go of the callback and any copies of it.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto stream =
        build_output_stream(OutputDevice("dev"), StreamConfig{2, 48000, BufferRequest{}},
                            PeriodRender<float>{[token = std::move(token)](std::span<float> out) {
                                std::fill(out.begin(), out.end(), 0.0f);
                            }},
                            nullptr);
    ASSERT_TRUE(stream) << stream.error().joined();
    stream->play();
    ASSERT_TRUE(wait_for_frames(alsa.config(), "dev", 4800));
    // The assignment below destroys the playing stream, so the measured time covers its whole
    // shutdown.
    const auto before = std::chrono::steady_clock::now();
    *stream = OutputStream();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_TRUE(watch.expired());
    // Dropped before play: nothing ran, nothing hangs.
    auto idle = build_output_stream(OutputDevice("dev"), StreamConfig{2, 48000, BufferRequest{}},
                                    PeriodRender<float>{[](std::span<float>) {}}, nullptr);
    ASSERT_TRUE(idle) << idle.error().joined();
}

// The sink takes S16 at 48000 Hz only. The first request has the wrong format; the second has the
// right one, so that it gets as far as the rate. Both must fail in the build call itself, with the
// ALSA call and the refused value in the text.
TEST(AlsaOutputStream, RequestsTheDeviceCannotMeetFailWithTheCall) {
    AlsaTestFixture alsa({sink("dev", {"S16_LE"}, 2, 2, 48000, 48000)});
    auto f32 = build_output_stream(OutputDevice("dev"), StreamConfig{2, 48000, BufferRequest{}},
                                   PeriodRender<float>{[](std::span<float>) {}}, nullptr);
    ASSERT_FALSE(f32);
    EXPECT_NE(f32.error().joined().find("snd_pcm_hw_params_set_format(FLOAT_LE)"),
              std::string::npos)
        << f32.error().joined();
    auto rate =
        build_output_stream(OutputDevice("dev"), StreamConfig{2, 44100, BufferRequest{}},
                            PeriodRender<std::int16_t>{[](std::span<std::int16_t>) {}}, nullptr);
    ASSERT_FALSE(rate);
    EXPECT_NE(rate.error().joined().find("snd_pcm_hw_params_set_rate(44100)"), std::string::npos)
        << rate.error().joined();
}

}  // namespace
}  // namespace tolvane::audio::alsa
