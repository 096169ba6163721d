#pragma once

#include <functional>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace tolvane {

// A named thread that is joined when dropped. A body ends by itself once the
// stop signal it waits on is raised; nothing is cancelled from outside.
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
    static Result<WorkerThread> spawn(std::string name, std::move_only_function<void()> body);

    void join() {
        if (thread_.joinable())
            thread_.join();
    }
    bool joinable() const { return thread_.joinable(); }

  private:
    std::thread thread_;
};

}  // namespace tolvane
