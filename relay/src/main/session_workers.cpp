/*
 * Owns a session's threads together with the signal that ends them.
 */
#include "main/session_workers.hpp"

namespace tolvane {

Result<SessionWorkers> SessionWorkers::create() {
    auto stop = StopSignal::create();
    if (!stop)
        return fail(std::move(stop.error()).context("creating the session's stop signal"));
    return SessionWorkers(std::move(*stop));
}

Status SessionWorkers::spawn(std::string name, std::move_only_function<void()> body) {
    auto thread = WorkerThread::spawn(std::move(name), std::move(body));
    // A failed start leaves the workers already running untouched; they end when this object is
    // stopped or destroyed.
    if (!thread)
        return fail(std::move(thread.error()));
    threads_.push_back(std::move(*thread));
    return {};
}

void SessionWorkers::request_stop() {
    // Null after a move, when the destructor of the moved-from object still comes through here.
    if (stop_)
        stop_->raise();
}

void SessionWorkers::stop_and_join() {
    request_stop();
    for (auto& t : threads_)
        t.join();
    // Leaves nothing to join on a second call, such as the destructor's after an explicit stop.
    threads_.clear();
}

}  // namespace tolvane
