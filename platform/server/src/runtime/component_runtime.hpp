// Runs a deployed component's public functions as child processes that
// speak newline-delimited JSON on their standard input and output.
//
// What a function process gets:
//   - the host process's environment, as ProcessBuilder passes it, plus
//     its settings' variables, with PWD set to the component's working
//     directory, which is its current directory; its own process group;
//     stdin, stdout and stderr only.
//   - one request line per call on stdin; it answers one line on stdout.
//     Blank lines between answers are ignored; any other extra output, an
//     answer line over max_response_bytes, or an answer that is not one
//     ends the process.
//   - each call exactly once. Warm (keeps answering) and one-shot (answers
//     one line and exits) are learnt from behaviour: after an answer, which
//     goes out at once, the runtime waits up to learn_window for the
//     process to exit, until the function has shown itself warm; a mode its
//     settings declare is kept. One-shot functions get a fresh process per
//     call; a warm process that dies during a call fails it.
//   - processes on demand, up to the function's most (one starting counts);
//     one idle for idle_timeout is ended, and its slot's thread with it.
//   - each line it writes to stderr becomes a log event: level INFO, the
//     line as message, properties component, function, pid (and cut=true
//     for a line cut at stderr_limits.line_bytes). Lines beyond
//     stderr_limits (a burst, then a rate per process) are dropped and
//     counted in a WARN "standard error lines skipped" event with a
//     `skipped` property, at most once a second per process. The last stderr_tail_bytes are also quoted in the
//     error of a failed call.
//   - SIGKILL when the host process dies (PR_SET_PDEATHSIG); its own
//     children only lose their parent then, and one that calls setsid also
//     escapes the group kill that ends a process on timeout or shutdown.
//
// Error identifiers of a failed call (CallResult::error):
//   InVornak:unknownFunction  404  not a public function of the component
//   InVornak:functionNotFound 500  no file for it
//   InVornak:notExecutable    500  its file is not a regular executable file
//   InVornak:startFailed      500  the process could not be started
//   InVornak:badArgument      500  an argument has no JSON form (NaN, Inf)
//   InVornak:noResponse       500  the process exited without a (whole)
//                                  answer; names the exit status or signal
//   InVornak:badResponse      500  the answer is not one (not JSON, a
//                                  result that is no array, a non-finite
//                                  number, a line too long); names why
//   InVornak:busy             503  every worker busy and the queue full
//   InVornak:stopped          503  the component was withdrawn or stopped
//   InVornak:timeout          504  no answer within call_timeout; killed
//   InVornak:cancelled        499  withdrawn by its caller while queued
// A function's own error answer keeps the function's identifier, 500.
// The messages of the runtime's own errors end with the stderr tail.
#pragma once

#include "runtime/component_settings.hpp"
#include "metrics.hpp"
#include "runtime/stderr_lines.hpp"

#include <navo/in_vornak/server.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace navo {
namespace in_vornak {
namespace runtime {

// Receives log events: level ("INFO", "WARN"), message, properties. Called
// on the runtime's threads.
using LogSink = std::function<void(const std::string& level, const std::string& message,
                                   std::map<std::string, std::string> properties)>;

// Defaults for every function of a component; `settings` (its settings
// file) overrides them per component and per function.
struct RuntimeOptions {
    std::chrono::milliseconds call_timeout{60000};
    std::size_t workers_per_function = 4;  // processes kept per function
    // Calls waiting for a worker, per function: as many as the server's
    // connections, so a burst waits rather than being refused.
    std::size_t queue_limit = 256;
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};  // an idle process then ends
    ComponentSettings settings;
    std::size_t stderr_tail_bytes = 2048;  // shown in an error when a worker misbehaves
    std::chrono::milliseconds stop_grace{200};     // SIGTERM to SIGKILL when ending a worker
    std::size_t max_response_bytes = 64u << 20;    // a longer response line fails the call
    std::chrono::milliseconds learn_window{300};   // to tell one-shot from warm after an answer
    StderrLimits stderr_limits;
    LogSink log;  // stderr lines; none when empty
    // Where each function's figures are kept, asked once per function when
    // the runtime is made; figures of the runtime's own when empty.
    std::function<std::shared_ptr<metrics::FunctionFigures>(const std::string& component, const std::string& function)>
        figures;
};

// What one function's pool works with: the options, overridden by the
// component's settings file.
struct FunctionLimits {
    std::chrono::milliseconds call_timeout{60000};
    std::size_t max_processes = 4;
    std::size_t queue_limit = 256;
    std::optional<std::size_t> max_request_bytes;  // none: the server's body limit
    FunctionMode mode = FunctionMode::learned;
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
    std::vector<std::string> environment;  // the whole environment of its processes, "NAME=value"
};

struct CallResult {
    // 200, or 500 (failed), 503 (queue full, stopped), 504 (timeout),
    // 404 (not a public function), 499 (cancelled while queued)
    int http_status = 200;
    std::vector<boost::shared_ptr<dzArray>> results;
    boost::optional<ErrorInfo> error;  // set whenever http_status != 200
};

using CallCallback = std::function<void(CallResult)>;

// Longest component name, in bytes: a longer one could never be called
// within the request line limit.
constexpr std::size_t kMaxComponentName = 255;

class ComponentRuntime {
public:
    struct Impl;  // in runtime_impl.hpp

