// Proves that the real-time path (ring push and pop, both render callbacks,
// the device conversion, the adaptive render and its concealment) never allocates, and how the
// ring owns its memory. The global allocation functions of this test binary are replaced by ones
// that count, but only on the thread inside an AllocationCount scope; everywhere else they just
// allocate.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "audio/adaptive/adaptive_render.hpp"
#include "audio/device_conversion.hpp"
#include "audio/render.hpp"
#include "audio/sample_ring.hpp"
#include "audio/variable_resampler.hpp"
#include "net/audio_packet.hpp"
#include "tolvane/dsp/stereo_delay_line.hpp"

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_frees = 0;

void* allocate(std::size_t size) {
    if (t_counting)
        ++t_allocations;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
    if (t_counting)
        ++t_allocations;
    void* p = nullptr;
    const auto a = static_cast<std::size_t>(align);
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0)
        return nullptr;
    return p;
}

// Kept out of line: inlined into a delete after a new, the pairing of
// operator new with free() looks like a mismatch to the compiler.
[[gnu::noinline]] void release(void* p) {
    if (p != nullptr && t_counting)
        ++t_frees;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = allocate_aligned(size, align))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return ::operator new(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, align);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}

namespace tolvane::audio {
namespace {

// Counts the allocations and frees of this thread while it lives.
class AllocationCount {
  public:
    AllocationCount() {
        t_allocations = 0;
        t_frees = 0;
        t_counting = true;
    }
    ~AllocationCount() { stop(); }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    // Ends counting; call before anything that may allocate for its own
    // reasons (assertions, messages).
    void stop() { t_counting = false; }
    std::size_t allocations() const { return t_allocations; }
    std::size_t frees() const { return t_frees; }
};

// Keeps an allocation observable, so the compiler cannot drop it.
void* volatile g_escape = nullptr;

TEST(AllocationCount, SeesAnAllocationAndItsFree) {
    AllocationCount count;
    {
        auto p = std::make_unique<std::uint64_t>(1);
        g_escape = p.get();
    }
    count.stop();
    EXPECT_EQ(count.allocations(), 1u);
    EXPECT_EQ(count.frees(), 1u);
}

constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kFrames = 480;

struct RenderPath : ::testing::Test {
    void SetUp() override {
        auto ring = create_ring(4 * kFrames * kChannels);
        ASSERT_TRUE(ring.has_value());
        ends.emplace(std::move(*ring));
    }

    // Fills the ring with one buffer's worth of samples.
    void fill() {
        for (std::size_t i = 0; i < kFrames * kChannels; ++i)
            (void)producer().push(static_cast<float>(i % 100) / 128.0f);
    }
    RingProducer& producer() { return ends->first; }
    RingConsumer& consumer() { return ends->second; }

