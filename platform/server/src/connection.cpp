#include "connection.hpp"

#include "console/console.hpp"
#include "runtime/component_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json.hpp>
#include <boost/make_shared.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>

namespace navo {
namespace in_vornak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using http_handling::Request;
using http_handling::Response;
using Clock = std::chrono::steady_clock;
using Socket = tcp::socket;

// ---- ServerCore --------------------------------------------------------

boost::optional<http_handling::ComponentView> ServerCore::find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(components_mutex);
    auto it = components.find(name);
    if (it == components.end()) return boost::none;
    return http_handling::ComponentView{it->second->name, it->second->definition.public_functions, it->second->runtime};
}

void ServerCore::relist() {
    static std::atomic<std::uint64_t> versions{0};
    std::vector<http_handling::ComponentView> views;
    views.reserve(components.size());
    for (const auto& entry : components)
        views.push_back({entry.second->name, entry.second->definition.public_functions, nullptr});
    listing_text = std::make_shared<const std::string>(http_handling::listing_text(views));
    listing_version.store(versions.fetch_add(1) + 1, std::memory_order_release);
}

std::string ServerCore::listing() const {
    struct Seen {
        std::uint64_t version = 0;
        std::shared_ptr<const std::string> text;
    };
    thread_local Seen seen;
    if (seen.version == 0 || seen.version != listing_version.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(components_mutex);
        seen.version = listing_version.load(std::memory_order_relaxed);
        seen.text = listing_text;
    }
    return *seen.text;
}

void ServerCore::withdraw(const std::shared_ptr<Deployed>& deployed) {
    std::shared_ptr<runtime::ComponentRuntime> runtime;
    {
        std::lock_guard<std::mutex> lock(components_mutex);
        auto it = components.find(deployed->name);
        if (it == components.end() || it->second != deployed) return;
        components.erase(it);
        relist();
        runtime = std::move(deployed->runtime);
        metrics.forget(deployed->name);
    }
    // Outside the lock: shutting down waits for the workers to exit.
    if (runtime) runtime->shutdown();
    events.log("INFO", "component withdrawn", {{"component", deployed->name}});
}

namespace {

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// After an answer that ends the connection, the client may still be sending
// (a body over the limit); reading that away before closing keeps the
// answer from being lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 8u << 20;
// Reads start this small, so that an idle connection holds little, and
// double while they fill the room given, up to kReadChunk.
constexpr std::size_t kReadStart = 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;
// A chunk-size line with its extensions; none needs more.
constexpr std::size_t kChunkLineLimit = 4096;

std::string endpoint_text(const Socket& socket) {
    beast::error_code ec;
    tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    std::string address = ep.address().to_string();
    if (ep.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(ep.port());
}

std::string millis_text(Clock::duration d) {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, std::chrono::duration<double, std::milli>(d).count(),
                                 std::chars_format::fixed, 3);
    return std::string(text, r.ec == std::errc() ? r.ptr : text);
}

// An end of input says only that the client shut down its sending side.
// Whether it closed its socket too, the client's own socket tells: the
// server is on loopback, so it is a socket of this host, and once closed it
// belongs to no file or is gone. False when that cannot be told.
bool peer_closed_its_socket(PeerUserLookup& peers, const Socket& socket) {
    beast::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return false;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return false;
    return peers.client_owner(local, remote).closed;
}

// The wire form of a response, into a buffer kept across a connection's
// requests.
void serialize(const Response& res, std::string& out) {
    out.clear();
    out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    const unsigned status = res.result_int();
    out += static_cast<char>('0' + status / 100 % 10);
    out += static_cast<char>('0' + status / 10 % 10);
    out += static_cast<char>('0' + status % 10);
    out += ' ';
    const beast::string_view reason = res.reason();
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& field : res) {
        const beast::string_view name = field.name_string();
        const beast::string_view value = field.value();
        out.append(name.data(), name.size());
        out += ": ";
        out.append(value.data(), value.size());
        out += "\r\n";
    }
    out += "\r\n";
    out += res.body();
}

}  // namespace

// ---- Lane --------------------------------------------------------------

// One I/O thread's io_context and the sessions on it. Deadlines are plain
// timestamps in the sessions; one coarse timer per lane closes the overdue
// ones, instead of a timer armed and cancelled around every operation.
class Lane {
public:
    explicit Lane(std::chrono::milliseconds period)
        : ioc(1), work_(net::make_work_guard(ioc)), sweep_(ioc), period_(period) {}

    net::io_context ioc;
    PeerUserLookup peers;  // used on the lane's thread only

