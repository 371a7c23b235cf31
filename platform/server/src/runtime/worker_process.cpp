#include "runtime/worker_process.hpp"

#include "host_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

namespace navo {
namespace in_vornak {
namespace runtime {

namespace {

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Keeps pipe ends off 0, 1 and 2: a host started with a standard stream
// closed would otherwise hand one out, and the child's dup2 onto the same
// number would leave it close-on-exec. On failure `fd` is closed and -1:
// its number may belong to another thread a moment later.
void lift_above_std(int& fd) {
    if (fd > 2) return;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) fail(error, "fcntl");
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
        read = fds[0];
        write = fds[1];
        try {
            lift_above_std(read);
            lift_above_std(write);
        } catch (...) {
            close_fd(read);
            close_fd(write);
            throw;
        }
    }
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// A fresh pipe end has no other status flag to keep.
void set_nonblocking(int fd) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) < 0) fail(errno, "fcntl");
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Close-on-exec from the start.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return fd < 0 ? -1 : fd;
#else
    (void)pid;
    return -1;
#endif
}

// Kernel signal sets and actions, for raw system calls: between vfork and
// exec the child shares the parent's memory, so it must not run libc
// wrappers that sanitizers or a preloaded signal-chaining library
// interpose, nor any handler of the parent's.
using KernelSigset = unsigned long;
constexpr KernelSigset kAllSignals = ~0ul;
constexpr int kKernelSignals = 64;
struct KernelSigaction {  // all zeroes: SIG_DFL, no flags, empty mask
    unsigned long words[4] = {};
};

long set_signal_mask(const KernelSigset* mask, KernelSigset* old) {
    return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, old, sizeof(KernelSigset));
}

// Told by the child when it cannot exec: which step failed and its errno.
// A vfork child shares the parent's memory and writes it there. A sanitizer
// or a tool may make vfork a fork, so the first spawn also hands the child a
// pipe and sees whether the child's writes arrive; where they do not, every
// spawn uses the pipe.
struct SpawnFailure {
    int step;
    int error;
};
std::atomic<int> g_child_shares_memory{-1};  // unknown until the first spawn
const char* const kSpawnSteps[] = {"setpgid", "prctl(PR_SET_PDEATHSIG)", "chdir", "dup2", "close_range", "execve"};

struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    int stdio[3];  // become 0, 1 and 2
    int report;    // close-on-exec; carries a SpawnFailure; -1 when `told` does
    // In the parent's memory: the failed step, its errno, and 1 once the
    // child runs in that memory.
    volatile int* told;
    pid_t parent;
    int highest;   // no descriptor above it is open, where close_range is missing
};

void close_from(int first, int last, int highest) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (int fd = first; fd <= last && fd <= highest; ++fd) ::syscall(SYS_close, fd);
}

// Bounds the descriptors the child closes without close_range: none can be
// opened at or above the soft limit, and one opened before it was lowered
// is in /proc/self/fd. Read in the parent, where allocating is allowed.
int highest_descriptor() {
    long highest = 1023;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
        highest = files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int>::max()
                                                  : static_cast<long>(std::min<rlim_t>(files.rlim_cur, INT_MAX)) - 1;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0') highest = std::max(highest, fd);
        }
        ::closedir(dir);
    }
    return static_cast<int>(std::min<long>(highest, std::numeric_limits<int>::max()));
}

// Not _exit: sanitizers interpose it with checks that must not run here.
[[noreturn]] void child_exit() {
    for (;;) ::syscall(SYS_exit_group, 127);
}

[[noreturn]] void child_fail(const ChildPlan& plan, int step) {
    const SpawnFailure failure{step, errno};
    if (plan.report >= 0) {
        ::syscall(SYS_write, plan.report, &failure, sizeof failure);
    } else {
        plan.told[1] = failure.error;
        plan.told[0] = failure.step;
    }
    child_exit();
}

// Runs in the vfork child, on the parent's stack: system calls only.
[[noreturn]] void exec_child(const ChildPlan& plan) {
    plan.told[2] = 1;
    // No handler of the parent's may run here; exec resets handlers but
    // keeps ignored signals ignored, and the function gets every default.
    const KernelSigaction default_action;
    for (int sig = 1; sig <= kKernelSignals; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof(KernelSigset));
    const KernelSigset none = 0;
    set_signal_mask(&none, nullptr);

    if (::syscall(SYS_setpgid, 0, 0) != 0) child_fail(plan, 0);
    // Ends the function when the host process dies without ending it. The
    // signal follows the thread that spawned, which therefore must outlive
    // the process; a parent that died before this line would go unnoticed.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan, 1);
    if (::syscall(SYS_getppid) != plan.parent) child_exit();
    if (::syscall(SYS_chdir, plan.cwd) != 0) child_fail(plan, 2);
    for (int fd = 0; fd < 3; ++fd)
        if (::syscall(SYS_dup2, plan.stdio[fd], fd) != fd) child_fail(plan, 3);
    // The host may hold descriptors without close-on-exec; none may leak.
    if (plan.report >= 0) {
        close_from(3, plan.report - 1, plan.highest);
        close_from(plan.report + 1, std::numeric_limits<int>::max(), plan.highest);
    } else {
        close_from(3, std::numeric_limits<int>::max(), plan.highest);
    }
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    child_fail(plan, 5);
}

