#include "connection.hpp"

#include "console/console.hpp"
#include "runtime/component_runtime.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/make_shared.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>

namespace navo {
namespace in_vornak {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using http_handling::Request;
using http_handling::Response;

// ---- ServerCore --------------------------------------------------------

boost::optional<http_handling::ComponentView> ServerCore::find(const std::string& name) const {
    std::lock_guard<std::mutex> lock(components_mutex);
    auto it = components.find(name);
    if (it == components.end()) return boost::none;
    return http_handling::ComponentView{it->second->name, it->second->definition.public_functions, it->second->runtime};
}

std::vector<http_handling::ComponentView> ServerCore::list() const {
    std::lock_guard<std::mutex> lock(components_mutex);
    std::vector<http_handling::ComponentView> views;
    views.reserve(components.size());
    for (const auto& entry : components)
        views.push_back({entry.second->name, entry.second->definition.public_functions, nullptr});
    return views;
}

void ServerCore::withdraw(const std::shared_ptr<Deployed>& deployed) {
    std::shared_ptr<runtime::ComponentRuntime> runtime;
    {
        std::lock_guard<std::mutex> lock(components_mutex);
        auto it = components.find(deployed->name);
        if (it == components.end() || it->second != deployed) return;
        components.erase(it);
        runtime = std::move(deployed->runtime);
    }
    // Outside the lock: shutting down waits for the workers to exit.
    if (runtime) runtime->shutdown();
    events.log("INFO", "component withdrawn", {{"component", deployed->name}});
}

// ---- Session -----------------------------------------------------------

namespace {

std::string endpoint_text(const tcp::socket& socket) {
    beast::error_code ec;
    tcp::endpoint ep = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    std::string address = ep.address().to_string();
    if (ep.address().is_v6()) address = "[" + address + "]";
    return address + ":" + std::to_string(ep.port());
}

std::string millis_text(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::chrono::duration<double, std::milli>(d).count());
    return text;
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == beast::error_code(http::error::bad_target).category();
}

// After an answer that ends the connection, the client may still be sending
// (a body over the limit); reading that away before closing keeps the
// answer from being lost to a reset.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 8u << 20;

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<net::io_context> ioc, tcp::socket socket, std::shared_ptr<ServerCore> core,
            std::shared_ptr<SessionSet> sessions, const ServerLimits& limits)
        : ioc_(std::move(ioc)),
          remote_(endpoint_text(socket)),
          stream_(std::move(socket)),
          core_(std::move(core)),
          sessions_(std::move(sessions)),
          limits_(limits) {}

    ~Session() { sessions_->remove(this); }

    void run() {
        if (!sessions_->add(shared_from_this())) return;  // the server is stopping
        net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::do_read, shared_from_this()));
    }

    // Safe from any thread.
    void close() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close_now(); });
    }

