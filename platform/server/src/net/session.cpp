// What a session does, operation by operation: reading and framing a request,
// answering it or calling a function for it, writing, lingering, draining.
#include "net/session.hpp"

#include "console/console.hpp"
#include "net/calls_in_flight.hpp"
#include "net/lane.hpp"
#include "net/refusal.hpp"
#include "net/session_set.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>

namespace navo {
namespace in_vornak {

namespace {

// After an answer that ends the connection, the client may still be sending
// (a body over the limit); reading that away before closing keeps the
// answer from being lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 8u << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLingerChunk = 16 * 1024;
// A request body's and an answer's storage stay with the connection for its
// next call up to this size; a larger call's is given back once done.
constexpr std::size_t kKeptCallBuffer = 2u << 20;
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
// With `results` only their body's opening follows the header.
void serialize(const Response& res, std::string& out, bool results = false) {
    const std::size_t body = results ? http_handling::kResultsOpen.size() : res.body().size();
    if (out.capacity() > kKeptCallBuffer && out.capacity() / 2 > body) std::string().swap(out);
    out.clear();
    out.reserve(256 + body);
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
    if (!results) out += res.body();
    else out.append(http_handling::kResultsOpen.data(), http_handling::kResultsOpen.size());
}

}  // namespace

Session::Session(std::shared_ptr<Lane> lane, Socket socket, std::shared_ptr<ServerCore> core,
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

Session::~Session() {
    core_->metrics.server().connection_closed();
    sessions_->remove(this);
}

void Session::start() {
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

void Session::stop_gently() {
    net::post(lane_->ioc, [self = shared_from_this()] {
        self->stopping_ = true;
        if (!self->in_call_ && !self->writing_) self->close_now();  // a stream ends with its socket
    });
}

void Session::evict() {
    net::post(lane_->ioc, [self = shared_from_this()] {
        if (self->idle.load(std::memory_order_relaxed) && !self->closed_) self->close_now();
        else self->evicting.store(false);
    });
}

void Session::close_now() {
    closed_ = true;
    deadline_ = kNoDeadline;
    idle.store(false, std::memory_order_relaxed);
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
}

// ---- reading a request: the whole of it within one deadline, so that
// a client trickling bytes cannot hold the connection.

void Session::do_read() {
    if (closed_) return;
    if (stopping_) return close_now();
    deadline_ = Clock::now() + limits_.idle_timeout;
    idle.store(buffer_.size() == 0, std::memory_order_relaxed);
    if (buffer_.size() == 0) {
        // Between requests: what a large one grew is given back.
        if (buffer_.capacity() > kReadStart) buffer_.shrink_to_fit();
        read_chunk_ = kReadStart;
    }
    // The next body goes where the last one was, unless that grew large.
    if (request_.body().capacity() <= kKeptCallBuffer) body_ = std::move(request_.body());
    request_.body() = std::string();
    header_seen_ = false;  // parse_header() makes the request's parser
    parse();
}

void Session::new_parser() {
    // A header begun again leaves its storage in the parser (a released
    // parser, none).
    if (parser_ && parser_->get().body().capacity() > body_.capacity()) body_ = std::move(parser_->get().body());
    body_.clear();
    parser_.emplace(std::piecewise_construct, std::make_tuple(std::move(body_)));
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
    // Until the target is known, as much as any function may take;
    // on_header narrows it to the target's own.
    body_limit_ = limits_.body_limit;
    parser_->body_limit(std::max(body_limit_, core_->largest_body_limit.load(std::memory_order_relaxed)));
    parser_->on_chunk_header(on_chunk_header_);
}

void Session::parse() {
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

beast::string_view Session::pending() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
}

// Empty lines before a request line are ignored, as clients that end a
// body with an extra CRLF expect. False while a lone CR may still
// become one.
bool Session::skip_empty_lines() {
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
bool Session::parse_header() {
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
bool Session::chunk_over_bounds(beast::string_view framing) {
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

void Session::refuse_framing(http::status status, const char* identifier, const std::string& message) {
    note_request(parser_->get().method_string(), parser_->get().target());
    send(http_handling::protocol_error_response(status, identifier, message));
}

void Session::read_more() {
    socket_.async_read_some(buffer_.prepare(read_chunk_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->on_read_some(ec, n);
                            });
}

void Session::on_read_some(beast::error_code ec, std::size_t n) {
    if (closed_) return;
    buffer_.commit(n);
    if (n == read_chunk_) read_chunk_ = std::min(2 * read_chunk_, kReadChunk);
    if (n) idle.store(false, std::memory_order_relaxed);
    // The client left, or went quiet past its deadline: nobody to answer.
    if (ec) return close_now();
    parse();
}

// True when it has taken over the connection.
bool Session::on_header() {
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

void Session::refuse(beast::error_code ec) {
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

void Session::note_request(beast::string_view method, beast::string_view target) {
    started_ = Clock::now();
    log_method_.assign(method.data(), method.size());
    log_target_.assign(target.data(), target.size());
}

// ---- answering it

void Session::on_request() {
    request_ = parser_->release();
    note_request(request_.method_string(), request_.target());
    try {
        context_.cors = core_->cors.load();
        // Asked once, so that a call's start and done events agree. Host
        // arrays are built only for someone who reads them.
        host_hears_ = core_->events.wants_request_events(EventHub::Lane::host);
        reported_ = host_hears_ || core_->events.wants_request_events(EventHub::Lane::server);
        context_.arrays_up_to = host_hears_ ? SIZE_MAX : reported_ ? console::kShownElements : 0;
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
void Session::hand_to_event_stream() {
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

void Session::fail_request(const std::string& what) {
    core_->events.log("ERROR", "request handling failed",
                      {{"method", log_method_}, {"path", log_target_}, {"error", what}});
    send(http_handling::error_response(request_, http::status::internal_server_error, "InVornak:internalError",
                                       "the server failed to handle the request", core_->cors.load()));
}

// Holds the lane's work open until the call's answer is posted, so that
// a stopping server waits for calls in flight; members are destroyed
// guard first, session last.
struct Session::CallCompletion {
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

void Session::begin_call(http_handling::CallPlan plan) {
    const std::int64_t id = core_->next_request_id.fetch_add(1);
    call_id_ = id;
    // A done is built only to close a start that was reported; without
    // one the hub would drop it anyway.
    const bool reported = reported_;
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
        start.arguments = std::move(plan.args);
        start.elements_not_built = plan.elements_not_built;
        core_->events.request(RequestEvent(std::move(start)));
    }

    // The runtime bounds a call by its own timeout.
    deadline_ = kNoDeadline;
    in_call_ = true;
    // Valid inside the runtime's callbacks, which is where it is used.
    metrics::FunctionFigures* figures = metrics::kKept && plan.runtime ? plan.runtime->figures(plan.function) : nullptr;
    if (figures) figures->call_started();
    auto completion = std::make_shared<CallCompletion>(shared_from_this());
    const std::size_t results_up_to = host_hears_ ? SIZE_MAX : console::kShownElements;
    auto done = [completion, id, reported, results_up_to, figures, started = started_](runtime::CallResult result) {
        std::shared_ptr<Session> self = std::move(completion->session);
        if (!self) return;  // called twice: ignore the second
        if (figures) figures->call_done(Clock::now() - started, result.error ? &result.error->identifier : nullptr);
        if (reported) {
            // The answer still needs them: the event shares the arrays' handles.
            RequestDoneInfo info;
            info.request_id = id;
            if (!result.text) info.results = result.results;
            else if (result.text->list.elements <= results_up_to) info.results = runtime::result_arrays(*result.text);
            else info.elements_not_built = result.text->list.elements;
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
        call_ = plan.runtime->call_passing(plan.function, plan.args_json.in(request_.body()), plan.result_count, done,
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
void Session::watch_for_hangup() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return;
        char byte;
        const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool reset = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        if (reset || (n == 0 && peer_closed_its_socket(self->lane_->peers, self->socket_))) self->call_.cancel();
    });
}

void Session::on_call_done(runtime::CallResult result) {
    in_call_ = false;
    call_ = {};
    beast::error_code ignored;
    socket_.cancel(ignored);  // the hang-up watch
    if (closed_) return;
    if (result.text && result.http_status == 200 && !result.error) {
        // Written from the answer line itself: the results are a large
        // call's bulk.
        answer_ = std::move(*result.text);
        const beast::string_view results = answer_->results();
        return send(http_handling::results_head(request_, http_handling::results_body_size(results), core_->cors.load()),
                    results);
    }
    send(http_handling::call_response(request_, result, core_->cors.load()));
}

void Session::send(Response res, beast::string_view results) {
    if (closed_) return;
    if (stopping_) res.keep_alive(false);
    status_ = res.result_int();
    core_->metrics.server().answered(status_);
    keep_alive_ = res.keep_alive();
    serialize(res, out_, !results.empty());
    deadline_ = Clock::now() + limits_.idle_timeout;
    writing_ = true;
    auto written = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); };
    if (results.empty()) return net::async_write(socket_, net::buffer(out_), std::move(written));
    const std::array<net::const_buffer, 3> pieces{
        net::buffer(out_), net::buffer(results.data(), results.size()),
        net::buffer(http_handling::kResultsClose.data(), http_handling::kResultsClose.size())};
    net::async_write(socket_, pieces, std::move(written));
}

// A routine answer (a success outside any call) is logged at DEBUG only for
// someone who can see it: a host's log handler or an open console page. Kept
// for the console's backlog, it would be most of what the server does for a
// GET /; calls and every failure are always logged.
bool Session::answer_heard() const {
    if (!core_->events.wants_log_events()) return false;
    if (status_ >= 400 || call_id_ != 0) return true;
    return core_->host_log_handlers->load(std::memory_order_relaxed) > 0 || core_->console->has_pages();
}

void Session::on_write(beast::error_code ec) {
    writing_ = false;
    answer_.reset();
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

void Session::refuse_unread(const Response& res) {
    std::string answer;
    serialize(res, answer);
    closed_ = true;
    deadline_ = kNoDeadline;
    idle.store(false, std::memory_order_relaxed);
    Refusal::answer(std::move(socket_), std::move(answer), refusals_lingering_);
}

void Session::linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    deadline_ = Clock::now() + kLingerTime;
    lingered_ = 0;
    if (!discard_) discard_.reset(new char[kLingerChunk]);
    drain();
}

void Session::drain() {
    socket_.async_read_some(net::buffer(discard_.get(), kLingerChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        if (self->closed_) return;
        self->lingered_ += n;
        if (ec || self->lingered_ > kLingerBytes) return self->close_now();
        self->drain();
    });
}

}  // namespace in_vornak
}  // namespace navo