    // Its thread may run already.
    void start() {
        net::post(ioc, [this] { arm(); });
    }
    // On the lane's thread. False once the lane is finishing: the session
    // is then to close at once, since no sweep would watch it.
    bool track(const std::shared_ptr<Session>& session) {
        if (finishing_) return false;
        sessions_.push_back(session);
        return true;
    }
    // Once its sessions are gone, the lane lets its io_context run out.
    void finish() {
        net::post(ioc, [this] {
            finishing_ = true;
            sweep();
        });
    }

private:
    void arm() {
        sweep_.expires_after(finishing_ ? std::min(period_, std::chrono::milliseconds(10)) : period_);
        sweep_.async_wait([this](beast::error_code ec) {
            if (!ec) sweep();
        });
    }
    void sweep();

    boost::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    net::steady_timer sweep_;
    const std::chrono::milliseconds period_;
    std::vector<std::weak_ptr<Session>> sessions_;
    bool finishing_ = false;
};

// ---- Session -----------------------------------------------------------

// One connection. Everything it does runs on its lane's one thread, one
// operation chain at a time, so it needs neither strand nor lock; other
// threads reach it only by posting.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Lane> lane, Socket socket, std::shared_ptr<ServerCore> core,
            std::shared_ptr<SessionSet> sessions, std::shared_ptr<CallsInFlight> calls, const ServerLimits& limits,
            std::shared_ptr<std::atomic<int>> refusals_lingering)
        : lane_(std::move(lane)),
          remote_(endpoint_text(socket)),
          socket_(std::move(socket)),
          core_(std::move(core)),
          sessions_(std::move(sessions)),
          calls_(std::move(calls)),
          limits_(limits),
          refusals_lingering_(std::move(refusals_lingering)) {
        context_.find = [this](const std::string& name) { return core_->find(name); };
        context_.listing = [this] { return core_->listing(); };
        context_.metrics = [this] { return core_->exposition(); };
        core_->metrics.server().connection_opened();
    }

    ~Session() {
        core_->metrics.server().connection_closed();
        sessions_->remove(this);
    }

    std::atomic<bool> idle{true};       // waiting for the first byte of a request
    std::atomic<bool> evicting{false};  // picked to make room

    void start() {
        net::post(lane_->ioc, [self = shared_from_this()] {
            if (!self->lane_->track(self)) return self->close_now();
            // An answer that follows a 100 Continue must not wait for the
            // client's delayed acknowledgement.
            beast::error_code ec;
            self->socket_.set_option(tcp::no_delay(true), ec);
            if (self->limits_.check_peer_user) {
                if (auto refusal = check_peer(self->lane_->peers, self->socket_, self->core_->events,
                                              self->core_->refused_peers))
                    return self->refuse_unread(std::move(*refusal));
            }
            self->do_read();
        });
    }

    // Safe from any thread: closes now, or after the answer being prepared.
    void stop_gently() {
        net::post(lane_->ioc, [self = shared_from_this()] {
            self->stopping_ = true;
            if (!self->in_call_ && !self->writing_) self->close_now();  // a stream ends with its socket
        });
    }

    // Safe from any thread: closes the connection if it is still idle.
    void evict() {
        net::post(lane_->ioc, [self = shared_from_this()] {
            if (self->idle.load(std::memory_order_relaxed) && !self->closed_) self->close_now();
            else self->evicting.store(false);
        });
    }

    // On the lane's thread.
    Clock::time_point deadline() const { return deadline_; }
    void expire() { close_now(); }