    std::optional<std::pair<RingProducer, RingConsumer>> ends;
    dsp::StereoDelayLine line{480};
    const std::atomic<std::size_t> delay{480};
    SilenceCount silence;
    std::vector<float> out_f = std::vector<float>(kFrames * kChannels);
    std::vector<std::int16_t> out_s16 = std::vector<std::int16_t>(kFrames * kChannels);
};

// Both callbacks, in both sample formats, over full, partly filled and empty
// rings, with the ring's producer side in between: not one allocation or free.
TEST_F(RenderPath, AllocatesNothing) {
    AllocationCount count;
    for (int round = 0; round < 3; ++round) {
        fill();
        render_plain(consumer(), std::span<float>(out_f), kChannels, silence);
        fill();
        render_plain(consumer(), std::span<std::int16_t>(out_s16), kChannels, silence);
        fill();
        render_delayed(line, delay, consumer(), std::span<float>(out_f), kChannels, silence);
        fill();
        render_delayed(line, delay, consumer(), std::span<std::int16_t>(out_s16), kChannels,
                       silence);
        (void)producer().free_slots();
    }
    // Underruns: the ring runs dry part-way and then stays empty.
    for (std::size_t i = 0; i < kFrames; ++i)
        (void)producer().push(0.5f);
    render_plain(consumer(), std::span<float>(out_f), kChannels, silence);
    render_delayed(line, delay, consumer(), std::span<std::int16_t>(out_s16), kChannels, silence);
    (void)consumer().pop();
    count.stop();

    EXPECT_EQ(count.allocations(), 0u);
    EXPECT_EQ(count.frees(), 0u);
    // The last plain render got half a buffer and then silence.
    EXPECT_EQ(out_f[kFrames - 1], 0.5f);
    EXPECT_EQ(out_f[kFrames], 0.0f);
}

// The adaptive path, once built, with a fixed target and with the tuner:
// datagrams filed as they come, a lost one now and then concealed at play
// time, a network stall concealed and then its burst, whose datagrams came
// after their frames played and are dropped, a path that gets longer
// (concealment inserted) and shorter again (the excess dropped with a
// cross-fade), a device at another rate playing at a new ratio every period,
// a delay line and both sample formats: not one allocation or free.
TEST(AdaptivePath, AllocatesNothing) {
    constexpr std::size_t kDatagram = 240;  // 5 ms
    constexpr std::int64_t kDatagramNs = 5'000'000;
    constexpr double kDeviceRate = 44100.0;
    std::vector<std::byte> tone(kDatagram * 4);
    for (std::size_t i = 0; i < kDatagram; ++i) {
        // 400 Hz: whole periods in a datagram, so the stream is seamless.
        const auto s = static_cast<std::int16_t>(
            std::lround(12000 * std::sin(2 * std::numbers::pi * 400.0 * i / 48000.0)));
        for (std::size_t b = 0; b < 4; ++b)
            tone[4 * i + b] =
                static_cast<std::byte>((static_cast<std::uint16_t>(s) >> (b % 2 * 8)) & 0xFF);
    }
    const net::StereoFrames frames{std::span<const std::byte>(tone)};
    // When datagram `k` comes: 1 ms on the way, held from 1 s to 1.1 s and
    // then sent at once, 5 ms longer on the way from 1.5 s to 4.5 s.
    const auto arrival_ns = [](std::int64_t k) {
        const std::int64_t sent = k * kDatagramNs;
        if (sent >= 1'000'000'000 && sent < 1'100'000'000)
            return std::int64_t{1'101'000'000};
        const bool longer = sent >= 1'500'000'000 && sent < 4'500'000'000;
        return sent + (longer ? 6'000'000 : 1'000'000);
    };

    for (const bool tuned : {false, true}) {
        SCOPED_TRACE(tuned ? "tuned" : "fixed");
        auto delay = std::make_shared<std::atomic<std::size_t>>(480);
        auto stats = std::make_shared<adaptive::PlayoutStats>();
        auto render = adaptive::AdaptiveRender::create(
            adaptive::AdaptiveConfig{48000, static_cast<std::uint32_t>(kDeviceRate), 2, 10.0,
                                     tuned ? std::optional(adaptive::TunerConfig{}) : std::nullopt,
                                     delay},
            stats);
        ASSERT_TRUE(render.has_value()) << render.error().joined();
        std::vector<float> out_f(1024 * 2);
        std::vector<std::int16_t> out_s16(1024 * 2);
        std::int64_t k = 0;
        std::uint64_t lost = 0;
        double queued = 0.0;  // what the device has still to play
        bool s16 = false;
        bool heard = false;

        AllocationCount count;
        for (std::int64_t now = 0; now < 8'000'000'000; now += 500'000) {
            for (; arrival_ns(k) <= now; ++k) {
                if (k % 50 == 17)
                    ++lost;
                else
                    render->take(frames, static_cast<std::uint32_t>(k), now);
            }
            const auto q = static_cast<std::int64_t>(queued);
            const std::size_t n = s16 ? render->render(std::span<std::int16_t>(out_s16), q, now)
                                      : render->render(std::span<float>(out_f), q, now);
            heard = heard || (s16 ? std::any_of(out_s16.begin(), out_s16.begin() + 2 * n,
                                                [](std::int16_t v) { return v != 0; })
                                  : std::any_of(out_f.begin(), out_f.begin() + 2 * n,
                                                [](float v) { return v != 0.0f; }));
            s16 = !s16;
            queued = std::max(queued + static_cast<double>(n) - kDeviceRate / 2000.0, 0.0);
        }
        count.stop();

        EXPECT_EQ(count.allocations(), 0u);
        EXPECT_EQ(count.frees(), 0u);
        // Every lost datagram and the stall.
        EXPECT_GE(stats->concealments.load(), lost) << "lost datagrams were not concealed";
        EXPECT_GT(stats->late_datagrams.load(), 0u) << "the burst came in time";
        if (tuned) {
            EXPECT_NE(stats->target_ms.load(), 10.0) << "the tuner did not move";
        } else {
            EXPECT_GT(stats->dropped_frames.load(), 0u) << "the shorter path's excess stayed";
            EXPECT_GT(stats->stretched_frames.load(), 0u) << "nothing was inserted";
        }
        EXPECT_TRUE(heard) << "the path did not play";
    }
}

// The conversion for a device that does not take the stream as it is, once
// created: resampling, down-mix and spread, in both sample formats, with
// device buffers larger than one conversion step, through a dry ring: not one
// allocation or free.
TEST(DeviceConversionPath, AllocatesNothing) {
    struct Device {
        std::uint32_t rate;
        std::uint16_t channels;
    };
    for (const Device d :
         {Device{44100, 1}, Device{48000, 1}, Device{96000, 4}, Device{22050, 6}}) {
        auto ring = create_ring(4 * kFrames * kChannels);
        ASSERT_TRUE(ring.has_value());
        auto& [producer, consumer] = *ring;
        auto conv = DeviceConversion::create(48000, d.rate, d.channels);
        ASSERT_TRUE(conv.has_value()) << conv.error().joined();
        std::vector<float> packet(240 * kChannels, 0.25f);
        std::vector<float> out_f(700 * d.channels);
        std::vector<std::int16_t> out_s16(700 * d.channels);
        auto source = [&](std::span<float> stereo) {
            const std::size_t got = consumer.pop_frames(stereo, kChannels);
            std::fill(stereo.begin() + static_cast<std::ptrdiff_t>(got * kChannels), stereo.end(),
                      0.0f);
        };

        AllocationCount count;
        for (int round = 0; round < 10; ++round) {
            (void)producer.push_frames(packet, kChannels);
            (void)producer.push_frames(packet, kChannels);
            if (round % 2)
                conv->render(std::span<float>(out_f), source);
            else
                conv->render(std::span<std::int16_t>(out_s16), source);
        }
        conv->render(std::span<float>(out_f), source);  // the ring runs dry
        count.stop();

        EXPECT_EQ(count.allocations(), 0u) << d.rate << " Hz, " << d.channels << " ch";
        EXPECT_EQ(count.frees(), 0u);
        EXPECT_NE(std::count(out_s16.begin(), out_s16.end(), std::int16_t{0}),
                  static_cast<std::ptrdiff_t>(out_s16.size()))
            << "the path did not run";
    }
}

// The shared state is one allocation next to the storage; it goes, storage
// and all, when the second end is dropped, whichever end that is.
TEST(SampleRingMemory, OneSharedAllocationFreedWithTheSecondEnd) {
    for (const bool producer_last : {false, true}) {
        std::optional<RingProducer> producer;
        std::optional<RingConsumer> consumer;
        {
            AllocationCount count;
            auto ring = create_ring(3840);
            count.stop();
            ASSERT_TRUE(ring.has_value());
            EXPECT_EQ(count.allocations(), 2u) << "storage and shared state";
            producer.emplace(std::move(ring->first));
            consumer.emplace(std::move(ring->second));
        }
        ASSERT_TRUE(producer->push(0.25f).has_value());

        AllocationCount count;
        if (producer_last)
            consumer.reset();
        else
            producer.reset();
        const std::size_t after_first = count.frees();
        if (producer_last)
            producer.reset();
        else
            consumer.reset();
        count.stop();
        EXPECT_EQ(after_first, 0u) << "freed while an end remained";
        EXPECT_EQ(count.frees(), 2u) << "storage and shared state";
    }
}

}  // namespace
}  // namespace tolvane::audio
