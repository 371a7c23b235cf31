// The callers' side: placing a call with a slot, the queue, withdrawing
// queued calls, and shutting down.
#include "runtime/runtime_impl.hpp"

#include "runtime/line_protocol.hpp"

namespace navo {
namespace in_vornak {
namespace runtime {

void ComponentRuntime::Impl::call(const std::string& function, std::vector<boost::shared_ptr<dzArray>> args,
                                  int result_count, std::unique_ptr<Job> job) {
    auto it = pools.find(function);
    if (it == pools.end()) {
        deliver(job->done, failure(404, kIdUnknown, "component '" + name + "' has no public function '" + function + "'"));
        return;
    }
    Pool& pool = *it->second;
    try {
        job->request = request_line(function, args, result_count);
    } catch (const std::exception& e) {
        deliver(job->done, failure(500, kIdBadArgument, describe(function) + ": cannot send the arguments: " + e.what()));
        return;
    }
    dispatch(pool, std::move(job));
}

void ComponentRuntime::Impl::dispatch(Pool& pool, std::unique_ptr<Job> job) {
    CallResult refused;
    std::shared_ptr<Lent> lent;
    Slot* slot = place(pool, job, refused, lent);
    if (lent) return lend(pool, *slot, std::move(lent), std::move(job));
    if (slot) {
        // Claimed warm: write outside the lock; the claim keeps the slot's
        // thread off the pipe until the job is handed over.
        job->deadline = Clock::now() + pool.limits.call_timeout;
        write_now(slot->warm_stdin, *job);
        std::lock_guard<std::mutex> lock(pool.mutex);
        slot->claimed = false;
        slot->pending = std::move(job);
        slot->wake();
        return;
    }
    if (job) deliver(job->done, std::move(refused));
}

// Under the pool's lock: hands the job to an idle slot (a warm one first),
// a new slot, or the queue. Returns the slot when it was claimed warm: the
// caller writes the job, or with an executor exchanges on it (and then
// `lent` is set). `job` is left set when it was claimed or refused (with
// `refused` saying why). A slot is woken under the lock: once a job is
// its, it may finish and retire at any moment.
Slot* ComponentRuntime::Impl::place(Pool& pool, std::unique_ptr<Job>& job, CallResult& refused,
                                    std::shared_ptr<Lent>& lent) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.stopped) {
        refused = failure(503, kIdStopped, stopped_text());
        return nullptr;
    }
    Slot* chosen = nullptr;
    for (auto& s : pool.slots) {
        if (!s->idle) continue;
        if (!chosen || s->warm) chosen = s.get();
        if (chosen->warm) break;
    }
    if (chosen) {
        chosen->idle = false;
        if (chosen->warm && job->io) {
            // Claimed as well: the slot's thread keeps the process, and its
            // descriptors, until lend() has set the exchange up.
            lent = std::make_shared<Lent>();
            lent->deadline = Clock::now() + pool.limits.call_timeout;
            chosen->warm = false;
            chosen->claimed = true;
            chosen->lent = lent;
        } else if (chosen->warm) {
            chosen->warm = false;
            chosen->claimed = true;
        } else {
            chosen->pending = std::move(job);
            chosen->wake();
            return nullptr;
        }
        return chosen;
    }
    bool learning = false;
    if (pool.mode.load() == Mode::Unknown)
        for (auto& s : pool.slots) learning = learning || s->learning;
    if (!learning && pool.slots.size() < pool.limits.max_processes) {
        try {
            pool.slots.push_back(std::make_unique<Slot>());
            Slot& s = *pool.slots.back();
            s.pending = std::move(job);
            try {
                s.thread = std::thread([self = shared_from_this(), &pool, &s] { self->run_slot(pool, s); });
            } catch (...) {
                job = std::move(s.pending);
                pool.slots.pop_back();
                throw;
            }
        } catch (const std::exception& e) {
            refused = failure(500, kIdStartFailed, describe(pool.function) + ": cannot start a worker: " + e.what());
            return nullptr;
        }
        return nullptr;  // the new thread finds its job
    }
    if (pool.queue.size() < pool.limits.queue_limit) {
        pool.queue.push_back(std::move(job));
        pool.queue_changed();
        return nullptr;
    }
    refused = failure(503, kIdBusy,
                      describe(pool.function) + " is busy: all " + std::to_string(pool.slots.size()) +
                          " workers are in use and " + std::to_string(pool.queue.size()) + " calls are waiting");
    return nullptr;
}

void ComponentRuntime::Impl::cancel(const std::string& function, std::uint64_t id) {
    auto it = pools.find(function);
    if (it == pools.end()) return;
    Pool& pool = *it->second;
    std::unique_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (auto q = pool.queue.begin(); q != pool.queue.end(); ++q) {
            if ((*q)->id != id) continue;
            job = std::move(*q);
            pool.queue.erase(q);
            pool.queue_changed();
            break;
        }
    }
    if (job)
        deliver(job->done, failure(499, kIdCancelled, describe(function) + ": the call was withdrawn before it started"));
}

void ComponentRuntime::Impl::shutdown() {
    std::unique_lock<std::mutex> lock(stop_mutex);
    if (stop_state == StopState::Stopped) return;
    if (stop_state == StopState::Stopping) {
        // The stopping thread, or a slot it is about to join, must not wait
        // for itself.
        if (stopper == std::this_thread::get_id() || tl_slot_owner == this) return;
        stop_done.wait(lock, [&] { return stop_state == StopState::Stopped; });
        return;
    }
    stop_state = StopState::Stopping;
    stopper = std::this_thread::get_id();
    lock.unlock();

    stopping.store(true);
    std::vector<std::unique_ptr<Job>> refused;
    std::vector<Slot*> slots;
    for (auto& entry : pools) {
        Pool& pool = *entry.second;
        std::lock_guard<std::mutex> pool_lock(pool.mutex);
        pool.stopped = true;
        for (auto& job : pool.queue) refused.push_back(std::move(job));
        pool.queue.clear();
        pool.queue_changed();
        for (auto& s : pool.slots) slots.push_back(s.get());
    }
    for (Slot* s : slots) s->wake();
    for (auto& job : refused)
        deliver(job->done, failure(503, kIdStopped, stopped_text()));
    for (Slot* s : slots) {
        if (s->thread.get_id() == std::this_thread::get_id())
            s->thread.detach();  // ends, and reaps its process, once the callback returns
        else if (s->thread.joinable())
            s->thread.join();
    }

    lock.lock();
    stop_state = StopState::Stopped;
    stop_done.notify_all();
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
