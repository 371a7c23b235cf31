// One call on one process: starting it, writing the request, reading the
// answer line, and what the outcome means for the call.
#include "runtime/runtime_impl.hpp"

#include "runtime/line_protocol.hpp"

#include <poll.h>

#include <limits>

namespace navo {
namespace in_vornak {
namespace runtime {

CallResult ComponentRuntime::Impl::execute(Pool& pool, Slot& slot, WorkerProcess& process, Job& job, bool& answered) {
    if (stopping.load()) return failure(503, kIdStopped, stopped_text());
    if (job.handback) {
        // Read elsewhere; settled here, where the process is.
        Handback& back = *job.handback;
        process.requested = true;
        process.stdout_buffer() = std::move(back.rest);
        Exchange outcome = back.outcome;
        std::string line = std::move(back.line);
        if (outcome == Exchange::Answered && is_banner(process, line)) {
            // A spare's banner: its answer is still to come, and read here.
            log_banner(pool, process, line);
            outcome = exchange_past_banner(pool, slot, process, job.request, job.written, job.deadline, line, 1);
        }
        answered = outcome == Exchange::Answered;
        return outcome_of(outcome, pool, process, line);
    }
    const bool handed_over = job.written > 0;
    const Clock::time_point deadline = handed_over ? job.deadline : Clock::now() + pool.limits.call_timeout;
    // A kept process gets a request only while its function is warm.
    if (!handed_over && process.running() && process.answered > 0 && pool.mode.load() != Mode::Warm)
        process.end(std::chrono::milliseconds(0));
    const bool kept = process.running();
    CallResult failed;
    if (!kept && !start_process(pool, process, failed)) return failed;
    std::string line;
    process.requested = true;
    Exchange outcome = exchange_past_banner(pool, slot, process, job.request, job.written, deadline, line);
    if (outcome == Exchange::NotDelivered && kept) {
        // A kept process that ended before taking the request: it never saw
        // it, so a fresh one may.
        process.end(std::chrono::milliseconds(0));
        if (!start_process(pool, process, failed)) return failed;
        process.requested = true;
        std::size_t written = 0;
        outcome = exchange_past_banner(pool, slot, process, job.request, written, deadline, line);
    }
    process.shrink_stdout_buffer();
    answered = outcome == Exchange::Answered;
    return outcome_of(outcome, pool, process, line);
}

// Lines a fresh process writes before its first answer that are not JSON
// objects (a banner, a "ready") are not taken for the answer: each becomes a
// log event, up to kBannerLines of them.
constexpr unsigned kBannerLines = 100;

Exchange ComponentRuntime::Impl::exchange_past_banner(Pool& pool, Slot& slot, WorkerProcess& process,
                                                      const std::string& request, std::size_t& written,
                                                      Clock::time_point deadline, std::string& line,
                                                      unsigned banners) {
    for (unsigned banner = banners;; ++banner) {
        const Exchange outcome = exchange(slot, process, request, written, deadline, line);
        if (outcome != Exchange::Answered || !is_banner(process, line)) return outcome;
        if (banner == kBannerLines) return outcome;  // refused as no answer
        log_banner(pool, process, line);
    }
}

bool ComponentRuntime::Impl::is_banner(const WorkerProcess& process, const std::string& line) const {
    return process.answered == 0 && !opens_object(line);
}

void ComponentRuntime::Impl::log_banner(const Pool& pool, const WorkerProcess& process, const std::string& line) const {
    if (!options.log) return;
    const std::size_t limit = options.stderr_limits.line_bytes;
    std::map<std::string, std::string> props = process_properties(pool.function, process.pid());
    props["line"] = line.size() > limit ? line.substr(0, limit) : line;
    if (line.size() > limit) props["cut"] = "true";
    options.log("INFO", "line before the first request", std::move(props));
}

bool ComponentRuntime::Impl::start_process(Pool& pool, WorkerProcess& process, CallResult& failed) {
    const std::string& function = pool.function;
    const Located found = locate(function);
    if (found.kind != Located::Found) {
        failed = failure(500, found.kind == Located::Missing ? kIdNotFound : kIdNotExecutable,
                         location_problem(function, found));
        return false;
    }
    try {
        process.start(found.path, working_directory, pool.limits.environment);
    } catch (const std::exception& e) {
        // A #! interpreter removed since deployment fails execve with ENOENT,
        // which alone would blame the script.
        const std::string why = interpreter_problem_of(pool, found.path);
        failed = failure(500, kIdStartFailed,
                         describe(function) + " could not be started: " + e.what() + (why.empty() ? "" : "; " + why));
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
            return failure(500, kIdNoResponse,
                           with_stderr(what + " closed its standard input without reading the request (" +
                                           process.exit_description() + ")",
                                       process));
        case Exchange::Closed:
            return failure(500, kIdNoResponse,
                           with_stderr(what + " exited without answering (" + process.exit_description() + ")", process));
        case Exchange::ClosedMidAnswer:
            return failure(500, kIdNoResponse,
                           with_stderr(what + " exited in the middle of its answer (" + process.exit_description() + ")",
                                       process));
        case Exchange::TimedOut:
            return failure(504, kIdTimeout,
                           with_stderr(what + " did not answer within " + std::to_string(pool.limits.call_timeout.count()) +
                                           " ms and was killed",
                                       process));
        case Exchange::TooLong:
            return failure(500, kIdBadResponse,
                           with_stderr(what + " answered more than " + std::to_string(options.max_response_bytes) +
                                           " bytes on one line",
                                       process));
        default:
            return failure(503, kIdStopped, stopped_text(pool.function));
    }
}

// Writes the request (from `written` on) and reads until a whole answer
// line, the process's end, the deadline or the runtime's shutdown.
Exchange ComponentRuntime::Impl::exchange(Slot& slot, WorkerProcess& process, const std::string& request,
                                          std::size_t& written, Clock::time_point deadline, std::string& line) {
    std::size_t scanned = 0;
    bool received = false;  // any byte of an answer
    bool refused = false;   // the pipe was closed before a byte of the request went in
    // A kept process whose stdin is closed will never read this request and
    // has seen no byte of it: a fresh one takes it. A fresh one may still
    // answer without reading, and is read until its output ends.
    auto refuse = [&] {
        refused = true;
        return process.answered > 0;
    };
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
            if (written == 0 && process.stdin_fd() < 0 && refuse()) return Exchange::NotDelivered;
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
        if (in_at >= 0 && fds[in_at].revents) {
            const bool none_yet = written == 0;
            process.write_stdin(request, written);
            if (none_yet && written == 0 && process.stdin_fd() < 0 && refuse()) return Exchange::NotDelivered;
        }
        // The answer first; stderr gets a bounded share, so a flood of it
        // cannot hold the answer back.
        if (fds[1].revents) process.read_stdout();
        if (err_at >= 0 && fds[err_at].revents) process.drain_stderr();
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

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
