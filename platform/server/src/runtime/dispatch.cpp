// The callers' side: placing a call with a slot, the queue, withdrawing
// queued calls, and shutting down.
#include "runtime/runtime_impl.hpp"

#include "runtime/line_protocol.hpp"

#include <boost/asio/post.hpp>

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
    Placed placed = place(pool, job, refused);
    switch (placed.how) {
        case Placed::Homed: {
            // A call made on the channel's home is sent from here; one from
            // elsewhere goes there, and its answer completes there.
            std::shared_ptr<WarmChannel> channel = std::move(placed.channel);
            if (job->io && job->io == channel->home()) return channel->send(std::move(job));
            const boost::asio::any_io_executor home = channel->home();
            boost::asio::post(home, [channel = std::move(channel), job = std::move(job)]() mutable {
                channel->send(std::move(job));
            });
            return;
        }
        case Placed::ToHome:
            return home(pool, *placed.slot, std::move(job), placed.once);
        case Placed::Claimed: {
            // Claimed warm: write outside the lock; the claim keeps the
            // slot's thread off the pipe until the job is handed over.
            Slot& slot = *placed.slot;
            job->deadline = Clock::now() + pool.limits.call_timeout;
            write_now(slot.warm_stdin, *job);
            std::lock_guard<PoolMutex> lock(pool.mutex);
            slot.claimed = false;
            slot.pending = std::move(job);
            slot.wake();
            return;
        }
        case Placed::Taken:
            return;
        case Placed::Refused:
            return deliver(job->done, std::move(refused));
    }
}

// Under the pool's lock: hands the job to an idle slot (a warm process homed
// at the job's executor first, then a warm one or a one-shot spare to be
// homed there, then any homed one, then any idle one), a new slot, or the
// queue. For Claimed and ToHome the caller goes on under the slot's claim;
// for Homed it sends the job on the channel, whose `busy` is set here. A
// slot is woken under the lock: once a job is its, it may finish and retire
// at any moment.
ComponentRuntime::Impl::Placed ComponentRuntime::Impl::place(Pool& pool, std::unique_ptr<Job>& job,
                                                             CallResult& refused) {
    std::lock_guard<PoolMutex> lock(pool.mutex);
    Placed placed;
    if (pool.stopped) {
        refused = failure(503, kIdStopped, stopped_text());
        return placed;
    }
    Slot* homed_here = nullptr;
    Slot* warm = nullptr;
    Slot* homed = nullptr;
    Slot* idle = nullptr;
    for (auto& s : pool.slots) {
        if (!s->idle) continue;
        if (s->channel) {
            if (job->io && s->channel->home() == job->io) {
                homed_here = s.get();
                break;
            }
            if (!homed) homed = s.get();
        } else if (s->warm) {
            if (!warm) warm = s.get();
        } else if (!idle) {
            idle = s.get();
        }
    }
    if (!homed_here && !(warm && job->io)) homed_here = homed;
    if (homed_here) {
        Slot& s = *homed_here;
        s.idle = false;
        WarmChannel& channel = *s.channel;
        channel.busy = true;
        channel.deadline = Clock::now() + pool.limits.call_timeout;
        channel.verdict.store(-1);
        job->deadline = channel.deadline;
        placed.how = Placed::Homed;
        placed.channel = s.channel;
        return placed;
    }
    if (warm) {
        // The slot's thread keeps the process, and its descriptors, until
        // the claim is given back.
        warm->idle = false;
        warm->warm = false;
        warm->claimed = true;
        placed.how = job->io ? Placed::ToHome : Placed::Claimed;
        placed.once = warm->spare;
        warm->spare = false;
        placed.slot = warm;
        return placed;
    }
    placed.how = Placed::Taken;
    if (idle) {
        idle->idle = false;
        idle->pending = std::move(job);
        idle->wake();
        return placed;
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
            placed.how = Placed::Refused;
            refused = failure(500, kIdStartFailed, describe(pool.function) + ": cannot start a worker: " + e.what());
            return placed;
        }
        return placed;  // the new thread finds its job
    }
    if (pool.queue.size() < pool.limits.queue_limit) {
        pool.queue.push_back(std::move(job));
        pool.queue_changed();
        return placed;
    }
    placed.how = Placed::Refused;
    refused = failure(503, kIdBusy,
                      describe(pool.function) + " is busy: all " + std::to_string(pool.slots.size()) +
                          " workers are in use and " + std::to_string(pool.queue.size()) + " calls are waiting");
    return placed;
}

void ComponentRuntime::Impl::cancel(const std::string& function, std::uint64_t id) {
    auto it = pools.find(function);
    if (it == pools.end()) return;
    Pool& pool = *it->second;
    std::unique_ptr<Job> job;
    {
        std::lock_guard<PoolMutex> lock(pool.mutex);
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
        std::lock_guard<PoolMutex> pool_lock(pool.mutex);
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
