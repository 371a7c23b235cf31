// Worker pools of a component's functions.
//
// Each public function has a pool of at most workers_per_function slots.
// A slot is a thread that owns at most one child process at a time and
// serves one call at a time; while idle it keeps polling its process, so
// stderr is drained and an exit is noticed and reaped at once. A call goes
// to an idle slot, else to a new slot while the pool has room, else into
// the bounded queue, else it is refused with 503. A call that finds an idle
// warm process writes its request into that process's stdin itself, so the
// function starts working while the slot's thread is still waking up.
//
// Warm and one-shot functions are told apart by behaviour alone. After a
// response the process is kept. A kept process that has answered before
// and is then found dead when the next request is exchanged (EPIPE on
// writing, end of file before any byte of a response) has simply finished:
// the request is retried once on a fresh process. A fresh process that
// ends without answering fails the call. A function that crashes while
// working on a request may therefore see that request twice.
#include "runtime/component_runtime.hpp"

#include "runtime/worker_process.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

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

const char* const kIdTimeout = "in_vornak:runtime:timeout";
const char* const kIdNoResponse = "in_vornak:runtime:noResponse";
const char* const kIdBadResponse = "in_vornak:runtime:badResponse";
const char* const kIdNotFound = "in_vornak:runtime:functionNotFound";
const char* const kIdStartFailed = "in_vornak:runtime:startFailed";
const char* const kIdBusy = "in_vornak:runtime:busy";
const char* const kIdStopped = "in_vornak:runtime:stopped";
const char* const kIdUnknown = "in_vornak:runtime:unknownFunction";
const char* const kIdBadArguments = "in_vornak:runtime:badArguments";
const char* const kIdCancelled = "InVornak:cancelled";

struct Job {
    std::uint64_t id = 0;
    std::string request;  // one line, newline included
    std::size_t written = 0;  // bytes of it already in the worker's stdin
    Clock::time_point deadline;  // set once writing has begun
    CallCallback done;
};

struct Slot {
    int wake_fd = -1;
    std::thread thread;
    // Guarded by the pool's mutex.
    bool idle = false;
    std::unique_ptr<Job> pending;
    // While warm (idle, with a process that has answered), a caller may
    // write its request straight into warm_stdin, so the worker starts on
    // it without waiting for this slot's thread to wake up.
    bool warm = false;
    int warm_stdin = -1;
    bool claimed = false;  // a caller is writing into warm_stdin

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

    void call(const std::string& function, std::vector<boost::shared_ptr<dzArray>> args, int result_count,
              std::unique_ptr<Job> job);
    std::chrono::milliseconds call_timeout() const {
        return std::max(std::min(options.call_timeout, std::chrono::milliseconds(std::chrono::hours(24 * 365))),
                        std::chrono::milliseconds(1));
    }
    void shutdown();
    void cancel(const std::string& function, std::uint64_t id);
    void run_slot(Pool& pool, Slot& slot);
    CallResult execute(Pool& pool, Slot& slot, WorkerProcess& process, Job& job);
    void idle_wait(Pool& pool, Slot& slot, WorkerProcess& process);
    std::string resolve(const std::string& function) const;

    enum class Exchange { Answered, Closed, ClosedMidAnswer, TimedOut, Stopped, TooLong };
    Exchange exchange(Slot& slot, WorkerProcess& process, const std::string& request, std::size_t written,
                      Clock::time_point deadline, std::string& line);
    CallResult parse_response(const std::string& function, const std::string& line, WorkerProcess& process);
    std::string with_stderr(std::string message, const WorkerProcess& process) const;
};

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