private:
    void close_now() {
        closed_ = true;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    void do_read() {
        if (closed_) return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
        parser_->body_limit(limits_.body_limit);
        stream_.expires_after(limits_.idle_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    void on_header(beast::error_code ec, std::size_t n) {
        if (closed_) return;
        if (ec) return on_read(ec, n);
        if (auto refusal = http_handling::check_framing(parser_->get(), parser_->chunked())) {
            started_ = std::chrono::steady_clock::now();
            return send(std::move(*refusal), parser_->get().method_string(), parser_->get().target());
        }
        // A client that waits for leave to send its body (curl does, past a
        // small size) would otherwise sit out its own timeout first.
        auto expect = parser_->get().find(http::field::expect);
        if (expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue") &&
            !parser_->is_done()) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (self->closed_) return;
                                 if (ec) return self->close_now();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (closed_) return;
        started_ = std::chrono::steady_clock::now();
        // The client left or went quiet: nobody waits for an answer.
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == beast::error::timeout)
            return close_now();
        if (ec == http::error::body_limit) {
            Response res = http_handling::error_response(
                parser_->get(), http::status::payload_too_large, "InVornak:payloadTooLarge",
                "request body exceeds " + std::to_string(limits_.body_limit) + " bytes", core_->cors.load());
            res.keep_alive(false);
            return send(std::move(res), parser_->get().method_string(), parser_->get().target());
        }
        if (ec == http::error::header_limit)
            return send(http_handling::protocol_error_response(http::status::request_header_fields_too_large,
                                                               "InVornak:headerTooLarge",
                                                               "request headers exceed " +
                                                                   std::to_string(limits_.header_limit) + " bytes"),
                        {}, {});
        if (ec && is_parse_error(ec))
            return send(http_handling::protocol_error_response(http::status::bad_request, "InVornak:malformedRequest",
                                                               "malformed request: " + ec.message()),
                        {}, {});
        if (ec) return close_now();  // reset, aborted: nobody to answer

        Request req = parser_->release();
        std::string method(req.method_string());
        std::string target(req.target());
        try {
            http_handling::RouteContext ctx;
            ctx.cors = core_->cors.load();
            ctx.find = [this](const std::string& name) { return core_->find(name); };
            ctx.list = [this] { return core_->list(); };
            http_handling::Outcome outcome = http_handling::handle(req, ctx);
            if (outcome.response) return send(std::move(*outcome.response), method, target);
            if (outcome.event_stream) {
                stream_.expires_never();  // a stream waits as long as its page stays open
                return console::serve_events(stream_.socket(), std::shared_ptr<EventHub>(core_, &core_->events),
                                             shared_from_this());
            }
            begin_call(std::move(req), std::move(*outcome.call));
        } catch (const std::exception& e) {
            fail_request(req, method, target, e.what());
        } catch (...) {
            fail_request(req, method, target, "unknown exception");
        }
    }

    void fail_request(const Request& req, const std::string& method, const std::string& target, const std::string& what) {
        core_->events.log("ERROR", "request handling failed", {{"method", method}, {"path", target}, {"error", what}});
        send(http_handling::error_response(req, http::status::internal_server_error, "InVornak:internalError",
                                           "the server failed to handle the request", core_->cors.load()),
             method, target);
    }

    // Holds the io_context's work open until the call's answer is posted, so
    // that a stopping server waits for calls in flight; members are destroyed
    // guard first, session last.
    struct CallCompletion {
        std::shared_ptr<Session> session;
        net::executor_work_guard<net::io_context::executor_type> work;
    };

    void begin_call(Request req, http_handling::CallPlan plan) {
        const std::int64_t id = core_->next_request_id.fetch_add(1);
        call_id_ = id;
        request_ = std::move(req);
        if (core_->events.wants_request_events()) {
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

        auto completion = std::make_shared<CallCompletion>(CallCompletion{shared_from_this(), net::make_work_guard(*ioc_)});
        auto done = [completion, id](runtime::CallResult result) {
            std::shared_ptr<Session> self = std::move(completion->session);
            if (!self) return;  // called twice: ignore the second
            RequestDoneInfo info;
            info.request_id = id;
            info.results = result.results;
            info.error = result.error;
            self->core_->events.request(RequestEvent(std::move(info)));
            auto executor = self->stream_.get_executor();
            net::post(executor, [self = std::move(self), result = std::move(result)]() mutable {
                self->on_call_done(std::move(result));
            });
            completion->work.reset();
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
                                       stream_.get_executor());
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
    // the watch.
    void watch_for_hangup() {
        stream_.socket().async_wait(
            tcp::socket::wait_read,
            net::bind_executor(stream_.get_executor(), [self = shared_from_this()](beast::error_code ec) {
                if (ec || self->closed_) return;
                char byte;
                const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) self->call_.cancel();
            }));
    }

    void on_call_done(runtime::CallResult result) {
        call_ = {};
        beast::error_code ignored;
        stream_.socket().cancel(ignored);  // the hang-up watch
        if (closed_) return;
        std::string method(request_.method_string());
        std::string target(request_.target());
        send(http_handling::call_response(request_, result, core_->cors.load()), method, target);
    }

    void send(Response res, beast::string_view method, beast::string_view target) {
        if (closed_) return;
        response_ = std::make_shared<Response>(std::move(res));
        method_ = std::string(method);
        target_ = std::string(target);
        stream_.expires_after(limits_.idle_timeout);
        http::async_write(stream_, *response_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
    }

    void on_write(beast::error_code ec, std::size_t) {
        const int status = response_->result_int();
        const bool keep_alive = response_->keep_alive();
        response_.reset();
        if (core_->events.wants_log_events()) {
            std::string level = status >= 500 ? "WARN" : "INFO";
            std::map<std::string, std::string> props{
                {"method", method_},
                {"path", target_},
                {"status", std::to_string(status)},
                {"duration_ms", millis_text(std::chrono::steady_clock::now() - started_)},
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
        if (!keep_alive) return linger();
        do_read();
    }

    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close_now();
        stream_.expires_after(kLingerTime);
        lingered_ = 0;
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (self->closed_) return;
            self->lingered_ += n;
            if (ec || self->lingered_ > kLingerBytes) return self->close_now();
            self->drain();
        });
    }

    // Declared first so that the io_context outlives the stream.
    std::shared_ptr<net::io_context> ioc_;
    std::string remote_;
    beast::tcp_stream stream_;
    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<SessionSet> sessions_;
    ServerLimits limits_;

    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    std::shared_ptr<Response> response_;
    std::string method_;
    std::string target_;
    std::chrono::steady_clock::time_point started_{};
    std::int64_t call_id_ = 0;  // the request in hand reached a function
    std::array<char, 16384> discard_{};
    std::size_t lingered_ = 0;
    bool closed_ = false;
    runtime::ComponentRuntime::CallHandle call_;
};

// ---- SessionSet --------------------------------------------------------

bool SessionSet::add(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    sessions_[session.get()] = session;
    return true;
}

void SessionSet::remove(const Session* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(session);
}

void SessionSet::close_all() {
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& entry : sessions_)
            if (auto s = entry.second.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->close();
}

// ---- Listener ----------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<net::io_context> ioc, tcp::acceptor acceptor, std::shared_ptr<ServerCore> core,
             std::shared_ptr<SessionSet> sessions, const ServerLimits& limits)
        : ioc_(std::move(ioc)),
          acceptor_(std::move(acceptor)),
          retry_(acceptor_.get_executor()),
          core_(std::move(core)),
          sessions_(std::move(sessions)),
          limits_(limits) {}

    void run() { net::dispatch(acceptor_.get_executor(), beast::bind_front_handler(&Listener::do_accept, shared_from_this())); }

    void close() {
        net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
            self->closed_ = true;
            beast::error_code ec;
            self->acceptor_.close(ec);
            self->retry_.cancel();
        });
    }

