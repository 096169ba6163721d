#include "audio/sample_ring.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <limits>
#include <new>

namespace tolvane::audio {

namespace {

constexpr std::size_t kMaxLockedRingBytes = std::size_t{64} << 20;

// Bytes of RAM in the machine, or the largest word when it cannot be told.
std::size_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return std::numeric_limits<std::size_t>::max();
    const auto p = static_cast<std::size_t>(pages);
    const auto s = static_cast<std::size_t>(page_size);
    return p > std::numeric_limits<std::size_t>::max() / s ? std::numeric_limits<std::size_t>::max()
                                                           : p * s;
}

}  // namespace

Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t capacity) {
    // A size beyond the address space or the memory fails the same way every
    // time (permanent); a failed allocation may not.
    auto fail_with = [&](std::string cause, int code = 0) {
        return fail(
            Error(std::move(cause), code)
                .context(fmt::format("cannot allocate a sample ring of {} samples", capacity)));
    };
    // Positions need 2 * capacity to fit in a word, and the byte count too.
    if (capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(float))
        return fail_with("size exceeds the address space", kPermanentFailure);
    // The producer walks the whole storage over time, so storage that only
    // overcommit could grant would end in the process being killed once
    // touched; refuse it while that is still a clean error.
    const std::size_t bytes = capacity * sizeof(float);
    const std::size_t ram = physical_memory();
    if (bytes > ram)
        return fail_with(fmt::format("{} bytes exceed the physical memory ({} bytes)", bytes, ram),
                         kPermanentFailure);
    // Left uninitialised: a slot is read only after it was written.
    std::unique_ptr<float[]> storage(new (std::nothrow) float[capacity]);
    if (!storage)
        return fail_with("out of memory");
    // The render callback reads it on the real-time output thread: kept in
    // RAM where the process may lock memory (best effort, up to the bound a
    // service gets by default, so a huge ring never pins the machine's RAM).
    if (bytes > 0 && bytes <= kMaxLockedRingBytes)
        (void)::mlock(storage.get(), bytes);
    std::shared_ptr<SampleRing> ring;
    try {
        ring = std::make_shared<SampleRing>(capacity, std::move(storage));
    } catch (const std::bad_alloc&) {
        return fail_with("out of memory");
    }
    return std::pair{RingProducer(ring), RingConsumer(std::move(ring))};
}

}  // namespace tolvane::audio
