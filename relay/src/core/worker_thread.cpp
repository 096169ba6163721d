/*
 * Starts a named thread and reports a failed start as an error value instead of an exception.
 */
#include "core/worker_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace tolvane {

Result<WorkerThread> WorkerThread::spawn(std::string name, std::move_only_function<void()> body) {
    WorkerThread w;
    try {
        w.thread_ = std::thread([name = std::move(name), body = std::move(body)]() mutable {
            // Linux refuses a longer name outright, which would leave the thread unnamed.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
        });
    } catch (const std::system_error& e) {
        return fail(Error::from_errno(e.code().value()));
    }
    return w;
}

}  // namespace tolvane
