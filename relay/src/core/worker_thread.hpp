#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace tolvane {

// A named thread that is joined when dropped. Workers end by themselves once
// their session's `running` flag is cleared; nothing is cancelled from outside.
class WorkerThread {
  public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& o) noexcept {
        join();
        thread_ = std::move(o.thread_);
        return *this;
    }
    ~WorkerThread() { join(); }

    // Starts `body` on a thread named `name` (at most 15 bytes, as shown in
    // /proc/<pid>/task/<tid>/comm). Fails with the system error.
    static Result<WorkerThread> spawn(std::string name, std::function<void()> body);

    // Leaves the thread running on its own (used when a session's start-up
    // fails: the workers already started end by themselves).
    void detach() {
        if (thread_.joinable())
            thread_.detach();
    }
    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    bool joinable() const { return thread_.joinable(); }

  private:
    std::thread thread_;
};

}  // namespace tolvane
