// Internals of ComponentRuntime, shared by its pieces: dispatch.cpp (the
// callers' side), worker_loop.cpp (a slot's thread), exchange.cpp (one call
// on one process by the slot's thread), warm_channel.cpp (calls on a warm
// process or a one-shot spare whose pipes are registered with one executor,
// its home),
// line_protocol.cpp (the lines themselves) and component_runtime.cpp
// (set-up and the public face).
#pragma once

#include "runtime/component_runtime.hpp"
#include "runtime/stderr_lines.hpp"
#include "runtime/worker_process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace navo {
namespace in_vornak {
namespace runtime {

using Clock = std::chrono::steady_clock;

constexpr const char* kIdTimeout = "InVornak:timeout";
constexpr const char* kIdNoResponse = "InVornak:noResponse";
constexpr const char* kIdBadResponse = "InVornak:badResponse";
constexpr const char* kIdNotFound = "InVornak:functionNotFound";
constexpr const char* kIdNotExecutable = "InVornak:notExecutable";
constexpr const char* kIdStartFailed = "InVornak:startFailed";
constexpr const char* kIdBusy = "InVornak:busy";
constexpr const char* kIdStopped = "InVornak:stopped";
constexpr const char* kIdUnknown = "InVornak:unknownFunction";
constexpr const char* kIdBadArgument = "InVornak:badArgument";
constexpr const char* kIdCancelled = "InVornak:cancelled";

inline CallResult failure(int status, std::string identifier, std::string message) {
    CallResult r;
    r.http_status = status;
    ErrorInfo e;
    e.identifier = std::move(identifier);
    e.message = std::move(message);
    r.error = std::move(e);
    return r;
}

inline void deliver(CallCallback& done, CallResult result) {
    if (!done) return;
    try {
        done(std::move(result));
    } catch (...) {
        // A callback has nowhere to report to; the runtime must go on.
    }
}

// EPIPE is handled where pipes are written; the signal must not end the
// host. Blocked once per thread that writes, and left blocked.
inline void block_sigpipe() {
    thread_local bool blocked = false;
    if (blocked) return;
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    blocked = true;
}

// A SIGPIPE an EPIPE left pending on this thread.
inline void take_pending_sigpipe() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
}

// NotDelivered: the process was gone before one byte of the request
// reached it, so it cannot have seen the request.
enum class Exchange { Answered, NotDelivered, Closed, ClosedMidAnswer, TimedOut, Stopped, TooLong };

// What an exchange on a warm process's home leaves for the slot's thread to
// settle with its process.
struct Handback {
    Exchange outcome;
    std::string line;  // the answer line, when there was one
    std::string rest;  // output read after it
};

struct Job {
    std::uint64_t id = 0;
    std::string request;  // one line, newline included
    std::size_t written = 0;  // bytes of it already in the worker's stdin
    Clock::time_point deadline;  // set once writing has begun
    CallCallback done;
    boost::asio::any_io_executor io;  // where a warm process may be homed for it; may be empty
    std::unique_ptr<Handback> handback;
};

// Writes what the pipe takes at once into a warm process's stdin, from the
// caller's thread; the slot's thread writes whatever is left.
inline void write_now(int fd, Job& job) {
    block_sigpipe();
    ssize_t n;
    do {
        n = ::write(fd, job.request.data(), job.request.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) job.written = static_cast<std::size_t>(n);
    if (n < 0 && errno == EPIPE) take_pending_sigpipe();
}

class WarmChannel;  // warm_channel.cpp

enum class Mode { Unknown, Warm, OneShot };

struct Slot {
    int wake_fd = -1;
    // Wakes the thread once its spare answered and had a moment to exit but
    // did not: the exit itself wakes it through the pidfd.
    int nudge_fd = -1;
    std::thread thread;
    // Guarded by the pool's mutex.
    bool idle = false;
    std::unique_ptr<Job> pending;
    // While warm (idle, with a process of a warm function), a caller may
    // claim the slot and write its request straight into warm_stdin.
    bool warm = false;
    // Of a warm slot: its process is a one-shot function's spare, fresh and
    // sent no request yet, which a caller homes for its one call.
    bool spare = false;
    int warm_stdin = -1;
    int warm_stdout = -1;
    bool claimed = false;
    // While set, its warm process is homed: the channel reads its answers on
    // one executor and writes it the next queued request from there, and the
    // slot's thread only drains stderr and watches the exit, the deadline and
    // the idle time. Homed slots take calls through the channel, never
    // through `warm`.
    std::shared_ptr<WarmChannel> channel;
    // The channel saw the idle process go out of step or close its output:
    // the slot's thread ends it before anything else.
    bool doomed = false;
    // Its homed spare answered its one call cleanly: the slot's thread sees
    // it exit (the pidfd wakes it), ends it and starts the next.
    bool spent = false;
    bool sees_exit = false;  // its process has a pidfd, which the thread watches
    // The thread saw the homed process exit while a call was on it, and
    // watches its pidfd no more: whatever settles the call tells it.
    bool exit_seen = false;
    Clock::time_point idle_since;  // the idle time counts from here
    // Its process answered a function that is not known yet, and the runtime
    // waits to see whether it stays: calls wait for it meanwhile, rather
    // than start processes a warm function would not need.
    bool learning = false;

    void become_idle() {
        if (!idle) idle_since = Clock::now();
        idle = true;
    }

    Slot() {
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        nudge_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (nudge_fd < 0) {
            const int error = errno;
            ::close(wake_fd);
            throw std::system_error(error, std::generic_category(), "timerfd_create");
        }
    }
    ~Slot() {
        ::close(wake_fd);
        ::close(nudge_fd);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    void nudge_after(std::chrono::milliseconds delay) const {
        itimerspec at{};
        at.it_value.tv_sec = static_cast<time_t>(delay.count() / 1000);
        at.it_value.tv_nsec = static_cast<long>(delay.count() % 1000) * 1000000L;
        ::timerfd_settime(nudge_fd, 0, &at, nullptr);
    }
    // Disarms it, and takes back a nudge already due.
    void clear_nudge() const {
        const itimerspec off{};
        ::timerfd_settime(nudge_fd, 0, &off, nullptr);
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

// The pool's lock. The I/O threads take it for well under a microsecond at
// every call; spinning a moment before sleeping keeps them from trading a
// context switch for that wait.
class PoolMutex {
public:
    PoolMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~PoolMutex() { pthread_mutex_destroy(&mutex_); }
    PoolMutex(const PoolMutex&) = delete;
    PoolMutex& operator=(const PoolMutex&) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

struct Pool {
    std::string function;
    FunctionLimits limits;  // fixed after construction
    std::atomic<Mode> mode{Mode::Unknown};
    // What behaviour shows; a mode the settings declare stays as it is.
    void learn(Mode learnt) {
        if (limits.mode == FunctionMode::learned) mode.store(learnt);
    }
    PoolMutex mutex;
    bool stopped = false;
    std::deque<std::unique_ptr<Job>> queue;
    std::vector<std::unique_ptr<Slot>> slots;
    std::shared_ptr<metrics::FunctionFigures> figures;  // never null

    // With the mutex held, after the queue changed.
    void queue_changed() { figures->set_waiting(queue.size()); }
};

// Set on a slot's thread to its runtime, so shutdown() from a callback
// neither joins nor waits for the thread it runs on.
extern thread_local const void* tl_slot_owner;

struct ComponentRuntime::Impl : std::enable_shared_from_this<ComponentRuntime::Impl> {
    std::string name;
    std::vector<std::string> functions;
    std::string working_directory;
    std::vector<std::string> search_path;  // absolute
    RuntimeOptions options;
    std::map<std::string, std::unique_ptr<Pool>> pools;  // fixed after construction

    std::atomic<std::uint64_t> next_job{1};
    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    std::condition_variable stop_done;
    enum class StopState { Running, Stopping, Stopped } stop_state = StopState::Running;
    std::thread::id stopper;

    // Set by stop_accepting(): what then ends calls is the server's stop,
    // not a withdrawal of the component.
    std::atomic<bool> server_stopping{false};
    // Why a call got 503 InVornak:stopped; `running` names the function of a
    // call that had started, empty for one that had not.
    std::string stopped_text(const std::string& running = {}) const {
        if (server_stopping.load())
            return running.empty() ? "the server is stopping; the call had not started"
                                   : "the server is stopping; " + describe(running) + " was ended while running";
        return running.empty() ? "component '" + name + "' was withdrawn before the call ran"
                               : "component '" + name + "' was withdrawn while " + describe(running) + " was running";
    }
    std::string describe(const std::string& function) const {
        return "function '" + function + "' of component '" + name + "'";
    }
    // What every log event of one of a function's processes carries.
    std::map<std::string, std::string> process_properties(const std::string& function, pid_t pid) const {
        return {{"component", name}, {"function", function}, {"pid", std::to_string(pid)}};
    }

    // Dispatch, on the caller's thread.
    void call(const std::string& function, std::vector<boost::shared_ptr<dzArray>> args, int result_count,
              std::unique_ptr<Job> job);
    void dispatch(Pool& pool, std::unique_ptr<Job> job);  // a job with its request line
    struct Placed {
        enum How { Refused, Taken, Claimed, ToHome, Homed } how = Refused;
        Slot* slot = nullptr;                  // Claimed, ToHome
        bool once = false;                     // ToHome: the slot's process is a one-shot spare
        std::shared_ptr<WarmChannel> channel;  // Homed
    };
    Placed place(Pool& pool, std::unique_ptr<Job>& job, CallResult& refused);
    // On the job's executor, under the slot's claim: registers the slot's
    // warm process (or, `once`, its one-shot spare) there and sends it the job.
    void home(Pool& pool, Slot& slot, std::unique_ptr<Job> job, bool once = false);
    void cancel(const std::string& function, std::uint64_t id);
    void shutdown();

    // The per-slot loop, on the slot's thread.
    void run_slot(Pool& pool, Slot& slot);
    std::unique_ptr<Job> next_job_for(Pool& pool, Slot& slot, WorkerProcess& process, bool& stop, bool& homed);
    void end_if_doomed(Pool& pool, Slot& slot, WorkerProcess& process);
    void end_if_spent(Pool& pool, Slot& slot, WorkerProcess& process);
    void end_gone_idle(Pool& pool, WorkerProcess& process);
    void serve(Pool& pool, Slot& slot, WorkerProcess& process, std::unique_ptr<Job> job);
    std::unique_ptr<Job> become_available(Pool& pool, Slot& slot, const WorkerProcess& process);
    void mark_idle(Pool& pool, Slot& slot, const WorkerProcess& process);
    bool takeable_pipes(const Pool& pool, Slot& slot, const WorkerProcess& process);
    bool claim_for_home(Pool& pool, Slot& slot, const WorkerProcess& process, const Job& job);
    void send_home(Pool& pool, Slot& slot, std::unique_ptr<Job> job);
    // False once the slot has been idle for its function's idle time.
    bool idle_wait(Pool& pool, Slot& slot, WorkerProcess& process);
    bool retire(Pool& pool, Slot& slot, WorkerProcess& process, std::unique_ptr<Slot>& retired);
    // False once the homed slot has been idle for its idle time.
    bool watch_homed(Pool& pool, Slot& slot, WorkerProcess& process);
    void settle(Pool& pool, WorkerProcess& process);
    void start_spare(Pool& pool, WorkerProcess& process);

    // One call on one process.
    CallResult execute(Pool& pool, Slot& slot, WorkerProcess& process, Job& job, bool& answered);
    bool start_process(Pool& pool, WorkerProcess& process, CallResult& failed);
    // `written` is kept up to date, so that it can be called again after a
    // line that was no answer.
    Exchange exchange(Slot& slot, WorkerProcess& process, const std::string& request, std::size_t& written,
                      Clock::time_point deadline, std::string& line);
    Exchange exchange_past_banner(Pool& pool, Slot& slot, WorkerProcess& process, const std::string& request,
                                  std::size_t& written, Clock::time_point deadline, std::string& line,
                                  unsigned banners = 0);
    // A line a fresh process wrote before its first answer that is no JSON
    // object: logged, and not taken for the answer.
    bool is_banner(const WorkerProcess& process, const std::string& line) const;
    void log_banner(const Pool& pool, const WorkerProcess& process, const std::string& line) const;
    CallResult outcome_of(Exchange outcome, Pool& pool, WorkerProcess& process, const std::string& line);

    struct Located {
        std::string path;  // the file meant, unless Missing
        enum Kind { Missing, Found, NotExecutable, NotRegular } kind = Missing;
    };
    Located locate(const std::string& function) const;
    // What to tell of a function whose file was not Found; empty when it was.
    std::string location_problem(const std::string& function, const Located& found) const;
    std::string interpreter_problem_of(const Pool& pool, const std::string& path) const;
    std::string with_stderr(std::string message, const WorkerProcess& process) const;
    std::unique_ptr<StderrLines> stderr_log(const std::string& function, pid_t pid) const;
};

// A warm process's pipes, duplicated and registered once with one
// executor, its home, for as long as the process stays warm (a one-shot
// spare's, for its one call). Calls run
// there: the request is written at once and the answer taken by a read that
// is always pending (so output while no call runs is seen too); when an
// answer arrives, the home writes the next queued request itself. Whatever
// is not a clean answer goes back to the slot's thread, which owns the
// process and ends it.
class WarmChannel : public std::enable_shared_from_this<WarmChannel> {
public:
    // A `once` channel carries one call to a one-shot spare and lets go of
    // it at the answer; the process's exit is its slot's thread's to see.
    WarmChannel(std::shared_ptr<ComponentRuntime::Impl> impl, Pool& pool, Slot& slot,
                const boost::asio::any_io_executor& home, bool once = false);
    ~WarmChannel();
    WarmChannel(const WarmChannel&) = delete;
    WarmChannel& operator=(const WarmChannel&) = delete;

    // Takes duplicates of the process's stdin and stdout; false when it
    // cannot, and then it holds nothing.
    bool open(int stdin_fd, int stdout_fd);
    const boost::asio::any_io_executor& home() const { return home_; }

    // On the home, with `busy` and `deadline` set under the pool's lock:
    // sends the job's request and reads its answer.
    void send(std::unique_ptr<Job> job);
    // From any thread: the channel settles what it has read (a call on it
    // is answered or handed back), lets go of the process and closes.
    void close();

    // Guarded by the pool's mutex.
    Slot* slot;         // null once the slot has let go of the channel
    bool busy = false;  // a call is on it, or on its way to its home
    Clock::time_point deadline;
    // Set by the slot's thread when it kills the process of a call on it.
    std::atomic<int> verdict{-1};

private:
    void read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void drain();
    void answered(std::size_t line_end);
    std::unique_ptr<Job> take_queued(bool& move);
    void out_of_step();
    void finish(Exchange outcome, std::string line, std::string rest);
    void hand_back(std::unique_ptr<Job> job, std::unique_ptr<Handback> back);
    void shut();

    void spent(std::unique_ptr<Job> done, CallResult result);

    std::shared_ptr<ComponentRuntime::Impl> impl_;
    Pool& pool_;
    const boost::asio::any_io_executor home_;
    const bool once_;
    // Used on the home only.
    int in_ = -1;
    boost::asio::posix::stream_descriptor out_;
    boost::beast::flat_buffer buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
    std::size_t read_chunk_ = 16 * 1024;
    std::unique_ptr<Job> job_;
    bool reading_ = false;
    bool closing_ = false;
    bool ended_ = false;  // its output has ended
    bool shut_ = false;
};

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
