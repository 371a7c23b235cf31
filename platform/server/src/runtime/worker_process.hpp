// A function's child process: its own process group, no shell, pipes to its
// three standard streams. Used by one thread at a time.
#pragma once

#include "metrics.hpp"
#include "runtime/stderr_lines.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace navo {
namespace in_vornak {
namespace runtime {

class WorkerProcess {
public:
    explicit WorkerProcess(std::size_t stderr_tail_bytes);
    ~WorkerProcess();  // kills and reaps a process still running
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Starts `path` (absolute) with `cwd` as working directory and exactly
    // `env` as environment. Throws std::system_error; a process already
    // running is ended first.
    // The process is killed when the thread that started it ends (or the
    // host process dies), so call it from a thread that outlives the
    // process. Only the process itself is covered: its own children lose
    // their parent but go on, and one that left the group (setsid) escapes
    // the group kill of end() as well.
    void start(const std::string& path, const std::string& cwd, const std::vector<std::string>& env);

    // Where its starts and ends are counted; may be null. Must outlive it.
    void count_in(metrics::FunctionFigures* figures) { figures_ = figures; }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Parent ends of the pipes, non-blocking; -1 once closed. pidfd() is -1
    // where the kernel has no pidfd_open.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    int pidfd() const { return pidfd_; }

    enum class Io { Progress, Again, Closed };
    // Writes what the pipe takes of data[written..]; Closed on EPIPE (the
    // stdin end is then closed).
    Io write_stdin(const std::string& data, std::size_t& written);
    void close_stdin();
    // Appends what is available to stdout_buffer(); Closed at end of file.
    Io read_stdout();
    std::string& stdout_buffer() { return out_buffer_; }
    bool stdout_closed() const { return out_ < 0; }
    // Gives back the memory a long answer made the buffer grow to.
    void shrink_stdout_buffer();
    // Reads what is available, up to `limit` bytes, into the bounded tail and
    // into `lines` when set; end() finishes and drops them. The default is one
    // wakeup's share: a process that writes stderr faster than it is read
    // must not keep its caller from stdout, deadlines or wakes.
    static constexpr std::size_t kStderrPerWakeup = 64 * 1024;
    static constexpr std::size_t kStderrAtEnd = 1024 * 1024;  // a pipe's largest capacity
    void drain_stderr(std::size_t limit = kStderrPerWakeup);
    void log_stderr(std::unique_ptr<StderrLines> lines) { lines_ = std::move(lines); }

    // True once the process has exited (it stays unreaped until end()).
    bool exited();
    // SIGKILL to its whole group, leaving it unreaped and every descriptor
    // open until end().
    void kill_group();

    // Ends the whole process group and reaps the process: closes its stdin,
    // sends SIGTERM and waits up to `grace` for it to exit, then SIGKILL.
    // A zero grace kills at once. The stderr tail and exit status remain
    // readable afterwards, until the next start(); unread output is dropped.
    // `idle` says the server ends it for having had no call for a while,
    // which is counted apart from the other ends.
    void end(std::chrono::milliseconds grace, bool idle = false);

    // The last bytes of its standard error, as valid UTF-8.
    std::string stderr_tail() const;
    // "exit status 3", "signal 9" after end(); empty before.
    const std::string& exit_description() const { return exit_description_; }
    // Ended by exit(), not by a signal.
    bool exited_normally() const { return exited_normally_; }

    // Responses read from this process, and whether a request was ever
    // written to it (one that never got one, a spare, ends by the server's
    // doing whatever its status: closing its stdin was its only request).
    unsigned answered = 0;
    bool requested = false;
    // Running and sent no request yet: a one-shot function's spare.
    bool unused() const { return running() && answered == 0 && !requested; }

private:
    bool wait_exited(std::chrono::milliseconds timeout);
    void begin_ending();
    metrics::ProcessEnd how_it_ended(bool idle) const;
    void reap();
    void close_all();

    std::size_t tail_limit_;
    pid_t pid_ = -1;
    bool gone_ = false;  // seen to have exited; stays so until reaped
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    int pidfd_ = -1;
    std::string out_buffer_;
    std::string err_tail_;
    std::string exit_description_;
    bool exited_normally_ = false;
    int exit_status_ = -1;       // of a process that called exit()
    int exit_signal_ = 0;        // of a process ended by a signal
    // How the server ended it, since the start: whether the process had
    // already exited when the server first moved, whether the server closed
    // its stdin while it ran, and which signals it sent.
    bool ending_ = false;
    bool exited_first_ = false;
    bool stdin_closed_ = false;
    bool termed_ = false;
    bool killed_ = false;
    metrics::FunctionFigures* figures_ = nullptr;
    std::unique_ptr<StderrLines> lines_;
};

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