private:
    void do_accept() {
        if (closed_) return;
        acceptor_.async_accept(net::make_strand(*ioc_), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (closed_) return;
        if (ec) {
            // A stray failure (a connection reset before it was accepted, no
            // descriptors left) must not end the server; a short pause keeps
            // a lasting one from spinning.
            core_->events.log("WARN", "accept failed", {{"error", ec.message()}});
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([self = shared_from_this()](beast::error_code) { self->do_accept(); });
            return;
        }
        try {
            std::make_shared<Session>(ioc_, std::move(socket), core_, sessions_, limits_)->run();
        } catch (const std::exception& e) {
            core_->events.log("ERROR", "could not open a session", {{"error", e.what()}});
        }
        do_accept();
    }

    std::shared_ptr<net::io_context> ioc_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    std::shared_ptr<ServerCore> core_;
    std::shared_ptr<SessionSet> sessions_;
    ServerLimits limits_;
    bool closed_ = false;
};

std::shared_ptr<Listener> start_listener(std::shared_ptr<net::io_context> ioc, tcp::acceptor acceptor,
                                         std::shared_ptr<ServerCore> core, std::shared_ptr<SessionSet> sessions,
                                         const ServerLimits& limits) {
    auto listener = std::make_shared<Listener>(std::move(ioc), std::move(acceptor), std::move(core), std::move(sessions), limits);
    listener->run();
    return listener;
}

void close_listener(const std::shared_ptr<Listener>& listener) {
    if (listener) listener->close();
}

}  // namespace in_vornak
}  // namespace navo