    // Withdraws a call that still waits in its function's queue: it is
    // dropped without starting, and its `done` runs at once, inside cancel(),
    // with 499 InVornak:cancelled. A call already running or done goes on
    // untouched. Safe from any thread, any number of times, and after the
    // runtime is gone. A default-made handle does nothing.
    class CallHandle {
    public:
        void cancel() const;

    private:
        friend class ComponentRuntime;
        std::weak_ptr<Impl> impl_;
        std::string function_;
        std::uint64_t id_ = 0;
    };

    // Validates the definition: the name at most kMaxComponentName bytes,
    // every public function name an identifier, the working directory an
    // existing directory. Throws std::invalid_argument naming the problem.
    // A function listed more than once is deployed once.
    ComponentRuntime(std::string name, const ComponentDefinition& definition, RuntimeOptions options = {});
    ~ComponentRuntime();  // shutdown()
    ComponentRuntime(const ComponentRuntime&) = delete;
    ComponentRuntime& operator=(const ComponentRuntime&) = delete;

    const std::string& name() const;
    const std::vector<std::string>& public_functions() const;
    bool has_function(const std::string& function) const;
    // The limits a public function runs under; null for any other name.
    const FunctionLimits* limits(const std::string& function) const;

    // What would make a call of a public function fail before its process
    // runs: no file, a file that is not a regular executable one, a #!
    // interpreter that does not exist or is not executable (a program that
    // `#!/usr/bin/env` runs is looked up on the function's PATH). Each
    // problem names the function and what to do; none when all is well.
    std::vector<std::string> startup_problems() const;

    // The figures a public function's calls and processes are counted in;
    // null for another name. Valid while the runtime lives, and inside every
    // `done` callback of its calls.
    metrics::FunctionFigures* figures(const std::string& function) const;

    // Calls the public function; `done` is called exactly once, on a thread
    // of the runtime's, on an executor given to call(), before call()
    // returns, or inside CallHandle::cancel(). Never throws for a failed
    // call: failures arrive as a CallResult. The calling thread gets SIGPIPE
    // blocked (and left so).
    // With `io` (which must run its handlers one at a time: a strand, or an
    // io_context run by one thread; call() is made from it), a warm process
    // is homed at the executor of the first call that finds it idle: its
    // pipes are registered there once, and its calls, the queued ones too,
    // are written and answered there. A call made on the home completes on
    // it; one from another executor is served on the home and completes
    // there. Each executor given must run until every `done` has been
    // called, also when the runtime shuts down.
    CallHandle call(const std::string& function, std::vector<boost::shared_ptr<dzArray>> args, int result_count,
                    CallCallback done, boost::asio::any_io_executor io = {});

    // Refuses new calls and answers the queued ones 503; calls already
    // running go on until they finish or shutdown() ends them. For the
    // server's stop: from then on, calls refused or ended are told that the
    // server is stopping (not that the component was withdrawn).
    void stop_accepting();

    // Ends every worker; calls in flight or queued fail cleanly with 503.
    // Waits until no child process of this runtime is left. Idempotent.
    // Called from a `done` callback it cannot wait for the thread that runs
    // that callback: that thread's process is ended as the callback returns.
    void shutdown();

private:
    std::shared_ptr<Impl> impl_;
};

// JSON values and host arrays: a number or nested arrays of numbers is a
// double array with dimensions, booleans a logical array, a string a 1 x n
// char array, null the empty double array. Throws std::invalid_argument for
// anything else (objects, ragged or mixed nesting).
// Shapes: a lone value is 1 x 1, a flat list 1 x n, deeper nesting one
// dimension per level ([[1,2],[3,4]] is 2 x 2); [] is 0 x 0. Written back,
// 1 x 1 is a lone value, 1 x n a flat list, the rest nested lists; a char
// array with several rows is a list of row strings. NaN and the
// infinities have no JSON form: reading (1e400) or writing one throws
// std::invalid_argument "not a finite number (...)", as does a null inside
// a list.
boost::shared_ptr<dzArray> array_from_json(const boost::json::value& value);
boost::json::value array_to_json(const dzArray& array);

// {"identifier": ..., "message": ..., "stack": [{"file", "name", "line"}]}
boost::json::value error_to_json(const ErrorInfo& error);
ErrorInfo error_from_json(const boost::json::value& value);  // lenient: missing fields are empty

}  // namespace runtime
}  // namespace in_vornak
}  // namespace navo
