#include "audio/sample_ring.hpp"

#include <fmt/format.h>

#include <limits>

namespace tolvane::audio {

Result<std::pair<RingProducer, RingConsumer>> create_ring(std::size_t capacity) {
    auto too_big = [&] {
        return fail(fmt::format("cannot allocate a sample ring of {} samples", capacity));
    };
    // Positions need 2 * capacity to fit in a word.
    if (capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(float))
        return too_big();
    // Storage is left uninitialised: a slot is read only after it was written.
    std::unique_ptr<float[]> storage(new (std::nothrow) float[capacity]);
    if (!storage && capacity != 0)
        return too_big();
    std::shared_ptr<SampleRing> ring;
    try {
        ring = std::make_shared<SampleRing>(capacity, std::move(storage));
    } catch (const std::bad_alloc&) {
        return too_big();
    }
    return std::pair{RingProducer(ring), RingConsumer(ring)};
}

}  // namespace tolvane::audio
