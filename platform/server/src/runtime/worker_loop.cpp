// A slot's thread: takes jobs, serves them, learns whether its function is
// warm or one-shot, and watches its idle process.
#include "runtime/runtime_impl.hpp"

#include "runtime/line_protocol.hpp"

#include <boost/asio/post.hpp>

#include <poll.h>

#include <limits>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace {

// poll()'s timeout to wait until `until`: a millisecond late rather than
// early, none once it has passed.
int poll_timeout(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, std::min<long long>(left + 1, std::numeric_limits<int>::max())));
}

}  // namespace

void ComponentRuntime::Impl::run_slot(Pool& pool, Slot& slot) {
    tl_slot_owner = this;
    block_sigpipe();
    WorkerProcess process(options.stderr_tail_bytes);
    process.count_in(pool.figures.get());
    std::unique_ptr<Slot> retired;
    for (;;) {
        end_if_doomed(pool, slot, process);
        end_if_spent(pool, slot, process);
        bool stop = false, homed = false;
        std::unique_ptr<Job> job = next_job_for(pool, slot, process, stop, homed);
        if (stop) break;
        if (job)
            serve(pool, slot, process, std::move(job));
        else if (!(homed ? watch_homed(pool, slot, process) : idle_wait(pool, slot, process)) &&
                 retire(pool, slot, process, retired))
            break;
    }
    process.end(options.stop_grace);
    take_pending_sigpipe();
    // `retired` owns this slot, and this thread, detached: both end here.
}

// Idle for the function's idle time: the process ends, and the slot with
// its thread unless a shutdown has already counted on joining it. The slot
// counts against the function's processes until its process has ended.
bool ComponentRuntime::Impl::retire(Pool& pool, Slot& slot, WorkerProcess& process, std::unique_ptr<Slot>& retired) {
    {
        std::lock_guard<PoolMutex> lock(pool.mutex);
        if (!slot.idle || slot.pending || slot.claimed || slot.channel || pool.stopped) return false;
        if (Clock::now() < slot.idle_since + pool.limits.idle_timeout) return false;
        slot.idle = false;
        slot.warm = false;
    }
    process.end(options.stop_grace, true);
    std::lock_guard<PoolMutex> lock(pool.mutex);
    if (pool.stopped) return true;  // shutdown joins this thread
    for (auto it = pool.slots.begin(); it != pool.slots.end(); ++it) {
        if (it->get() != &slot) continue;
        retired = std::move(*it);
        pool.slots.erase(it);
        retired->thread.detach();
        break;
    }
    return true;
}

std::unique_ptr<Job> ComponentRuntime::Impl::next_job_for(Pool& pool, Slot& slot, WorkerProcess& process, bool& stop,
                                                       bool& homed) {
    std::shared_ptr<WarmChannel> channel;
    std::unique_ptr<Job> to_home;
    {
        std::lock_guard<PoolMutex> lock(pool.mutex);
        if (slot.spent) return nullptr;  // ended first
        if (slot.pending) return std::move(slot.pending);
        if (slot.claimed) return nullptr;  // the caller hands the job over in a moment
        if (!pool.stopped) {
            if (slot.channel) {
                homed = true;  // its home takes the calls, the queued ones too
                return nullptr;
            }
            if (!pool.queue.empty()) {
                std::unique_ptr<Job> job = std::move(pool.queue.front());
                pool.queue.pop_front();
                pool.queue_changed();
                slot.idle = false;
                slot.warm = false;
                if (!claim_for_home(pool, slot, process, *job)) return job;
                to_home = std::move(job);
            } else {
                mark_idle(pool, slot, process);
                return nullptr;
            }
        } else {
            slot.warm = false;
            stop = true;
            channel = slot.channel;
            if (channel && channel->busy) {
                // Ended here; the channel answers 503 when it sees it.
                channel->verdict.store(static_cast<int>(Exchange::Stopped));
                process.kill_group();
            } else if (channel) {
                channel->slot = nullptr;
                slot.channel.reset();
            }
        }
    }
    if (to_home) send_home(pool, slot, std::move(to_home));
    if (channel) channel->close();
    return nullptr;
}

// The homed process went out of step while idle, or its output ended.
void ComponentRuntime::Impl::end_if_doomed(Pool& pool, Slot& slot, WorkerProcess& process) {
    {
        std::lock_guard<PoolMutex> lock(pool.mutex);
        if (!slot.doomed) return;
        slot.doomed = false;
    }
    end_gone_idle(pool, process);
}

