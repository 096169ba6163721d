#pragma once

#include <functional>
#include <utility>

namespace tolvane {

// The good-bye owed to a peer that accepted a session attempt. Once the peer
// holds a session for the relay, every way out of the attempt (a device
// that will not open, a worker that will not start, a stop, a stale stream)
// must release it, or the peer keeps it until its own time-out: dropping the
// Farewell says good-bye unless say() did already.
class Farewell {
  public:
    explicit Farewell(std::move_only_function<void()> send) : send_(std::move(send)) {}
    Farewell(Farewell&& other) noexcept : send_(std::exchange(other.send_, nullptr)) {}
    Farewell& operator=(Farewell&&) = delete;
    ~Farewell() { say(); }

    // Sends the good-bye now, the first time only.
    void say() {
        if (auto send = std::exchange(send_, nullptr))
            send();
    }

  private:
    std::move_only_function<void()> send_;
};

}  // namespace tolvane