private:
    void close_now() {
        closed_ = true;
        deadline_ = kNoDeadline;
        idle.store(false, std::memory_order_relaxed);
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    // ---- reading a request: the whole of it within one deadline, so that
    // a client trickling bytes cannot hold the connection.

    void do_read() {
        if (closed_) return;
        if (stopping_) return close_now();
        deadline_ = Clock::now() + limits_.idle_timeout;
        idle.store(buffer_.size() == 0, std::memory_order_relaxed);
        if (buffer_.size() == 0) {
            // Between requests: what a large one grew is given back.
            if (buffer_.capacity() > kReadStart) buffer_.shrink_to_fit();
            read_chunk_ = kReadStart;
        }
        new_parser();
        header_seen_ = false;
        parse();
    }

    void new_parser() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
        // Until the target is known, as much as any function may take;
        // on_header narrows it to the target's own.
        body_limit_ = limits_.body_limit;
        parser_->body_limit(std::max(body_limit_, core_->largest_body_limit.load(std::memory_order_relaxed)));
        parser_->on_chunk_header(on_chunk_header_);
    }

    void parse() {
        while (buffer_.size() != 0) {
            if (!header_seen_) {
                if (!skip_empty_lines()) break;
                if (buffer_.size() == 0) break;
                if (!parse_header()) return;
                if (!header_seen_) break;
                if (on_header()) return;
                if (parser_->is_done()) return on_request();
                continue;
            }
            beast::error_code ec;
            chunk_line_seen_ = false;
            const beast::string_view before = pending();
            const std::size_t used = parser_->put(buffer_.data(), ec);
            if (chunk_line_seen_ && chunk_over_bounds(before.substr(0, used))) return;
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                if (parser_->chunked() && chunk_over_bounds(pending())) return;
                break;
            }
            if (ec) return refuse(ec);
            if (parser_->is_done()) return on_request();
        }
        read_more();
    }

    beast::string_view pending() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    // Empty lines before a request line are ignored, as clients that end a
    // body with an extra CRLF expect. False while a lone CR may still
    // become one.
    bool skip_empty_lines() {
        const beast::string_view data = pending();
        std::size_t i = 0;
        while (data.size() - i >= 2 && data[i] == '\r' && data[i + 1] == '\n') i += 2;
        buffer_.consume(i);
        return !(data.size() - i == 1 && data[i] == '\r');
    }

    // Until the header is whole, it is parsed from its first byte each time
    // more arrives. Given it in pieces, the parser would look again only
    // once the end of the header came, so a line that is malformed and
    // never ends would meet the timeout instead of the 400 it gets when it
    // comes in one piece. False when it has answered.
    bool parse_header() {
        new_parser();
        beast::error_code ec;
        const std::size_t used = parser_->put(buffer_.data(), ec);
        if (ec == http::error::need_more) return true;  // nothing consumed: the next attempt starts over
        buffer_.consume(used);
        if (ec) {
            refuse(ec);
            return false;
        }
        header_seen_ = true;
        header_bytes_ = used;
        return true;
    }

    // The parser keeps a chunk-size line, and after the last chunk the
    // trailer section, in the buffer until it ends: both are bounded here,
    // the trailers together with the header. `framing` begins where the
    // previous chunk's data ended. True when it has answered.
    bool chunk_over_bounds(beast::string_view framing) {
        if (framing.size() >= 2 && framing[0] == '\r' && framing[1] == '\n') framing.remove_prefix(2);
        const std::size_t eol = framing.find("\r\n");
        const std::size_t line = eol == beast::string_view::npos ? framing.size() : eol;
        if (line > kChunkLineLimit) {
            refuse_framing(http::status::bad_request, "InVornak:chunkLineTooLong",
                           "a chunk-size line exceeds " + std::to_string(kChunkLineLimit) + " bytes");
            return true;
        }
        if (eol == beast::string_view::npos) return false;
        // Only the last chunk's line is followed by anything but its data.
        const std::size_t trailers = framing.size() - eol - 2;
        if (header_bytes_ + trailers > limits_.header_limit) {
            refuse_framing(http::status::request_header_fields_too_large, "InVornak:headerTooLarge",
                           "request headers and trailers exceed " + std::to_string(limits_.header_limit) + " bytes");
            return true;
        }
        return false;
    }

    void refuse_framing(http::status status, const char* identifier, const std::string& message) {
        note_request(parser_->get().method_string(), parser_->get().target());
        send(http_handling::protocol_error_response(status, identifier, message));
    }

    void read_more() {
        socket_.async_read_some(buffer_.prepare(read_chunk_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->on_read_some(ec, n);
                                });
    }

    void on_read_some(beast::error_code ec, std::size_t n) {
        if (closed_) return;
        buffer_.commit(n);
        if (n == read_chunk_) read_chunk_ = std::min(2 * read_chunk_, kReadChunk);
        if (n) idle.store(false, std::memory_order_relaxed);
        // The client left, or went quiet past its deadline: nobody to answer.
        if (ec) return close_now();
        parse();
    }

    // True when it has taken over the connection.
    bool on_header() {
        const auto& header = parser_->get();
        if (auto refusal = http_handling::check_framing(header, parser_->chunked())) {
            note_request(header.method_string(), header.target());
            send(std::move(*refusal));
            return true;
        }
        if (core_->largest_body_limit.load(std::memory_order_relaxed) != 0) {
            body_limit_ = http_handling::body_limit_for(header, context_, limits_.body_limit);
            const boost::optional<std::uint64_t> length = parser_->content_length();
            if (length && *length > body_limit_) {
                refuse(http::error::body_limit);
                return true;
            }
            parser_->body_limit(body_limit_);
        }
        // A client that waits for leave to send its body (curl does, past a
        // small size) would otherwise sit out its own timeout first.
        auto expect = header.find(http::field::expect);
        if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && !parser_->is_done()) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(socket_, net::buffer(kContinue, sizeof kContinue - 1),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (self->closed_) return;
                                 if (ec) return self->close_now();
                                 self->parse();
                             });
            return true;
        }
        return false;
    }

    void refuse(beast::error_code ec) {
        note_request(parser_->get().method_string(), parser_->get().target());
        if (ec == http::error::body_limit) {
            Response res = http_handling::error_response(
                parser_->get(), http::status::payload_too_large, "InVornak:payloadTooLarge",
                "request body exceeds " + std::to_string(body_limit_) + " bytes", core_->cors.load());
            res.keep_alive(false);
            return send(std::move(res));
        }
        log_method_.clear();
        log_target_.clear();
        if (ec == http::error::header_limit)
            return send(http_handling::protocol_error_response(
                http::status::request_header_fields_too_large, "InVornak:headerTooLarge",
                "request headers exceed " + std::to_string(limits_.header_limit) + " bytes"));
        send(http_handling::protocol_error_response(http::status::bad_request, "InVornak:malformedRequest",
                                                    "malformed request: " + ec.message()));
    }

    void note_request(beast::string_view method, beast::string_view target) {
        started_ = Clock::now();
        log_method_.assign(method.data(), method.size());
        log_target_.assign(target.data(), target.size());
    }

    // ---- answering it

    void on_request() {
        request_ = parser_->release();
        note_request(request_.method_string(), request_.target());
        try {
            context_.cors = core_->cors.load();
            http_handling::Outcome outcome = http_handling::handle(request_, context_);
            if (outcome.response) return send(std::move(*outcome.response));
            if (outcome.event_stream) return hand_to_event_stream();
            begin_call(std::move(*outcome.call));
        } catch (const std::exception& e) {
            fail_request(e.what());
        } catch (...) {
            fail_request("unknown exception");
        }
    }

    // The console's stream takes the connection over for as long as its page
    // stays open: no deadline, never idle; a stop closes it like any other.
    // Streams leave the connections' count for a smaller one of their own,
    // so that open pages cannot keep every other client out.
    void hand_to_event_stream() {
        if (!sessions_->to_stream(this)) {
            Response res = http_handling::error_response(
                request_, http::status::service_unavailable, "InVornak:tooManyEventStreams",
                "the server already has " + std::to_string(sessions_->stream_cap()) +
                    " console event streams open; close a console page and reload",
                core_->cors.load());
            res.set(http::field::retry_after, "5");
            return send(std::move(res));
        }
        deadline_ = kNoDeadline;
        console::serve_events(socket_, request_, core_->console, shared_from_this());
    }

    void fail_request(const std::string& what) {
        core_->events.log("ERROR", "request handling failed",
                          {{"method", log_method_}, {"path", log_target_}, {"error", what}});
        send(http_handling::error_response(request_, http::status::internal_server_error, "InVornak:internalError",
                                           "the server failed to handle the request", core_->cors.load()));
    }

    // Holds the lane's work open until the call's answer is posted, so that
    // a stopping server waits for calls in flight; members are destroyed
    // guard first, session last.
    struct CallCompletion {
        // Counts the call as in flight until it is answered, or until the
        // runtime lets go of it unanswered.
        struct Counted {
            std::shared_ptr<CallsInFlight> calls;
            explicit Counted(std::shared_ptr<CallsInFlight> c) : calls(std::move(c)) { calls->begin(); }
            Counted(const Counted&) = delete;
            Counted& operator=(const Counted&) = delete;
            ~Counted() { reset(); }
            void reset() {
                if (calls) calls->end();
                calls.reset();
            }
        };
        explicit CallCompletion(std::shared_ptr<Session> s)
            : session(std::move(s)), work(net::make_work_guard(session->lane_->ioc)), counted(session->calls_) {}
        std::shared_ptr<Session> session;
        net::executor_work_guard<net::io_context::executor_type> work;
        Counted counted;
    };

    void begin_call(http_handling::CallPlan plan) {
        const std::int64_t id = core_->next_request_id.fetch_add(1);
        call_id_ = id;
        // A done is built only to close a start that was reported; without
        // one the hub would drop it anyway.
        const bool reported = core_->events.wants_request_events();
        if (reported) {
            auto context = boost::make_shared<RequestContext>();
            context->component = plan.component;
            context->function = plan.function;
            context->remote_endpoint = remote_;
            RequestStartInfo start;
            start.request_id = id;
            start.context = context;
            start.function_path = plan.component + "/" + plan.function;
            start.result_count = plan.result_count;
            start.arguments = plan.args;
            core_->events.request(RequestEvent(std::move(start)));
        }

        // The runtime bounds a call by its own timeout.
        deadline_ = kNoDeadline;
        in_call_ = true;
        // Valid inside the runtime's callbacks, which is where it is used.
        metrics::FunctionFigures* figures = metrics::kKept && plan.runtime ? plan.runtime->figures(plan.function) : nullptr;
        if (figures) figures->call_started();
        auto completion = std::make_shared<CallCompletion>(shared_from_this());
        auto done = [completion, id, reported, figures, started = started_](runtime::CallResult result) {
            std::shared_ptr<Session> self = std::move(completion->session);
            if (!self) return;  // called twice: ignore the second
            if (figures) figures->call_done(Clock::now() - started, result.error ? &result.error->identifier : nullptr);
            if (reported) {
                // The answer still needs them: the event shares the arrays' handles.
                RequestDoneInfo info;
                info.request_id = id;
                info.results = result.results;
                info.error = result.error;
                self->core_->events.request(RequestEvent(std::move(info)));
            }
            net::io_context& ioc = self->lane_->ioc;
            net::post(ioc, [self = std::move(self), result = std::move(result)]() mutable {
                self->on_call_done(std::move(result));
            });
            completion->work.reset();
            completion->counted.reset();
        };

        if (!plan.runtime) {
            runtime::CallResult unavailable;
            unavailable.http_status = 503;
            unavailable.error = ErrorInfo{"InVornak:unavailable", "component '" + plan.component + "' is not running", {}};
            return done(std::move(unavailable));
        }
        try {
            // On the session's executor: a warm call's answer completes here.
            call_ = plan.runtime->call(plan.function, std::move(plan.args), plan.result_count, done,
                                       socket_.get_executor());
            watch_for_hangup();
        } catch (const std::exception& e) {
            runtime::CallResult failed;
            failed.http_status = 500;
            failed.error = ErrorInfo{"InVornak:callFailed", e.what(), {}};
            done(std::move(failed));
        }
    }

    // A client that hangs up while its call still waits in the queue
    // withdraws the call. Bytes sent meanwhile (a pipelined request) end
    // the watch, and so does an end of input from a client that only shut
    // down its sending side: it still waits for the answer.
    void watch_for_hangup() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            char byte;
            const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const bool reset = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            if (reset || (n == 0 && peer_closed_its_socket(self->lane_->peers, self->socket_))) self->call_.cancel();
        });
    }

    void on_call_done(runtime::CallResult result) {
        in_call_ = false;
        call_ = {};
        beast::error_code ignored;
        socket_.cancel(ignored);  // the hang-up watch
        if (closed_) return;
        send(http_handling::call_response(request_, result, core_->cors.load()));
    }

    void send(Response res) {
        if (closed_) return;
        if (stopping_) res.keep_alive(false);
        status_ = res.result_int();
        core_->metrics.server().answered(status_);
        keep_alive_ = res.keep_alive();
        serialize(res, out_);
        deadline_ = Clock::now() + limits_.idle_timeout;
        writing_ = true;
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_write(ec);
        });
    }

    // A routine answer (a success outside any call) is logged at DEBUG only
    // for someone who can see it: a host's log handler or an open console
    // page. Kept for the console's backlog, it would be most of what the
    // server does for a GET /; calls and every failure are always logged.
    bool answer_heard() const {
        if (!core_->events.wants_log_events()) return false;
        if (status_ >= 400 || call_id_ != 0) return true;
        return core_->host_log_handlers->load(std::memory_order_relaxed) > 0 || core_->console->has_pages();
    }

    void on_write(beast::error_code ec) {
        writing_ = false;
        if (answer_heard() || (ec && core_->events.wants_log_events())) {
            // A success is routine; a client's mistake worth a look; the
            // server's (or a function's) failure a warning.
            const char* level = status_ >= 500 ? "WARN" : status_ >= 400 ? "INFO" : "DEBUG";
            std::map<std::string, std::string> props{{"method", log_method_},
                                                     {"path", log_target_},
                                                     {"status", std::to_string(status_)},
                                                     {"duration_ms", millis_text(Clock::now() - started_)},
                                                     {"remote", remote_}};
            if (ec) props["error"] = ec.message();
            // Joins the line to the request's start and done events.
            if (call_id_ != 0) props["request_id"] = std::to_string(call_id_);
            core_->events.log(level, "request answered", std::move(props));
        } else {
            core_->events.skip_log();
        }
        call_id_ = 0;
        if (closed_) return;
        if (ec) return close_now();
        if (!keep_alive_) return linger();
        do_read();
    }

    // Answers before reading anything, and leaves the connection to a
    // Refusal: the session ends, and its place under the cap is free.
    void refuse_unread(const Response& res);

    void linger() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close_now();
        deadline_ = Clock::now() + kLingerTime;
        lingered_ = 0;
        if (!discard_) discard_.reset(new char[kLingerChunk]);
        drain();
    }

    void drain() {
        socket_.async_read_some(net::buffer(discard_.get(), kLingerChunk),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->closed_) return;
            self->lingered_ += n;
            if (ec || self->lingered_ > kLingerBytes) return self->close_now();
            self->drain();
        });
    }

    // Declared first, so that its io_context outlives the socket.
    std::shared_ptr<Lane> lane_;
    std::string remote_;
    Socket socket_;
    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<SessionSet> sessions_;
    std::shared_ptr<CallsInFlight> calls_;
    const ServerLimits limits_;
    std::shared_ptr<std::atomic<int>> refusals_lingering_;
    std::size_t body_limit_ = 0;  // of the request being read
    http_handling::RouteContext context_;

    // Kept across the connection's requests, so their storage is reused.
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::string out_;
    std::string log_method_;
    std::string log_target_;

    Clock::time_point deadline_ = kNoDeadline;
    Clock::time_point started_{};
    std::int64_t call_id_ = 0;  // the request in hand reached a function
    int status_ = 0;
    bool keep_alive_ = false;
    bool header_seen_ = false;
    std::size_t header_bytes_ = 0;  // of the request in hand
    bool chunk_line_seen_ = false;  // by the last put()
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_ =
        [this](std::uint64_t, beast::string_view, beast::error_code&) { chunk_line_seen_ = true; };
    bool in_call_ = false;
    bool writing_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    std::unique_ptr<char[]> discard_;  // only while lingering
    std::size_t lingered_ = 0;
    std::size_t read_chunk_ = kReadStart;
    runtime::ComponentRuntime::CallHandle call_;
};