// Its homed spare has answered: once the process has exited (or, lingering,
// been told apart as warm), the slot starts the next call's.
void ComponentRuntime::Impl::end_if_spent(Pool& pool, Slot& slot, WorkerProcess& process) {
    {
        std::lock_guard<PoolMutex> lock(pool.mutex);
        if (!slot.spent) return;
        slot.spent = false;
        slot.clear_nudge();
    }
    process.requested = true;
    ++process.answered;
    settle(pool, process);
    start_spare(pool, process);
}

// Ends an idle process that has gone, or gone wrong. Exiting on its own
// after answering is what one-shot functions do.
void ComponentRuntime::Impl::end_gone_idle(Pool& pool, WorkerProcess& process) {
    process.end(std::chrono::milliseconds(0));
    if (process.exited_normally() && process.answered > 0) pool.learn(Mode::OneShot);
}

// Under the pool's lock: ready for a call, and for a home on a caller's
// executor if the process is kept for a warm function or is a one-shot
// function's spare.
void ComponentRuntime::Impl::mark_idle(Pool& pool, Slot& slot, const WorkerProcess& process) {
    slot.become_idle();
    const Mode mode = pool.mode.load();
    const bool takeable = takeable_pipes(pool, slot, process);
    slot.spare = takeable && mode == Mode::OneShot && process.unused();
    slot.warm = takeable && (mode == Mode::Warm || slot.spare);
}

// Under the pool's lock: gives the process's pipe ends to whoever may take
// it from here, and says whether they are there to take.
bool ComponentRuntime::Impl::takeable_pipes(const Pool& pool, Slot& slot, const WorkerProcess& process) {
    slot.warm_stdin = process.stdin_fd();
    slot.warm_stdout = process.stdout_fd();
    slot.sees_exit = process.pidfd() >= 0;
    return !pool.stopped && process.running() && process.stdin_fd() >= 0 && process.stdout_fd() >= 0;
}

// Runs the job, then whatever the queue holds. An answer goes out as soon
// as it is read; while the runtime then learns whether the process stays,
// the slot is not idle, so the next call waits for it or goes to another.
void ComponentRuntime::Impl::serve(Pool& pool, Slot& slot, WorkerProcess& process, std::unique_ptr<Job> job) {
    while (job) {
        bool answered = false;
        CallResult result = execute(pool, slot, process, *job, answered);
        CallCallback done = std::move(job->done);
        job.reset();
        if (answered && process.running() && pool.mode.load() != Mode::Warm) {
            if (pool.mode.load() == Mode::Unknown) {
                std::lock_guard<PoolMutex> lock(pool.mutex);
                slot.learning = true;
            }
            deliver(done, std::move(result));
            settle(pool, process);
            start_spare(pool, process);
            job = become_available(pool, slot, process);
        } else if (!process.running() && pool.mode.load() == Mode::OneShot) {
            // A one-shot call that failed: the next call's process all the same.
            deliver(done, std::move(result));
            start_spare(pool, process);
            job = become_available(pool, slot, process);
        } else {
            job = become_available(pool, slot, process);
            deliver(done, std::move(result));
        }
    }
}

// Once a one-shot call's process is gone, the slot starts the process of
// its next call, while the caller reads the answer and sends that call: the
// slot's one process, so the function never has more than its maximum. An
// unused spare ends like any idle process, at the idle time or the stop.
void ComponentRuntime::Impl::start_spare(Pool& pool, WorkerProcess& process) {
    if (process.running() || pool.mode.load() != Mode::OneShot || stopping.load()) return;
    CallResult failed;  // told by the call that finds no process, which tries again
    start_process(pool, process, failed);
}

std::unique_ptr<Job> ComponentRuntime::Impl::become_available(Pool& pool, Slot& slot, const WorkerProcess& process) {
    std::unique_ptr<Job> to_home;
    {
        std::lock_guard<PoolMutex> lock(pool.mutex);
        const bool learnt = slot.learning;
        slot.learning = false;
        if (pool.stopped || pool.queue.empty()) {
            mark_idle(pool, slot, process);
            return nullptr;
        }
        std::unique_ptr<Job> job = std::move(pool.queue.front());
        pool.queue.pop_front();
        pool.queue_changed();
        if (claim_for_home(pool, slot, process, *job)) {
            to_home = std::move(job);
        } else if (learnt && job->io && pool.mode.load() == Mode::Warm) {
            // It waited while the process was learnt warm: placed again on
            // its executor, it finds the process idle and exchanges there.
            mark_idle(pool, slot, process);
            const boost::asio::any_io_executor io = job->io;
            boost::asio::post(io, [self = shared_from_this(), &pool, job = std::move(job)]() mutable {
                self->dispatch(pool, std::move(job));
            });
            return nullptr;
        } else {
            return job;
        }
    }
    send_home(pool, slot, std::move(to_home));
    return nullptr;
}

