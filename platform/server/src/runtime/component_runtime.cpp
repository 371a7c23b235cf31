// Worker pools of a component's functions.
//
// Each public function has a pool of at most workers_per_function slots.
// A slot is a thread that owns at most one child process at a time and
// serves one call at a time; while idle it keeps polling its process, so
// stderr is drained and an exit is noticed and reaped at once. Slot threads
// also start the processes, and live until the runtime shuts down, after
// their process has ended: a process dies with the thread that started it.
//
// Dispatch: a call goes to an idle slot, else to a new slot while the pool
// has room, else into the bounded queue, else it is refused with 503. A
// call that finds an idle warm process writes its request into that
// process's stdin itself (under the slot's claim), so the function starts
// working while the slot's thread is still waking up.
//
// Exactly once: a request is written into a fresh process, or into a kept
// one the function has shown to be warm; it is never written twice. Each
// pool learns from behaviour: after a process answers, unless the function
// is known to be warm, the slot waits up to learn_window for it to exit.
// One that exits is one-shot (and the function's next call gets a fresh
// process); one that stays makes the function warm. The first answer of a
// function is delivered only once this is settled, later ones at once. A
// kept process that dies during a call fails that call.
#include "runtime/component_runtime.hpp"

#include "runtime/line_protocol.hpp"
#include "runtime/stderr_lines.hpp"
#include "runtime/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace navo {
namespace in_vornak {
namespace runtime {

using Clock = std::chrono::steady_clock;

namespace {

const char* const kIdTimeout = "InVornak:timeout";
const char* const kIdNoResponse = "InVornak:noResponse";
const char* const kIdBadResponse = "InVornak:badResponse";
const char* const kIdNotFound = "InVornak:functionNotFound";
const char* const kIdStartFailed = "InVornak:startFailed";
const char* const kIdBusy = "InVornak:busy";
const char* const kIdStopped = "InVornak:stopped";
const char* const kIdUnknown = "InVornak:unknownFunction";
const char* const kIdBadArgument = "InVornak:badArgument";
const char* const kIdCancelled = "InVornak:cancelled";

// ---- small helpers -------------------------------------------------------

bool is_identifier(const std::string& s) {
    if (s.empty()) return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd(4096, '\0');
    while (::getcwd(&cwd[0], cwd.size()) == nullptr) {
        if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd + "/" + path;
}

std::string join(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The host's environment, as a child started with ProcessBuilder gets it,
// with PWD naming the directory the function really starts in.
std::vector<std::string> inherited_environment(const std::string& working_directory) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PWD=", 4) != 0) env.emplace_back(*e);
    env.push_back("PWD=" + working_directory);
    return env;
}

CallResult failure(int status, std::string identifier, std::string message) {
    CallResult r;
    r.http_status = status;
    ErrorInfo e;
    e.identifier = std::move(identifier);
    e.message = std::move(message);
    r.error = std::move(e);
    return r;
}

void deliver(CallCallback& done, CallResult result) {
    if (!done) return;
    try {
        done(std::move(result));
    } catch (...) {
        // A callback has nowhere to report to; the runtime must go on.
    }
}

// EPIPE is handled where pipes are written; the signal must not end the
// host. Blocked once per thread that writes, and left blocked.
void block_sigpipe() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    blocked = true;
}

// A SIGPIPE an EPIPE left pending on this thread.
void take_pending_sigpipe() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
}

// ---- pools ---------------------------------------------------------------

struct Job {
    std::uint64_t id = 0;
    std::string request;  // one line, newline included
    std::size_t written = 0;  // bytes of it already in the worker's stdin
    Clock::time_point deadline;  // set once writing has begun
    CallCallback done;
};

enum class Mode { Unknown, Warm, OneShot };

struct Slot {
    int wake_fd = -1;
    std::thread thread;
    // Guarded by the pool's mutex.
    bool idle = false;
    std::unique_ptr<Job> pending;
    // While warm (idle, with a process of a warm function), a caller may
    // claim the slot and write its request straight into warm_stdin.
    bool warm = false;
    int warm_stdin = -1;
    bool claimed = false;