void Lane::sweep() {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < sessions_.size();) {
        std::shared_ptr<Session> session = sessions_[i].lock();
        if (!session) {
            sessions_[i] = std::move(sessions_.back());
            sessions_.pop_back();
            continue;
        }
        if (session->deadline() <= now) session->expire();
        ++i;
    }
    if (finishing_ && sessions_.empty()) {
        sweep_.cancel();
        work_.reset();
        return;
    }
    arm();
}

// ---- SessionSet --------------------------------------------------------

SessionSet::Admission SessionSet::admit() {
    // Sessions looked at are let go after the lock: one may be the last
    // owner, and a session removes itself under that lock.
    std::vector<std::shared_ptr<Session>> seen;
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Admission::Closed;
    // Evictions finish on other threads; a little room over the cap lets a
    // new connection in meanwhile without letting the count run away.
    if (admitted_ < cap_ || (admitted_ < cap_ + cap_ / 8 + 1 && evict_idle(seen))) {
        ++admitted_;
        return Admission::Admitted;
    }
    return Admission::Full;
}

bool SessionSet::evict_idle(std::vector<std::shared_ptr<Session>>& seen) {
    seen.reserve(sessions_.size());
    for (auto& entry : sessions_) {
        std::shared_ptr<Session> s = entry.second.session.lock();
        if (!s) continue;
        seen.push_back(s);
        if (s->idle.load(std::memory_order_relaxed) && !s->evicting.exchange(true)) {
            s->evict();
            return true;
        }
    }
    return false;
}