// Under the pool's lock: whether `job`, just taken from the queue, is sent
// to the slot's one-shot spare from its caller's executor, where the
// answer is read; the slot is then claimed until the spare is homed there.
bool ComponentRuntime::Impl::claim_for_home(Pool& pool, Slot& slot, const WorkerProcess& process, const Job& job) {
    if (!job.io || pool.mode.load() != Mode::OneShot || !process.unused() || !takeable_pipes(pool, slot, process))
        return false;
    slot.idle = false;
    slot.warm = false;
    slot.claimed = true;
    return true;
}

// Posts the claimed slot's homing to the job's executor. Should the handler
// be dropped unrun (its executor gone), the job goes back to the slot's
// thread, which serves it, and the claim ends.
void ComponentRuntime::Impl::send_home(Pool& pool, Slot& slot, std::unique_ptr<Job> job) {
    struct Homing {
        std::shared_ptr<Impl> impl;
        Pool* pool;
        Slot* slot;
        std::unique_ptr<Job> job;
        Homing(std::shared_ptr<Impl> i, Pool* p, Slot* s, std::unique_ptr<Job> j)
            : impl(std::move(i)), pool(p), slot(s), job(std::move(j)) {}
        Homing(Homing&&) = default;
        Homing& operator=(Homing&&) = delete;
        ~Homing() {
            if (!job) return;
            std::lock_guard<PoolMutex> lock(pool->mutex);
            slot->claimed = false;
            slot->pending = std::move(job);
            slot->wake();
        }
        void operator()() { impl->home(*pool, *slot, std::move(job), true); }
    };
    const boost::asio::any_io_executor io = job->io;
    boost::asio::post(io, Homing(shared_from_this(), &pool, &slot, std::move(job)));
}

