// In-process HTTP/1.1 server that serves deployed components' functions on
// loopback, and reports its requests and log events to subscribers.
#pragma once

#include "dz_array.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace navo {
namespace in_vornak {

struct ComponentDefinition {
    std::vector<std::string> public_functions;
    boost::optional<std::string> working_directory;
    boost::optional<std::vector<std::string>> vornak_path;
};

// What the server knows of a request beyond the record's own fields.
struct RequestContext {
    std::string component;
    std::string function;
    std::string remote_endpoint;
};

struct RequestStartInfo {
    std::int64_t request_id = 0;
    boost::shared_ptr<const RequestContext> context;
    std::string function_path;  // "<component>/<function>"
    std::int32_t result_count = 0;
    std::vector<boost::shared_ptr<dzArray>> arguments;
    boost::posix_time::ptime time;  // local wall-clock time the call was taken
    // Set, with `arguments` left empty, when only the server's own console
    // hears the call and the arguments are more than it shows: how many
    // elements they have. A host's listeners always get the arrays.
    std::size_t elements_not_built = 0;
};

struct ErrorInfo {
    struct StackFrame {
        std::string file;
        std::string name;
        std::int32_t line = 0;
    };
    std::string identifier;
    std::string message;
    std::vector<StackFrame> stack;
};

struct RequestDoneInfo {
    std::int64_t request_id = 0;
    std::vector<boost::shared_ptr<dzArray>> results;
    boost::optional<ErrorInfo> error;
    boost::posix_time::ptime time;  // local wall-clock time the call ended
    std::size_t elements_not_built = 0;  // of the results, as for RequestStartInfo
};

struct LogEventInfo {
    std::int64_t sequence = 0;
    std::string level;  // "DEBUG", "INFO", "WARN" or "ERROR"
    boost::posix_time::ptime time;  // local wall-clock time
    std::string message;
    std::map<std::string, std::string> properties;
};

using RequestEvent = boost::variant<RequestStartInfo, RequestDoneInfo>;
using RequestHandler = boost::function<void(const RequestEvent&)>;
using LogHandler = boost::function<void(const LogEventInfo&)>;
using CompletionHandler = boost::function<void(const boost::exception_ptr&)>;

enum ServerStatus : int { kNotRunning = 0, kStarting = 1, kRunning = 2, kStopping = 3 };

// Bounds on what connections may cost the server.
struct ServerLimits {
    std::size_t header_limit = 8 * 1024;     // bytes of request line and headers
    std::size_t body_limit = 1024 * 1024;    // bytes of body; more is answered 413
    std::chrono::milliseconds idle_timeout{30000};  // to read a request, or to write an answer
    unsigned int io_threads = 4;
    // Open connections; past it an idle one is closed to make room, or the
    // new one is answered 503. Never more than half the process's
    // descriptor limit, which the host application needs too.
    std::size_t max_connections = 256;
    // Open console event streams, counted apart from the connections above
    // so that open pages cannot take every slot; past it a stream is
    // answered 503.
    std::size_t max_event_streams = 16;
    // How long stop() lets calls already running finish before they are
    // ended and answered 503.
    std::chrono::milliseconds stop_grace{5000};
    // Each connection is served only when the kernel says its client runs
    // as this process's effective user or as root; any other local user is
    // answered 403 before the request is read. For tests and benchmarks
    // only: false serves every local user.
    bool check_peer_user = true;
};

// The server's threads that run handlers or completions.
enum class ServerThread { events, control };

// What the host runs on each of those threads: `started` first, before any
// handler or completion, and `ending` last, after the final one. Neither may
// throw; either may be empty. I/O threads run no handler and get neither.
struct ServerThreadHooks {
    std::function<void(ServerThread)> started;
    std::function<void(ServerThread)> ending;
};

namespace detail {
struct SubscriptionState;
struct ComponentState;
}  // namespace detail

// Delivery of one event stream to one handler. Inactive when default-made
// or cancelled; assigning or destroying releases the handle without
// cancelling it.
class Subscription {
public:
    Subscription();
    explicit Subscription(std::shared_ptr<detail::SubscriptionState> state);
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    bool is_active() const;
    // Ends delivery; does not wait for a delivery in progress and may be
    // called from inside one.
    void cancel();

private:
    std::shared_ptr<detail::SubscriptionState> state_;
};

// Handle of one deployed component. Destroying it withdraws nothing.
class ComponentEntry {
public:
    ComponentEntry();
    explicit ComponentEntry(std::shared_ptr<detail::ComponentState> state);
    ComponentEntry(ComponentEntry&&) noexcept;
    ComponentEntry& operator=(ComponentEntry&&) noexcept;
    ComponentEntry(const ComponentEntry&) = delete;
    ComponentEntry& operator=(const ComponentEntry&) = delete;
    ~ComponentEntry();

    // Withdraws the component; a second call does nothing.
    void remove();

private:
    std::shared_ptr<detail::ComponentState> state_;
};

// Serves HTTP/1.1 on 127.0.0.1 only, only to clients that run as this
// process's effective user or as root (the kernel is asked who owns each
// connection's client socket; anyone else is answered 403
// InVornak:foreignUser unread), and only to requests whose Host is a
// loopback name:
//   GET  /                      {"components": [{"name", "functions": [...]}]}
//   POST /<component>/<function> with Content-Type application/json and
//        {"args": [...], "resultCount": n}  ->  {"results": [...]}
// Every failure answers {"error": {"identifier", "message"[, "stack"]}}.
//
// Threads of its own: a small I/O pool while running, one that runs the
// asynchronous start and stop and calls their completions (control), one
// that delivers events to every handler subscribed here (events), and one
// for its console's own feed, which runs none of them. Handlers and
// completions never run on the caller's thread, and nothing of the server's
// is locked while they run, so they may call back into it (except to
// destroy it). Handlers get the server's records by reference, valid until
// they return.
//
// Events wait in a queue bounded in count and in bytes; what does not fit is
// dropped, and a "events dropped" warning with the counts by kind follows
// about once a second while drops go on. A request's start and done are
// queued or dropped together.
class Server {
public:
    // Does not bind; port 0 picks a free port at start.
    explicit Server(unsigned int port);
    // The hooks run on the events and control threads for their whole life.
    Server(unsigned int port, ServerThreadHooks hooks);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops a running server; once it returns no handler runs or will run.
    // It waits for a handler already running, not for the events still
    // queued, which are dropped. Must not be called from a handler or
    // completion of this server: it waits for the threads those run on.
    ~Server();

    void enable_cors(bool enabled);
    // Takes effect at the next start.
    void set_limits(const ServerLimits& limits);

    void start();
    void stop();
    // Each calls the completion exactly once, on a thread of the server's.
    void async_start(const CompletionHandler& done);
    void async_stop(const CompletionHandler& done);

    int get_status() const;
    unsigned int get_port() const;

    ComponentEntry add_component(const std::string& name, const ComponentDefinition& definition);

    Subscription listen_for_log_events(const LogHandler& handler);
    Subscription listen_for_requests(const RequestHandler& handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace in_vornak
}  // namespace navo