// Whether the kernel has close_range: asked once, by a call that closes
// nothing.
bool have_close_range() {
    static const bool have = ::syscall(SYS_close_range, ~0u, ~0u, 0) == 0;
    return have;
}

pid_t spawn(ChildPlan plan) {
    std::optional<Pipe> report;
    volatile int told[3] = {-1, 0, 0};
    plan.told = told;
    plan.report = -1;
    const int shares = g_child_shares_memory.load(std::memory_order_relaxed);
    if (shares != 1) {
        report.emplace();
        plan.report = report->write;
    }
    plan.parent = ::getpid();
    plan.highest = have_close_range() ? std::numeric_limits<int>::max() : highest_descriptor();
    KernelSigset old = 0;
    set_signal_mask(&kAllSignals, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(plan);
    const int error = errno;
    set_signal_mask(&old, nullptr);
    if (pid < 0) fail(error, "vfork");

    // The parent runs on once the child has exec'd or exited.
    if (shares < 0) g_child_shares_memory.store(told[2] == 1 ? 1 : 0, std::memory_order_relaxed);
    SpawnFailure failure{told[0], told[1]};
    if (report) {
        close_fd(report->write);
        ssize_t n;
        do {
            n = ::read(report->read, &failure, sizeof failure);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof failure)) return pid;  // closed by the exec
    } else if (failure.step < 0) {
        return pid;
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::size_t step = static_cast<std::size_t>(failure.step);
    fail(failure.error, std::string("cannot start ") + plan.path + ": " +
                            (step < std::size(kSpawnSteps) ? kSpawnSteps[step] : "spawn"));
}

}  // namespace

WorkerProcess::WorkerProcess(std::size_t stderr_tail_bytes) : tail_limit_(stderr_tail_bytes) {}

WorkerProcess::~WorkerProcess() {
    if (running()) end(std::chrono::milliseconds(0));
    close_all();
}

void WorkerProcess::start(const std::string& path, const std::string& cwd, const std::vector<std::string>& env) {
    if (running()) end(std::chrono::milliseconds(0));
    close_all();
    out_buffer_.clear();
    err_tail_.clear();
    exit_description_.clear();
    exited_normally_ = false;
    exit_status_ = -1;
    exit_signal_ = 0;
    ending_ = exited_first_ = stdin_closed_ = termed_ = killed_ = false;
    lines_.reset();
    answered = 0;
    requested = false;

    Pipe in, out, err;
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    ChildPlan plan{};
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = cwd.c_str();
    plan.stdio[0] = in.read;
    plan.stdio[1] = out.write;
    plan.stdio[2] = err.write;
    const pid_t pid = spawn(plan);

    pid_ = pid;
    gone_ = false;
    if (figures_) figures_->process_started();
    std::swap(in_, in.write);
    std::swap(out_, out.read);
    std::swap(err_, err.read);
    pidfd_ = open_pidfd(pid);
    try {
        set_nonblocking(in_);
        set_nonblocking(out_);
        set_nonblocking(err_);
    } catch (...) {
        end(std::chrono::milliseconds(0));
        throw;
    }
}

WorkerProcess::Io WorkerProcess::write_stdin(const std::string& data, std::size_t& written) {
    if (in_ < 0) return Io::Closed;
    while (written < data.size()) {
        ssize_t n = ::write(in_, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::Again;
        close_stdin();
        return Io::Closed;
    }
    return Io::Progress;
}

void WorkerProcess::close_stdin() { close_fd(in_); }

WorkerProcess::Io WorkerProcess::read_stdout() {
    if (out_ < 0) return Io::Closed;
    char buf[65536];
    bool progress = false;
    for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n > 0) {
            out_buffer_.append(buf, static_cast<std::size_t>(n));
            progress = true;
            if (static_cast<std::size_t>(n) < sizeof buf) return Io::Progress;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return progress ? Io::Progress : Io::Again;
        close_fd(out_);
        return progress ? Io::Progress : Io::Closed;
    }
}

