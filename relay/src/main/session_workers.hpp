#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/event_fd.hpp"
#include "core/worker_thread.hpp"

namespace tolvane {

// The worker threads of one session attempt and the one stop signal they all
// wait on. Dropping it raises the signal and joins every worker, in the order
// they were started; nothing is detached, so nothing of the attempt outlives
// it.
class SessionWorkers {
  public:
    // Fails only when the stop signal's eventfd cannot be had.
    static Result<SessionWorkers> create();

    SessionWorkers(SessionWorkers&&) noexcept = default;
    SessionWorkers& operator=(SessionWorkers&&) = delete;
    ~SessionWorkers() { stop_and_join(); }

    // What every worker body waits on besides its own descriptors.
    const StopSignal& stop() const { return *stop_; }

    // Starts `body` on a thread named `name`; fails with the system error.
    Status spawn(std::string name, std::move_only_function<void()> body);

    // Raises the stop signal; the workers end on their own from any wait.
    void request_stop();
    // request_stop(), then joins the workers. Safe to call again.
    void stop_and_join();

  private:
    explicit SessionWorkers(std::unique_ptr<StopSignal> stop) : stop_(std::move(stop)) {}

    std::unique_ptr<StopSignal> stop_;
    std::vector<WorkerThread> threads_;
};

}  // namespace tolvane
