#pragma once

#include <atomic>
#include <memory>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace tolvane {

// A non-blocking eventfd: one thread signals, another polls its descriptor
// and clears it. Signalling is async-signal-safe.
class EventFd {
  public:
    static Result<EventFd> create();

    void signal() const;
    // Resets the counter; a later signal() wakes poll() again.
    void clear() const;
    int fd() const { return fd_.get(); }

  private:
    explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// A stop request that every waiting thread sees: once raised its descriptor
// stays readable (it is never cleared), so any number of poll() calls wake on
// it, and raised() answers without a system call. Not movable: threads hold
// it by reference.
class StopSignal {
  public:
    // Fails only when no eventfd can be had; the error names the call.
    static Result<std::unique_ptr<StopSignal>> create();

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }
    int fd() const { return event_.fd(); }

  private:
    explicit StopSignal(EventFd event) : event_(std::move(event)) {}
    EventFd event_;
    std::atomic<bool> raised_{false};
};

}  // namespace tolvane