bool SessionSet::add(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    sessions_[session.get()] = Entry{session, false};
    return true;
}

void SessionSet::remove(const Session* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session);
    const bool stream = it != sessions_.end() && it->second.stream;
    if (it != sessions_.end()) sessions_.erase(it);
    std::size_t& count = stream ? streams_ : admitted_;
    if (count > 0) --count;
}

bool SessionSet::to_stream(const Session* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || streams_ >= stream_cap_) return false;
    if (!it->second.stream) {
        it->second.stream = true;
        ++streams_;
        if (admitted_ > 0) --admitted_;
    }
    return true;
}

void SessionSet::stop_all() {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& entry : sessions_)
            if (auto s = entry.second.session.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->stop_gently();
}

// ---- CallsInFlight -----------------------------------------------------

void CallsInFlight::begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
}

void CallsInFlight::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) idle_.notify_all();
}

bool CallsInFlight::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
}

// ---- Refusal -----------------------------------------------------------

// A refused connection (over the cap, or of another user), answered at
// once. What the client sends is then read away for a moment before the
// close: closing with its request unread would reset the connection, and the
// client would mostly see the reset instead of the answer.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
    static constexpr std::chrono::seconds kLingerTime{1};
    static constexpr std::size_t kLingerBytes = 64 * 1024;
    static constexpr int kMaxLingering = 64;  // past it, refusals close at once

    // Writes `answer` and closes: after lingering while fewer than
    // kMaxLingering do, else at once. The count is checked before it is
    // added to, on the listener's thread and the I/O threads, so it may pass
    // the bound by one per thread.
    static void answer(Socket socket, std::string answer, const std::shared_ptr<std::atomic<int>>& lingering) {
        if (lingering->load() < kMaxLingering) {
            try {
                return std::make_shared<Refusal>(std::move(socket), answer, lingering)->start();
            } catch (const std::exception&) {
                // Out of memory: closed at once below.
            }
        }
        beast::error_code ec;
        socket.non_blocking(true, ec);
        if (!ec) socket.write_some(net::buffer(answer), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    Refusal(Socket socket, std::string answer, std::shared_ptr<std::atomic<int>> lingering)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          answer_(std::move(answer)),
          lingering_(std::move(lingering)) {
        ++*lingering_;
    }
    ~Refusal() { --*lingering_; }

    // On any thread; everything after runs on the socket's executor.
    void start() {
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            self->timer_.expires_after(kLingerTime);
            self->timer_.async_wait([self](beast::error_code) { self->finish(); });
            net::async_write(self->socket_, net::buffer(self->answer_),
                             [self](beast::error_code ec, std::size_t) {
                                 if (ec) return self->finish();
                                 self->socket_.shutdown(tcp::socket::shutdown_send, ec);
                                 self->drain();
                             });
        });
    }

