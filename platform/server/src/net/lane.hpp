// A lane: one I/O thread's io_context, the sessions on it and the one coarse
// timer that sweeps their deadlines.
#pragma once

#include "net/names.hpp"
#include "peer_user.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace navo {
namespace in_vornak {

class Session;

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

}  // namespace in_vornak
}  // namespace navo