void WorkerProcess::shrink_stdout_buffer() {
    constexpr std::size_t kKept = 64 * 1024;
    if (out_buffer_.capacity() > kKept) std::string(out_buffer_).swap(out_buffer_);
}

void WorkerProcess::drain_stderr(std::size_t limit) {
    if (err_ < 0) return;
    char buf[16384];
    std::size_t taken = 0;
    while (taken < limit) {
        ssize_t n = ::read(err_, buf, std::min(sizeof buf, limit - taken));
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            if (lines_) lines_->feed(buf, static_cast<std::size_t>(n));
            err_tail_.append(buf, static_cast<std::size_t>(n));
            if (err_tail_.size() > 2 * tail_limit_ + sizeof buf) err_tail_.erase(0, err_tail_.size() - tail_limit_);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(err_);
        return;
    }
}

bool WorkerProcess::exited() {
    if (!running() || gone_) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    gone_ = info.si_pid == pid_;
    return gone_;
}

void WorkerProcess::kill_group() {
    if (!running()) return;
    begin_ending();
    killed_ = true;
    ::kill(-pid_, SIGKILL);
}

// Notes whether the process had exited before the server's first move to
// end it. One whose stdout is at its end is most likely exiting: the kernel
// closes its descriptors a moment before it can be waited for, and that
// moment is given to it so that its own exit is not taken for the server's.
void WorkerProcess::begin_ending() {
    if (ending_) return;
    ending_ = true;
    if (!exited() && out_ < 0) wait_exited(std::chrono::milliseconds(10));
    exited_first_ = exited();
}

bool WorkerProcess::wait_exited(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (exited()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(2)));
        }
    }
}

void WorkerProcess::end(std::chrono::milliseconds grace, bool idle) {
    if (!running()) return;
    // Before its stdin closes, which a warm process takes as the end.
    begin_ending();
    if (in_ >= 0 && !exited()) stdin_closed_ = true;
    close_stdin();
    if (!exited() && grace.count() > 0) {
        termed_ = true;
        ::kill(-pid_, SIGTERM);
        wait_exited(grace);
    }
    // Also ends whatever the process left behind in its group. The group id
    // cannot be reused while the leader is unreaped.
    killed_ = true;
    ::kill(-pid_, SIGKILL);
    reap();
    if (figures_) figures_->process_ended(how_it_ended(idle));
    // What the group left in the pipe; a writer that escaped the group could
    // go on for ever.
    drain_stderr(kStderrAtEnd);
    close_all();
    std::string().swap(out_buffer_);
    if (lines_) lines_->finish();
    lines_.reset();
}

// Told by the wait status. Only the server's own moves count as the server
// ending it: a process that exits with a failure status went wrong by
// itself even if the server was killing it at that moment (SIGKILL cannot
// make an exit status, and closing stdin asks for a clean exit), and one
// that dies by another signal than those the server sent crashed.
metrics::ProcessEnd WorkerProcess::how_it_ended(bool idle) const {
    using metrics::ProcessEnd;
    const ProcessEnd by_server = idle ? ProcessEnd::idle : ProcessEnd::ended;
    const bool server_first = ending_ && !exited_first_;
    if (server_first && !requested) return by_server;
    if (exited_normally_) {
        if (!server_first) return exit_status_ == 0 ? ProcessEnd::exited : ProcessEnd::crashed;
        if (termed_) return by_server;  // its answer to SIGTERM, whatever the status
        if (exit_status_ != 0) return ProcessEnd::crashed;
        return stdin_closed_ ? by_server : ProcessEnd::exited;
    }
    if (server_first && ((exit_signal_ == SIGKILL && killed_) || (exit_signal_ == SIGTERM && termed_))) return by_server;
    return ProcessEnd::crashed;
}

void WorkerProcess::reap() {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exited_normally_ = WIFEXITED(status);
        if (WIFEXITED(status)) {
            exit_status_ = WEXITSTATUS(status);
            exit_description_ = "exit status " + std::to_string(exit_status_);
        } else if (WIFSIGNALED(status)) {
            exit_signal_ = WTERMSIG(status);
            exit_description_ = "signal " + std::to_string(exit_signal_) + " (" + ::strsignal(exit_signal_) + ")";
        }
    }
    pid_ = -1;
    gone_ = false;
}

void WorkerProcess::close_all() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(pidfd_);
}

std::string WorkerProcess::stderr_tail() const {
    std::string tail = err_tail_.size() > tail_limit_ ? err_tail_.substr(err_tail_.size() - tail_limit_) : err_tail_;
    // Do not start inside a UTF-8 sequence.
    std::size_t skip = 0;
    while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
    tail.erase(0, skip);
    return to_utf8(to_ustring(tail));
}

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
