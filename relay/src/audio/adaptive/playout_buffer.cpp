/*
 * Allocates, scans and empties the ring that holds frames by position.
 */
#include "audio/adaptive/playout_buffer.hpp"

#include <algorithm>

namespace tolvane::audio::adaptive {

PlayoutBuffer::PlayoutBuffer(std::size_t capacity)
    : mask_(capacity - 1),
      frames_(new float[2 * capacity]()),
      present_(new std::uint8_t[capacity]()) {}

std::size_t PlayoutBuffer::contiguous(std::int64_t pos, std::size_t limit) const {
    std::size_t n = 0;
    // Past capacity() the slots repeat, so the same frames would count twice.
    while (n < limit && n < capacity() && present(pos + static_cast<std::int64_t>(n)))
        ++n;
    return n;
}

void PlayoutBuffer::clear() {
    // Old samples stay; only their marks go.
    std::fill(present_.get(), present_.get() + capacity(), 0);
}

}  // namespace tolvane::audio::adaptive