private:
    void drain() {
        if (done_) return;
        socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->read_ += n;
            if (ec || self->read_ > kLingerBytes) return self->finish();
            self->drain();
        });
    }

    void finish() {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        beast::error_code ignored;
        socket_.close(ignored);
    }

    Socket socket_;
    net::steady_timer timer_;
    std::string answer_;
    std::shared_ptr<std::atomic<int>> lingering_;
    std::array<char, 4096> discard_{};
    std::size_t read_ = 0;
    bool done_ = false;
};

void Session::refuse_unread(const Response& res) {
    std::string answer;
    serialize(res, answer);
    closed_ = true;
    deadline_ = kNoDeadline;
    idle.store(false, std::memory_order_relaxed);
    Refusal::answer(std::move(socket_), std::move(answer), refusals_lingering_);
}

// ---- Listener ----------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(tcp::acceptor acceptor, std::vector<std::shared_ptr<Lane>> lanes, std::shared_ptr<ServerCore> core,
             std::shared_ptr<SessionSet> sessions, std::shared_ptr<CallsInFlight> calls, const ServerLimits& limits)
        : acceptor_(std::move(acceptor)),
          retry_(acceptor_.get_executor()),
          lanes_(std::move(lanes)),
          core_(std::move(core)),
          sessions_(std::move(sessions)),
          calls_(std::move(calls)),
          limits_(limits) {}

    // The acceptor lives on one lane; these post to it.
    void run() { net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->do_accept(); }); }

    void close() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            self->closed_ = true;
            beast::error_code ec;
            self->acceptor_.close(ec);
            self->retry_.cancel();
        });
    }

