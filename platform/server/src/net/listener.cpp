// Accepting, admission under the cap, the refusal past it, and the pause
// after an accept error.
#include "net/listener.hpp"

#include "net/lane.hpp"
#include "net/refusal.hpp"
#include "net/session.hpp"
#include "net/session_set.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <exception>
#include <string>

namespace navo {
namespace in_vornak {

Listener::Listener(tcp::acceptor acceptor, std::vector<std::shared_ptr<Lane>> lanes, std::shared_ptr<ServerCore> core,
                   std::shared_ptr<SessionSet> sessions, std::shared_ptr<CallsInFlight> calls, const ServerLimits& limits)
    : acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      lanes_(std::move(lanes)),
      core_(std::move(core)),
      sessions_(std::move(sessions)),
      calls_(std::move(calls)),
      limits_(limits) {}

void Listener::run() { net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->do_accept(); }); }

void Listener::close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        self->closed_ = true;
        beast::error_code ec;
        self->acceptor_.close(ec);
        self->retry_.cancel();
    });
}

void Listener::do_accept() {
    if (closed_) return;
    std::shared_ptr<Lane> lane = lanes_[next_lane_++ % lanes_.size()];
    acceptor_.async_accept(lane->ioc, [self = shared_from_this(), lane](beast::error_code ec, Socket socket) {
        self->on_accept(ec, std::move(socket), lane);
    });
}

void Listener::on_accept(beast::error_code ec, Socket socket, const std::shared_ptr<Lane>& lane) {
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

void Listener::on_accept_error(beast::error_code ec) {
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
void Listener::refuse(Socket& socket) {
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

}  // namespace in_vornak
}  // namespace navo