// A process has answered: one that exits within the learn window makes
// its function one-shot, one that stays makes it warm.
void ComponentRuntime::Impl::settle(Pool& pool, WorkerProcess& process) {
    const auto deadline = Clock::now() + options.learn_window;
    for (;;) {
        if (process.exited()) {
            process.end(std::chrono::milliseconds(0));
            if (process.exited_normally()) pool.learn(Mode::OneShot);
            return;
        }
        if (stopping.load()) return;
        const auto now = Clock::now();
        if (now >= deadline) {
            // Declared one-shot: a process that lingers is not kept.
            if (pool.limits.mode == FunctionMode::one_shot) process.end(options.stop_grace);
            pool.learn(Mode::Warm);
            return;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (process.pidfd() >= 0) fds[n++] = {process.pidfd(), POLLIN, 0};
        if (process.stderr_fd() >= 0) fds[n++] = {process.stderr_fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        ::poll(fds, n, static_cast<int>(process.pidfd() >= 0 ? left : std::min<long long>(left, 2)));
        process.drain_stderr();
    }
}

bool ComponentRuntime::Impl::idle_wait(Pool& pool, Slot& slot, WorkerProcess& process) {
    for (;;) {
        long long timeout = -1;
        bool claimed = false;
        {
            std::lock_guard<PoolMutex> lock(pool.mutex);
            if (slot.channel || slot.doomed || slot.spent) return true;
            claimed = slot.claimed;
            if (slot.idle && !slot.pending && !slot.claimed) {
                timeout = poll_timeout(slot.idle_since + pool.limits.idle_timeout);
            }
        }
        // A caller may home the spare without waking this thread: it looks
        // again within a call timeout, which a call begun meanwhile has not
        // yet used up.
        bool looking = false;
        if (process.unused()) {
            const long long look = poll_timeout(Clock::now() + pool.limits.call_timeout);
            looking = timeout < 0 || look < timeout;
            if (looking) timeout = look;
        }
        pollfd fds[5];
        nfds_t n = 0;
        fds[n++] = {slot.wake_fd, POLLIN, 0};
        fds[n++] = {slot.nudge_fd, POLLIN, 0};
        // A spare's output is its next call's: a banner it writes stays in
        // the pipe for that call to read past.
        const int out = process.running() && process.answered > 0 ? process.stdout_fd() : -1;
        const int err = process.running() ? process.stderr_fd() : -1;
        // The exit of a process a caller has claimed is the caller's to find
        // (its request cannot go in), and waking for it meanwhile would spin.
        const int pfd = process.running() && !(claimed && process.exited()) ? process.pidfd() : -1;
        const nfds_t out_at = n;
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        const nfds_t pid_at = n;
        if (pfd >= 0) fds[n++] = {pfd, POLLIN, 0};
        int r = ::poll(fds, n, static_cast<int>(timeout));
        if (r < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (r == 0 && looking) return true;
        if (r == 0 && timeout >= 0) return false;  // idle for its idle time
        if (fds[0].revents) {
            slot.clear_wake();
            return true;
        }
        if (fds[1].revents) {
            slot.clear_nudge();
            return true;
        }
        if (!process.running()) continue;
        process.drain_stderr();
        // Stderr alone leaves the process in circulation; its end is told
        // by the pidfd, where there is one.
        if (pfd >= 0 && !fds[pid_at].revents && !(out >= 0 && fds[out_at].revents)) continue;
        {
            // Out of circulation before reading stdout: no exchange may start
            // on it meanwhile. A caller may have handed over a request just
            // now: then what is there is its answer.
            std::lock_guard<PoolMutex> lock(pool.mutex);
            if (slot.pending || slot.claimed || slot.channel || slot.spent) return true;
            slot.warm = false;
        }
        bool gone = false;
        if (out >= 0) {
            gone = process.read_stdout() == WorkerProcess::Io::Closed;
            // Whitespace between responses is tolerated; anything else while
            // no request is open means the process is out of step.
            if (!blank(process.stdout_buffer())) gone = true;
        }
        if (!gone && !process.exited()) {
            if (out >= 0) process.stdout_buffer().clear();  // whitespace only
            std::lock_guard<PoolMutex> lock(pool.mutex);
            if (slot.idle && !slot.pending) mark_idle(pool, slot, process);
            continue;
        }
        {
            std::lock_guard<PoolMutex> lock(pool.mutex);
            if (slot.pending) return true;
        }
        end_gone_idle(pool, process);
    }
}

// While its process is homed: drains stderr, kills the process of a call
// whose time is up or that died (so that the channel sees its output end
// and hands the call back), and lets go of the process when it dies idle or
// has been idle for its idle time. Calls come and go without waking it: it
// sleeps at most a call timeout, and a call begun meanwhile ends no sooner.
bool ComponentRuntime::Impl::watch_homed(Pool& pool, Slot& slot, WorkerProcess& process) {
    bool killed = false;
    for (;;) {
        std::shared_ptr<WarmChannel> channel;
        std::shared_ptr<WarmChannel> to_close;
        bool idle_out = false;
        long long timeout;
        {
            std::lock_guard<PoolMutex> lock(pool.mutex);
            channel = slot.channel;
            if (!channel || pool.stopped || slot.pending || slot.doomed) return true;
            const auto now = Clock::now();
            Clock::time_point until = now + pool.limits.call_timeout;
            if (channel->busy) {
                if (!killed && now >= channel->deadline) {
                    channel->verdict.store(static_cast<int>(Exchange::TimedOut));
                    process.kill_group();
                    killed = true;
                    to_close = channel;
                } else if (!killed) {
                    until = std::min(until, channel->deadline);
                }
            } else if (slot.idle) {
                const auto expiry = slot.idle_since + pool.limits.idle_timeout;
                if (now >= expiry) {
                    // Back to the slot's thread, which ends it.
                    to_close = std::move(slot.channel);
                    to_close->slot = nullptr;
                    mark_idle(pool, slot, process);
                    idle_out = true;
                } else {
                    until = std::min(until, expiry);
                }
            }
            timeout = poll_timeout(until);
        }
        if (to_close) to_close->close();
        if (idle_out) return false;
        if (to_close) continue;

        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {slot.wake_fd, POLLIN, 0};
        fds[n++] = {slot.nudge_fd, POLLIN, 0};
        const int err = process.stderr_fd();
        const int pfd = killed ? -1 : process.pidfd();
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        const nfds_t pid_at = n;
        if (pfd >= 0) fds[n++] = {pfd, POLLIN, 0};
        const int r = ::poll(fds, n, static_cast<int>(timeout));
        if (r < 0 && errno != EINTR) return true;
        if (r > 0 && fds[0].revents) {
            slot.clear_wake();
            continue;
        }
        if (r > 0 && fds[1].revents) {
            slot.clear_nudge();
            continue;  // its channel is gone: the spare answered
        }
        process.drain_stderr();
        // Without a pidfd the channel sees the end of the output instead.
        if (killed || pfd < 0 || r <= 0 || !fds[pid_at].revents) continue;
        bool died_idle = false;
        {
            std::lock_guard<PoolMutex> lock(pool.mutex);
            if (slot.channel != channel) continue;
            if (channel->busy) {
                // What its group left may hold the pipe open.
                process.kill_group();
                killed = true;
                slot.exit_seen = true;
            } else {
                channel->slot = nullptr;
                slot.channel.reset();
                slot.warm = false;
                died_idle = true;
            }
        }
        channel->close();
        if (!died_idle) continue;
        end_gone_idle(pool, process);
        return true;
    }
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