private:
    void do_accept() {
        if (closed_) return;
        std::shared_ptr<Lane> lane = lanes_[next_lane_++ % lanes_.size()];
        acceptor_.async_accept(lane->ioc, [self = shared_from_this(), lane](beast::error_code ec, Socket socket) {
            self->on_accept(ec, std::move(socket), lane);
        });
    }

    void on_accept(beast::error_code ec, Socket socket, const std::shared_ptr<Lane>& lane) {
        if (closed_) return;
        if (ec) return on_accept_error(ec);
        failures_ = 0;
        switch (sessions_->admit()) {
        case SessionSet::Admission::Closed:
            return;
        case SessionSet::Admission::Full:
            core_->metrics.server().connection_refused();
            refuse(socket);
            break;
        case SessionSet::Admission::Admitted:
            core_->metrics.server().connection_accepted();
            full_reported_ = false;
            try {
                auto session = std::make_shared<Session>(lane, std::move(socket), core_, sessions_, calls_, limits_,
                                                        lingering_);
                // A stop since admit() has closed the set: the session ends unstarted.
                if (sessions_->add(session)) session->start();
            } catch (const std::exception& e) {
                sessions_->remove(nullptr);  // gives the admission back
                core_->events.log("ERROR", "could not open a session", {{"error", e.what()}});
            }
            break;
        }
        do_accept();
    }

    void on_accept_error(beast::error_code ec) {
        // Out of descriptors the failure repeats until some are freed: pause
        // instead of spinning, and say so once. A stray failure (a
        // connection reset before it was accepted) is retried at once.
        const bool exhausted = ec == net::error::no_descriptors || ec.value() == ENFILE;
        if (failures_++ == 0)
            core_->events.log("WARN", exhausted ? "accept failed: no file descriptors left" : "accept failed",
                              {{"error", ec.message()}});
        if (!exhausted && failures_ < 8) return do_accept();
        retry_.expires_after(std::chrono::milliseconds(exhausted ? 100 : 20));
        retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
            if (!wait_ec) self->do_accept();
        });
    }

    // Over the cap with no idle connection to close: the answer goes out at
    // once, without waiting for the request, and the connection closes
    // after a short lingering read.
    void refuse(Socket& socket) {
        if (!full_reported_) {
            full_reported_ = true;
            core_->events.log("WARN", "connection refused: too many connections",
                              {{"limit", std::to_string(sessions_->cap())}});
        }
        const std::string body = "{\"error\":{\"identifier\":\"InVornak:tooManyConnections\",\"message\":\"the server "
                                 "already has " + std::to_string(sessions_->cap()) + " connections open\"}}";
        const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                   "Cache-Control: no-store\r\nRetry-After: 1\r\nConnection: close\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Refusal::answer(std::move(socket), answer, lingering_);
    }

    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::vector<std::shared_ptr<Lane>> lanes_;
    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<SessionSet> sessions_;
    std::shared_ptr<CallsInFlight> calls_;
    const ServerLimits limits_;
    std::shared_ptr<std::atomic<int>> lingering_ = std::make_shared<std::atomic<int>>(0);  // refusals still open
    std::size_t next_lane_ = 0;
    unsigned failures_ = 0;
    bool full_reported_ = false;
    bool closed_ = false;
};