    Slot() {
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Slot() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void wake() const {
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(wake_fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
    void clear_wake() const {
        std::uint64_t value;
        while (::read(wake_fd, &value, sizeof value) < 0 && errno == EINTR) {
        }
    }
};

struct Pool {
    std::string function;
    std::atomic<Mode> mode{Mode::Unknown};
    std::mutex mutex;
    bool stopped = false;
    std::deque<std::unique_ptr<Job>> queue;
    std::vector<std::unique_ptr<Slot>> slots;
};

// Set on a slot's thread to its runtime, so shutdown() from a callback
// neither joins nor waits for the thread it runs on.
thread_local const void* tl_slot_owner = nullptr;

}  // namespace

struct ComponentRuntime::Impl : std::enable_shared_from_this<ComponentRuntime::Impl> {
    std::string name;
    std::vector<std::string> functions;
    std::string working_directory;
    std::vector<std::string> search_path;  // absolute
    RuntimeOptions options;
    std::vector<std::string> environment;
    std::map<std::string, std::unique_ptr<Pool>> pools;  // fixed after construction

    std::atomic<std::uint64_t> next_job{1};
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    std::condition_variable stop_done;
    enum class StopState { Running, Stopping, Stopped } stop_state = StopState::Running;
    std::thread::id stopper;

    std::string describe(const std::string& function) const {
        return "function '" + function + "' of component '" + name + "'";
    }
    std::chrono::milliseconds call_timeout() const {
        return std::max(std::min(options.call_timeout, std::chrono::milliseconds(std::chrono::hours(24 * 365))),
                        std::chrono::milliseconds(1));
    }

    // Dispatch, on the caller's thread.
    void call(const std::string& function, std::vector<boost::shared_ptr<dzArray>> args, int result_count,
              std::unique_ptr<Job> job);
    Slot* place(Pool& pool, std::unique_ptr<Job>& job, CallResult& refused);
    void cancel(const std::string& function, std::uint64_t id);
    void shutdown();

    // The per-slot loop, on the slot's thread.
    void run_slot(Pool& pool, Slot& slot);
    std::unique_ptr<Job> next_job_for(Pool& pool, Slot& slot, WorkerProcess& process, bool& stop);
    void serve(Pool& pool, Slot& slot, WorkerProcess& process, std::unique_ptr<Job> job);
    std::unique_ptr<Job> become_available(Pool& pool, Slot& slot, const WorkerProcess& process);
    void idle_wait(Pool& pool, Slot& slot, WorkerProcess& process);
    void settle(Pool& pool, WorkerProcess& process);

    // One call on one process.
    CallResult execute(Pool& pool, Slot& slot, WorkerProcess& process, Job& job, bool& answered);
    bool start_process(Pool& pool, WorkerProcess& process, CallResult& failed);
    // NotDelivered: the process was gone before one byte of the request
    // reached it, so it cannot have seen the request.
    enum class Exchange { Answered, NotDelivered, Closed, ClosedMidAnswer, TimedOut, Stopped, TooLong };
    Exchange exchange(Slot& slot, WorkerProcess& process, const std::string& request, std::size_t written,
                      Clock::time_point deadline, std::string& line);
    CallResult outcome_of(Exchange outcome, Pool& pool, WorkerProcess& process, const std::string& line);

    std::string resolve(const std::string& function) const;
    std::string with_stderr(std::string message, const WorkerProcess& process) const;
    std::unique_ptr<StderrLines> stderr_log(const std::string& function, pid_t pid) const;
};

// ---- dispatch ------------------------------------------------------------

// Writes what the pipe takes at once into a warm process's stdin.
void write_now(int fd, Job& job) {
    block_sigpipe();
    ssize_t n;
    do {
        n = ::write(fd, job.request.data(), job.request.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) job.written = static_cast<std::size_t>(n);
    if (n < 0 && errno == EPIPE) take_pending_sigpipe();
}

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
    CallResult refused;
    Slot* slot = place(pool, job, refused);
    if (slot && job) {
        // Claimed warm: write outside the lock; the claim keeps the slot's
        // thread off the pipe until the job is handed over.
        job->deadline = Clock::now() + call_timeout();
        write_now(slot->warm_stdin, *job);
        std::lock_guard<std::mutex> lock(pool.mutex);
        slot->claimed = false;
        slot->pending = std::move(job);
    }
    if (slot) slot->wake();
    if (job) deliver(job->done, std::move(refused));
}

// Under the pool's lock: hands the job to an idle slot (a warm one first),
// a new slot, or the queue. Returns the slot to wake; `job` is left set
// when the slot was claimed warm (the caller writes it), or when it was
// refused (with `refused` saying why).
Slot* ComponentRuntime::Impl::place(Pool& pool, std::unique_ptr<Job>& job, CallResult& refused) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.stopped) {
        refused = failure(503, kIdStopped, "component '" + name + "' was withdrawn");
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
        if (chosen->warm) {
            chosen->warm = false;
            chosen->claimed = true;
        } else {
            chosen->pending = std::move(job);
        }
        return chosen;
    }
    if (pool.slots.size() < std::max<std::size_t>(1, options.workers_per_function)) {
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
    if (pool.queue.size() < options.queue_limit) {
        pool.queue.push_back(std::move(job));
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
        for (auto& s : pool.slots) slots.push_back(s.get());
    }
    for (Slot* s : slots) s->wake();
    for (auto& job : refused)
        deliver(job->done, failure(503, kIdStopped, "component '" + name + "' was withdrawn before the call ran"));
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

// ---- the per-slot loop -----------------------------------------------------

void ComponentRuntime::Impl::run_slot(Pool& pool, Slot& slot) {
    tl_slot_owner = this;
    block_sigpipe();
    WorkerProcess process(options.stderr_tail_bytes);
    for (;;) {
        bool stop = false;
        std::unique_ptr<Job> job = next_job_for(pool, slot, process, stop);
        if (stop) break;
        if (job)
            serve(pool, slot, process, std::move(job));
        else
            idle_wait(pool, slot, process);
    }
    process.end(options.stop_grace);
    take_pending_sigpipe();
}

std::unique_ptr<Job> ComponentRuntime::Impl::next_job_for(Pool& pool, Slot& slot, WorkerProcess& process, bool& stop) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (slot.pending) return std::move(slot.pending);
    if (slot.claimed) return nullptr;  // the caller hands the job over in a moment
    if (pool.stopped) {
        slot.warm = false;
        stop = true;
        return nullptr;
    }
    if (!pool.queue.empty()) {
        std::unique_ptr<Job> job = std::move(pool.queue.front());
        pool.queue.pop_front();
        slot.idle = false;
        slot.warm = false;
        return job;
    }
    slot.idle = true;
    slot.warm = process.running() && process.stdin_fd() >= 0 && pool.mode.load() == Mode::Warm;
    slot.warm_stdin = process.stdin_fd();
    return nullptr;
}

// Runs the job, then whatever the queue holds.
void ComponentRuntime::Impl::serve(Pool& pool, Slot& slot, WorkerProcess& process, std::unique_ptr<Job> job) {
    while (job) {
        bool answered = false;
        CallResult result = execute(pool, slot, process, *job, answered);
        CallCallback done = std::move(job->done);
        job.reset();
        // Settled first while the function is new: then a caller that calls
        // again from the callback finds this slot and, if warm, its process.
        if (answered && process.running() && pool.mode.load() == Mode::Unknown) settle(pool, process);
        if (answered && process.running() && pool.mode.load() == Mode::OneShot) {
            deliver(done, std::move(result));
            settle(pool, process);
            job = become_available(pool, slot, process);
        } else {
            job = become_available(pool, slot, process);
            deliver(done, std::move(result));
        }
    }
}

std::unique_ptr<Job> ComponentRuntime::Impl::become_available(Pool& pool, Slot& slot, const WorkerProcess& process) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.stopped && !pool.queue.empty()) {
        std::unique_ptr<Job> job = std::move(pool.queue.front());
        pool.queue.pop_front();
        return job;
    }
    slot.idle = true;
    slot.warm = !pool.stopped && process.running() && process.stdin_fd() >= 0 && pool.mode.load() == Mode::Warm;
    slot.warm_stdin = process.stdin_fd();
    return nullptr;
}

// A process has answered: one that exits within the learn window makes
// its function one-shot, one that stays makes it warm.
void ComponentRuntime::Impl::settle(Pool& pool, WorkerProcess& process) {
    const auto deadline = Clock::now() + options.learn_window;
    for (;;) {
        if (process.exited()) {
            process.end(std::chrono::milliseconds(0));
            if (process.exited_normally()) pool.mode.store(Mode::OneShot);
            return;
        }
        if (stopping.load()) return;
        const auto now = Clock::now();
        if (now >= deadline) {
            pool.mode.store(Mode::Warm);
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

void ComponentRuntime::Impl::idle_wait(Pool& pool, Slot& slot, WorkerProcess& process) {
    for (;;) {
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {slot.wake_fd, POLLIN, 0};
        const int out = process.running() ? process.stdout_fd() : -1;
        const int err = process.running() ? process.stderr_fd() : -1;
        const int pfd = process.running() ? process.pidfd() : -1;
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        if (pfd >= 0) fds[n++] = {pfd, POLLIN, 0};
        int r = ::poll(fds, n, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            slot.clear_wake();
            return;
        }
        if (!process.running()) continue;
        process.drain_stderr();
        bool gone = false;
        if (out >= 0) {
            gone = process.read_stdout() == WorkerProcess::Io::Closed;
            // Whitespace between responses is tolerated; anything else while
            // no request is open means the process is out of step.
            if (!blank(process.stdout_buffer())) gone = true;
        }
        if (!gone && !process.exited()) {
            if (out >= 0) process.stdout_buffer().clear();  // whitespace only
            continue;
        }
        {
            // A caller may have handed over a request just now, written into
            // this process: then what was read is its answer, or the call
            // fails with the process.
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (slot.pending || slot.claimed) return;
            slot.warm = false;
        }
        process.end(std::chrono::milliseconds(0));
        // Exiting on its own after answering is what one-shot functions do.
        if (process.exited_normally() && process.answered > 0) pool.mode.store(Mode::OneShot);
    }
}

// ---- one call on one process ---------------------------------------------

CallResult ComponentRuntime::Impl::execute(Pool& pool, Slot& slot, WorkerProcess& process, Job& job, bool& answered) {
    if (stopping.load()) return failure(503, kIdStopped, "component '" + name + "' was withdrawn");
    const bool handed_over = job.written > 0;
    const Clock::time_point deadline = handed_over ? job.deadline : Clock::now() + call_timeout();
    // A kept process gets a request only while its function is warm.
    if (!handed_over && process.running() && process.answered > 0 && pool.mode.load() != Mode::Warm)
        process.end(std::chrono::milliseconds(0));
    const bool kept = process.running();
    CallResult failed;
    if (!kept && !start_process(pool, process, failed)) return failed;
    std::string line;
    Exchange outcome = exchange(slot, process, job.request, job.written, deadline, line);
    if (outcome == Exchange::NotDelivered && kept) {
        // A kept process that ended before taking the request: it never saw
        // it, so a fresh one may.
        process.end(std::chrono::milliseconds(0));
        if (!start_process(pool, process, failed)) return failed;
        outcome = exchange(slot, process, job.request, 0, deadline, line);
    }
    process.shrink_stdout_buffer();
    answered = outcome == Exchange::Answered;
    return outcome_of(outcome, pool, process, line);
}

bool ComponentRuntime::Impl::start_process(Pool& pool, WorkerProcess& process, CallResult& failed) {
    const std::string& function = pool.function;
    const std::string path = resolve(function);
    if (path.empty()) {
        std::string where = "'" + working_directory + "'";
        for (const std::string& d : search_path) where += ", '" + d + "'";
        failed = failure(500, kIdNotFound, describe(function) + " has no executable file in " + where);
        return false;
    }
    try {
        process.start(path, working_directory, environment);
    } catch (const std::exception& e) {
        failed = failure(500, kIdStartFailed, describe(function) + " could not be started: " + e.what());
        return false;
    }
    process.log_stderr(stderr_log(function, process.pid()));
    return true;
}

CallResult ComponentRuntime::Impl::outcome_of(Exchange outcome, Pool& pool, WorkerProcess& process,
                                              const std::string& line) {
    const std::string what = describe(pool.function);
    if (outcome == Exchange::Answered) {
        ++process.answered;
        Answer answer = parse_answer(line);
        if (answer.problem.empty()) {
            if (!blank(process.stdout_buffer()))
                process.end(std::chrono::milliseconds(0));  // more than one line: out of step
            return std::move(answer.result);
        }
        process.end(std::chrono::milliseconds(0));
        const std::string shown = line.size() > 200 ? line.substr(0, 200) + "..." : line;
        return failure(500, kIdBadResponse,
                       with_stderr(what + " answered something that is not a response (" + answer.problem + "): " + shown,
                                   process));
    }
    process.end(outcome == Exchange::Stopped ? options.stop_grace : std::chrono::milliseconds(0));
    switch (outcome) {
        case Exchange::NotDelivered:
        case Exchange::Closed:
            return failure(500, kIdNoResponse,
                           with_stderr(what + " exited without answering (" + process.exit_description() + ")", process));
        case Exchange::ClosedMidAnswer:
            return failure(500, kIdNoResponse,
                           with_stderr(what + " exited in the middle of its answer (" + process.exit_description() + ")",
                                       process));
        case Exchange::TimedOut:
            return failure(504, kIdTimeout,
                           with_stderr(what + " did not answer within " + std::to_string(options.call_timeout.count()) +
                                           " ms and was killed",
                                       process));
        case Exchange::TooLong:
            return failure(500, kIdBadResponse,
                           with_stderr(what + " answered more than " + std::to_string(options.max_response_bytes) +
                                           " bytes on one line",
                                       process));
        default:
            return failure(503, kIdStopped, "component '" + name + "' was withdrawn while " + what + " was running");
    }
}

// Writes the request (from `written` on) and reads until a whole answer
// line, the process's end, the deadline or the runtime's shutdown.
ComponentRuntime::Impl::Exchange ComponentRuntime::Impl::exchange(Slot& slot, WorkerProcess& process,
                                                                  const std::string& request, std::size_t written,
                                                                  Clock::time_point deadline, std::string& line) {
    std::size_t scanned = 0;
    bool received = false;  // any byte of an answer
    bool refused = false;   // the pipe was closed before a byte of the request went in
    for (;;) {
        std::string& buffer = process.stdout_buffer();
        if (take_line(buffer, scanned, line)) return Exchange::Answered;
        if (!buffer.empty()) received = true;
        if (buffer.size() > options.max_response_bytes) return Exchange::TooLong;
        if (process.stdout_closed()) return received ? Exchange::ClosedMidAnswer : refused ? Exchange::NotDelivered : Exchange::Closed;
        if (stopping.load(std::memory_order_relaxed)) return Exchange::Stopped;

        const auto now = Clock::now();
        if (now >= deadline) return Exchange::TimedOut;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;

        // Try the write first: the pipe nearly always has room.
        const bool writing = written < request.size() && process.stdin_fd() >= 0;
        if (writing && written == 0) {
            process.write_stdin(request, written);
            if (written == 0 && process.stdin_fd() < 0) refused = true;
            if (written == request.size() || process.stdin_fd() < 0) continue;
        }

        pollfd fds[5];
        nfds_t n = 0;
        int in_at = -1, err_at = -1, pid_at = -1;
        fds[n++] = {slot.wake_fd, POLLIN, 0};
        fds[n++] = {process.stdout_fd(), POLLIN, 0};
        if (writing) {
            in_at = static_cast<int>(n);
            fds[n++] = {process.stdin_fd(), POLLOUT, 0};
        }
        if (process.stderr_fd() >= 0) {
            err_at = static_cast<int>(n);
            fds[n++] = {process.stderr_fd(), POLLIN, 0};
        }
        if (process.pidfd() >= 0) {
            pid_at = static_cast<int>(n);
            fds[n++] = {process.pidfd(), POLLIN, 0};
        }
        int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Exchange::Closed;
        }
        if (r == 0) continue;
        if (fds[0].revents) slot.clear_wake();
        if (in_at >= 0 && fds[in_at].revents) process.write_stdin(request, written);
        if (err_at >= 0 && fds[err_at].revents) process.drain_stderr();
        if (fds[1].revents) process.read_stdout();
        if (pid_at >= 0 && fds[pid_at].revents && process.exited()) {
            // It is gone: whatever it wrote is in the pipe now.
            while (process.read_stdout() == WorkerProcess::Io::Progress) {
            }
            process.drain_stderr();
            if (!process.stdout_closed() && process.stdout_buffer().find('\n', scanned) == std::string::npos)
                return !process.stdout_buffer().empty() || received ? Exchange::ClosedMidAnswer
                       : refused                                   ? Exchange::NotDelivered
                                                                   : Exchange::Closed;
        }
    }
}

std::string ComponentRuntime::Impl::resolve(const std::string& function) const {
    // Names are identifiers, so the candidate is always directly inside one
    // of the component's directories.
    if (!is_identifier(function)) return {};
    std::string candidate = join(working_directory, function);
    if (is_executable_file(candidate)) return candidate;
    for (const std::string& dir : search_path) {
        candidate = join(dir, function);
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

std::string ComponentRuntime::Impl::with_stderr(std::string message, const WorkerProcess& process) const {
    const std::string tail = process.stderr_tail();
    if (!tail.empty()) message += "; end of its standard error:\n" + tail;
    return message;
}

std::unique_ptr<StderrLines> ComponentRuntime::Impl::stderr_log(const std::string& function, pid_t pid) const {
    if (!options.log) return nullptr;
    std::map<std::string, std::string> props{{"component", name}, {"function", function}, {"pid", std::to_string(pid)}};
    const LogSink& log = options.log;
    return std::make_unique<StderrLines>(
        options.stderr_limits,
        [log, props](std::string line, bool cut) {
            auto p = props;
            if (cut) p["cut"] = "true";
            log("INFO", std::move(line), std::move(p));
        },
        [log, props](std::size_t skipped) {
            auto p = props;
            p["skipped"] = std::to_string(skipped);
            log("WARN", "standard error lines skipped", std::move(p));
        });
}

// ---- the public face -------------------------------------------------------

ComponentRuntime::ComponentRuntime(std::string name, const ComponentDefinition& definition, RuntimeOptions options)
    : impl_(std::make_shared<Impl>()) {
    Impl& d = *impl_;
    d.name = std::move(name);
    d.options = std::move(options);
    if (d.name.size() > kMaxComponentName)
        throw std::invalid_argument("component name of " + std::to_string(d.name.size()) + " bytes is longer than " +
                                    std::to_string(kMaxComponentName) + " bytes");
    for (const std::string& f : definition.public_functions) {
        if (!is_identifier(f))
            throw std::invalid_argument("component '" + d.name + "': public function name '" + f +
                                        "' is not an identifier");
    }
    if (!definition.working_directory || definition.working_directory->empty())
        throw std::invalid_argument("component '" + d.name + "': a working directory is required");
    d.working_directory = absolute(*definition.working_directory);
    if (!is_directory(d.working_directory))
        throw std::invalid_argument("component '" + d.name + "': working directory '" + *definition.working_directory +
                                    "' does not exist or is not a directory");
    if (definition.vornak_path) {
        for (const std::string& entry : *definition.vornak_path) {
            if (entry.empty()) continue;
            d.search_path.push_back(entry[0] == '/' ? entry : join(d.working_directory, entry));
        }
    }
    for (const std::string& f : definition.public_functions) {
        auto& pool = d.pools[f];
        if (pool) continue;  // listed twice: deployed once
        pool = std::make_unique<Pool>();
        pool->function = f;
        d.functions.push_back(f);
    }
    d.environment = inherited_environment(d.working_directory);
}

ComponentRuntime::~ComponentRuntime() { shutdown(); }

const std::string& ComponentRuntime::name() const { return impl_->name; }

const std::vector<std::string>& ComponentRuntime::public_functions() const { return impl_->functions; }

bool ComponentRuntime::has_function(const std::string& function) const { return impl_->pools.count(function) != 0; }

ComponentRuntime::CallHandle ComponentRuntime::call(const std::string& function,
                                                    std::vector<boost::shared_ptr<dzArray>> args, int result_count,
                                                    CallCallback done) {
    auto job = std::make_unique<Job>();
    job->id = impl_->next_job.fetch_add(1, std::memory_order_relaxed);
    job->done = std::move(done);
    CallHandle handle;
    handle.impl_ = impl_;
    handle.function_ = function;
    handle.id_ = job->id;
    impl_->call(function, std::move(args), result_count, std::move(job));
    return handle;
}

void ComponentRuntime::CallHandle::cancel() const {
    if (auto impl = impl_.lock()) impl->cancel(function_, id_);
}

void ComponentRuntime::shutdown() { impl_->shutdown(); }

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