// Writes what a pipe takes at once, from a thread that may not have
// SIGPIPE blocked.
void write_now(int fd, Job& job) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    ssize_t n;
    do {
        n = ::write(fd, job.request.data(), job.request.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) job.written = static_cast<std::size_t>(n);
    if (n < 0 && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
        json::array list;
        list.reserve(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) {
            try {
                if (!args[i]) throw std::invalid_argument("a null array");
                list.push_back(array_to_json(*args[i]));
            } catch (const std::invalid_argument& e) {
                throw std::invalid_argument("argument " + std::to_string(i) + ": " + e.what());
            }
        }
        job->request = json::serialize(
            json::object{{"function", function}, {"args", std::move(list)}, {"resultCount", result_count}});
        job->request.push_back('\n');
    } catch (const std::exception& e) {
        deliver(job->done, failure(500, kIdBadArguments, describe(function) + ": cannot send the arguments: " + e.what()));
        return;
    }
    Slot* wake = nullptr;
    int direct_fd = -1;
    CallResult refused;
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stopped) {
            refused = failure(503, kIdStopped, "component '" + name + "' was withdrawn");
            refuse = true;
        } else {
            for (auto& s : pool.slots) {
                if (s->idle && (s->warm || !wake)) wake = s.get();
                if (wake && wake->warm) break;
            }
            if (wake) {
                wake->idle = false;
                if (wake->warm) {
                    wake->warm = false;
                    wake->claimed = true;
                    direct_fd = wake->warm_stdin;
                } else {
                    wake->pending = std::move(job);
                }
            }
            if (!wake && pool.slots.size() < std::max<std::size_t>(1, options.workers_per_function)) {
                try {
                    auto slot = std::make_unique<Slot>();
                    slot->pending = std::move(job);
                    Slot& s = *slot;
                    pool.slots.push_back(std::move(slot));
                    try {
                        s.thread = std::thread([self = shared_from_this(), &pool, &s] { self->run_slot(pool, s); });
                    } catch (...) {
                        job = std::move(s.pending);
                        pool.slots.pop_back();
                        throw;
                    }
                } catch (const std::exception& e) {
                    refused = failure(500, kIdStartFailed, describe(function) + ": cannot start a worker: " + e.what());
                    refuse = true;
                }
            } else if (!wake) {
                if (pool.queue.size() < options.queue_limit) {
                    pool.queue.push_back(std::move(job));
                } else {
                    refused = failure(503, kIdBusy,
                                      describe(function) + " is busy: all " + std::to_string(pool.slots.size()) +
                                          " workers are in use and " + std::to_string(pool.queue.size()) +
                                          " calls are waiting");
                    refuse = true;
                }
            }
        }
    }
    if (direct_fd >= 0) {
        // Outside the lock: the claim keeps the slot's thread off the pipe.
        job->deadline = Clock::now() + call_timeout();
        write_now(direct_fd, *job);
        std::lock_guard<std::mutex> lock(pool.mutex);
        wake->claimed = false;
        wake->pending = std::move(job);
    }
    if (wake) wake->wake();
    if (refuse && job) deliver(job->done, std::move(refused));
}

void ComponentRuntime::Impl::run_slot(Pool& pool, Slot& slot) {
    tl_slot_owner = this;
    // EPIPE is handled where writes happen; the signal must not end the host.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    WorkerProcess process(options.stderr_tail_bytes);
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (slot.pending) {
                job = std::move(slot.pending);
            } else if (slot.claimed) {
                // The caller hands the job over in a moment.
            } else if (pool.stopped) {
                slot.warm = false;
                break;
            } else if (!pool.queue.empty()) {
                job = std::move(pool.queue.front());
                pool.queue.pop_front();
                slot.idle = false;
                slot.warm = false;
            } else {
                slot.idle = true;
            }
        }
        if (!job) {
            idle_wait(pool, slot, process);
            continue;
        }
        for (;;) {
            CallResult result = execute(pool, slot, process, *job);
            CallCallback done = std::move(job->done);
            job.reset();
            {
                // Become available before the callback runs: a caller that
                // calls again from it, or right after it, finds this slot
                // (and its warm process) rather than starting another.
                std::lock_guard<std::mutex> lock(pool.mutex);
                if (!pool.stopped && !pool.queue.empty()) {
                    job = std::move(pool.queue.front());
                    pool.queue.pop_front();
                } else {
                    slot.idle = true;
                    slot.warm = !pool.stopped && process.running() && process.stdin_fd() >= 0;
                    slot.warm_stdin = process.stdin_fd();
                }
            }
            deliver(done, std::move(result));
            if (!job) break;
        }
    }
    process.end(options.stop_grace);
    // A SIGPIPE left pending on this thread would otherwise never be taken.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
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
            if (process.stdout_buffer().find_first_not_of(" \t\r\n") != std::string::npos) gone = true;
        }
        if (!gone && !process.exited()) {
            if (out >= 0) process.stdout_buffer().clear();  // whitespace only
            continue;
        }
        {
            // A caller may have handed over a request just now, written into
            // this process: then what was read is its answer, or the process
            // is gone and the call is retried afresh.
            std::lock_guard<std::mutex> lock(pool.mutex);
            if (slot.pending || slot.claimed) return;
            slot.warm = false;
        }
        process.stdout_buffer().clear();
        process.end(std::chrono::milliseconds(0));
    }
}

ComponentRuntime::Impl::Exchange ComponentRuntime::Impl::exchange(Slot& slot, WorkerProcess& process,
                                                                  const std::string& request, std::size_t written,
                                                                  Clock::time_point deadline, std::string& line) {
    std::size_t scanned = 0;
    bool received = false;  // any byte of a response
    for (;;) {
        std::string& buffer = process.stdout_buffer();
        for (std::size_t nl; (nl = buffer.find('\n', scanned)) != std::string::npos;) {
            line.assign(buffer, 0, nl);
            buffer.erase(0, nl + 1);
            scanned = 0;
            if (line.find_first_not_of(" \t\r") != std::string::npos) return Exchange::Answered;
        }
        scanned = buffer.size();
        if (!buffer.empty()) received = true;
        if (buffer.size() > options.max_response_bytes) return Exchange::TooLong;
        if (process.stdout_closed()) return received ? Exchange::ClosedMidAnswer : Exchange::Closed;
        if (stopping.load(std::memory_order_relaxed)) return Exchange::Stopped;

        const auto now = Clock::now();
        if (now >= deadline) return Exchange::TimedOut;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;

        // Try the write first: the pipe nearly always has room.
        const bool writing = written < request.size() && process.stdin_fd() >= 0;
        if (writing && written == 0) {
            process.write_stdin(request, written);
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
                return process.stdout_buffer().empty() && !received ? Exchange::Closed : Exchange::ClosedMidAnswer;
        }
    }
}