// ---- Network -----------------------------------------------------------

std::size_t connection_cap(const ServerLimits& limits) {
    std::size_t cap = std::max<std::size_t>(limits.max_connections, 1);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        cap = std::min<std::size_t>(cap, std::max<std::size_t>(files.rlim_cur / 2, 1));
    return cap;
}

Network::Network(std::shared_ptr<ServerCore> core, const ServerLimits& limits)
    : core_(std::move(core)),
      limits_(limits),
      sessions_(std::make_shared<SessionSet>(connection_cap(limits), limits.max_event_streams)),
      calls_(std::make_shared<CallsInFlight>()) {
    const unsigned int count = limits.io_threads == 0 ? 1 : limits.io_threads;
    // Coarse enough to cost nothing, fine enough that a deadline is kept
    // to within an eighth of the timeout.
    const auto period = std::clamp<std::chrono::milliseconds>(limits.idle_timeout / 8, std::chrono::milliseconds(5),
                                                              std::chrono::milliseconds(500));
    for (unsigned int i = 0; i < count; ++i) lanes_.push_back(std::make_shared<Lane>(period));
}

Network::~Network() { join(); }

net::io_context& Network::listener_context() { return lanes_.front()->ioc; }

std::size_t Network::lane_count() const { return lanes_.size(); }

void Network::run_lane(std::size_t index) { lanes_.at(index)->ioc.run(); }

void Network::start(tcp::acceptor acceptor) {
    for (auto& lane : lanes_) lane->start();
    listener_ = std::make_shared<Listener>(std::move(acceptor), lanes_, core_, sessions_, calls_, limits_);
    listener_->run();
}

void Network::stop_accepting() {
    if (listener_) listener_->close();
    sessions_->stop_all();
}

bool Network::wait_for_calls(std::chrono::milliseconds grace) { return calls_->wait_idle(grace); }

void Network::join() {
    if (finished_) return;
    finished_ = true;
    for (auto& lane : lanes_) lane->finish();
}

}  // namespace in_vornak
}  // namespace navo
