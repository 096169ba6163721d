#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvane {

// Wait before the next session attempt: 1 s at first, doubled after every
// attempt shorter than 10 s (at most 30 s), back to 1 s after a longer one.
class Backoff {
  public:
    std::chrono::seconds current() const { return current_; }

    void after_attempt(std::chrono::steady_clock::duration lasted) {
        if (lasted >= std::chrono::seconds(10)) {
            current_ = std::chrono::seconds(1);
        } else {
            current_ = std::min(current_ * 2, std::chrono::seconds(30));
        }
    }

  private:
    std::chrono::seconds current_{1};
};

}  // namespace tolvane