CallResult ComponentRuntime::Impl::parse_response(const std::string& function, const std::string& line,
                                                  WorkerProcess& process) {
    auto bad = [&](const std::string& why) {
        std::string shown = line.size() > 200 ? line.substr(0, 200) + "..." : line;
        process.end(std::chrono::milliseconds(0));
        return failure(500, kIdBadResponse,
                       with_stderr(describe(function) + " answered something that is not a response (" + why +
                                       "): " + shown,
                                   process));
    };
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec) return bad("not JSON: " + ec.message());
    json::object* o = v.if_object();
    if (!o) return bad("not a JSON object");
    const json::value* error = o->if_contains("error");
    if (error && !error->is_null()) {
        if (!error->is_object() && !error->is_string()) return bad("\"error\" is neither an object nor a string");
        CallResult r;
        r.http_status = 500;
        r.error = error_from_json(*error);
        return r;
    }
    const json::value* results = o->if_contains("results");
    if (!results) return bad("neither \"results\" nor \"error\"");
    if (!results->is_array()) return bad("\"results\" is not a list");
    CallResult r;
    r.results.reserve(results->get_array().size());
    std::size_t k = 0;
    for (const json::value& item : results->get_array()) {
        try {
            r.results.push_back(array_from_json(item));
        } catch (const std::invalid_argument& e) {
            return bad("result " + std::to_string(k) + ": " + e.what());
        }
        ++k;
    }
    return r;
}

CallResult ComponentRuntime::Impl::execute(Pool& pool, Slot& slot, WorkerProcess& process, Job& job) {
    const std::string& function = pool.function;
    if (stopping.load()) return failure(503, kIdStopped, "component '" + name + "' was withdrawn");

    const Clock::time_point deadline = job.written > 0 ? job.deadline : Clock::now() + call_timeout();
    std::size_t written = job.written;
    bool retried = false;
    for (;;) {
        if (!process.running()) {
            const std::string path = resolve(function);
            if (path.empty()) {
                std::string where = "'" + working_directory + "'";
                for (const std::string& d : search_path) where += ", '" + d + "'";
                return failure(500, kIdNotFound, describe(function) + " has no executable file in " + where);
            }
            try {
                process.start(path, working_directory, environment);
            } catch (const std::exception& e) {
                return failure(500, kIdStartFailed, describe(function) + " could not be started: " + e.what());
            }
        }
        const bool answered_before = process.answered > 0;
        std::string line;
        const Exchange outcome = exchange(slot, process, job.request, written, deadline, line);
        process.shrink_stdout_buffer();
        written = 0;  // a retry starts the request anew on a fresh process
        switch (outcome) {
            case Exchange::Answered: {
                ++process.answered;
                CallResult r = parse_response(function, line, process);
                if (process.running() &&
                    process.stdout_buffer().find_first_not_of(" \t\r\n") != std::string::npos)
                    process.end(std::chrono::milliseconds(0));  // more than one line: out of step
                return r;
            }
            case Exchange::Closed:
                process.end(std::chrono::milliseconds(0));
                if (answered_before && !retried) {
                    retried = true;
                    continue;
                }
                return failure(500, kIdNoResponse,
                               with_stderr(describe(function) + " exited without answering (" +
                                               process.exit_description() + ")",
                                           process));
            case Exchange::ClosedMidAnswer:
                process.end(std::chrono::milliseconds(0));
                return failure(500, kIdNoResponse,
                               with_stderr(describe(function) + " exited in the middle of its answer (" +
                                               process.exit_description() + ")",
                                           process));
            case Exchange::TimedOut:
                process.end(std::chrono::milliseconds(0));
                return failure(504, kIdTimeout,
                               with_stderr(describe(function) + " did not answer within " +
                                               std::to_string(options.call_timeout.count()) + " ms and was killed",
                                           process));
            case Exchange::TooLong:
                process.end(std::chrono::milliseconds(0));
                return failure(500, kIdBadResponse,
                               with_stderr(describe(function) + " answered more than " +
                                               std::to_string(options.max_response_bytes) + " bytes on one line",
                                           process));
            case Exchange::Stopped:
                process.end(options.stop_grace);
                return failure(503, kIdStopped,
                               "component '" + name + "' was withdrawn while " + describe(function) + " was running");
        }
    }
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

ComponentRuntime::ComponentRuntime(std::string name, const ComponentDefinition& definition, RuntimeOptions options)
    : impl_(std::make_shared<Impl>()) {
    Impl& d = *impl_;
    d.name = std::move(name);
    d.options = options;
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
    d.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + d.working_directory};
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
