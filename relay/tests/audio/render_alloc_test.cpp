// Proves that the real-time path (ring push and pop, both render callbacks,
// the device conversion, the adaptive render and its gap filling) never allocates, and how the
// ring owns its memory. The global allocation functions of this test binary are replaced by ones
// that count, but only on the thread inside an AllocationCount scope; everywhere else they just
// allocate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "audio/adaptive_render.hpp"
#include "audio/device_conversion.hpp"
#include "audio/render.hpp"
#include "audio/sample_ring.hpp"
#include "audio/variable_resampler.hpp"
#include "net/gap_concealer.hpp"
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

// The adaptive path, once built: gaps filled in by the receive side, the
// render through prefill, play at a new ratio every period, a dry ring with
// its fade, a burst with its cross-faded drop, a delay line and both sample
// formats: not one allocation or free.
TEST(AdaptivePath, AllocatesNothing) {
    auto ring = create_ring(48000);
    ASSERT_TRUE(ring.has_value());
    auto& [producer, consumer] = *ring;
    auto link = std::make_shared<AdaptiveLink>();
    auto delay = std::make_shared<std::atomic<std::size_t>>(480);
    auto render = AdaptiveRender::create(AdaptiveConfig{48000, 44100, 2, 10.0, delay},
                                         std::move(consumer), link);
    ASSERT_TRUE(render.has_value()) << render.error().joined();
    net::GapConcealer concealer(link, 4800);
    std::vector<std::byte> packet(240 * 4, std::byte{0x20});
    std::vector<float> out_f(1024 * 2);
    std::vector<std::int16_t> out_s16(1024 * 2);
    std::chrono::nanoseconds now{0};
    net::RxStats stats;

    AllocationCount count;
    for (int ms = 0; ms < 2000; ms += 5) {
        // A stall from 1 s to 1.1 s, then its packets at once; a lost one now
        // and then.
        const bool stalled = ms >= 1000 && ms < 1100;
        const int packets = ms == 1100 ? 21 : (stalled ? 0 : 1);
        for (int p = 0; p < packets; ++p)
            concealer.push(producer, net::StereoFrames(packet), ms % 300 == 0 ? 1 : 0, stats);
        for (int half = 0; half < 2; ++half) {
            // The device's queue as a paced stream would keep it: high after
            // a datagram, at the low water when none came.
            now += std::chrono::microseconds(2500);
            const std::int64_t queued = packets > 0 ? 400 : 40;
            if (half)
                render->render(std::span<float>(out_f), queued, now);
            else
                render->render(std::span<std::int16_t>(out_s16), queued, now);
        }
    }
    count.stop();

    EXPECT_EQ(count.allocations(), 0u);
    EXPECT_EQ(count.frees(), 0u);
    EXPECT_GE(link->underruns.load(), 1u) << "the stall did not run the ring dry";
    EXPECT_GT(link->dropped_frames.load(), 0u) << "nothing was dropped";
    EXPECT_GT(link->concealed_gaps.load(), 0u) << "no gap was filled";
    EXPECT_NE(std::count(out_s16.begin(), out_s16.end(), std::int16_t{0}),
              static_cast<std::ptrdiff_t>(out_s16.size()))
        << "the path did not play";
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
