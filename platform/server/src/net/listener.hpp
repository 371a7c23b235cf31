// The listener: the acceptor of one run, which spreads new connections over
// the lanes, admits them under the cap (or refuses them) and opens their
// sessions; an accept error is logged and accepting goes on.
#pragma once

#include "connection.hpp"
#include "net/names.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace navo {
namespace in_vornak {

class Lane;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(tcp::acceptor acceptor, std::vector<std::shared_ptr<Lane>> lanes, std::shared_ptr<ServerCore> core,
             std::shared_ptr<SessionSet> sessions, std::shared_ptr<CallsInFlight> calls, const ServerLimits& limits);

    // The acceptor lives on one lane; these post to it.
    void run();
    void close();

private:
    void do_accept();
    void on_accept(beast::error_code ec, Socket socket, const std::shared_ptr<Lane>& lane);
    void on_accept_error(beast::error_code ec);
    void refuse(Socket& socket);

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

}  // namespace in_vornak
}  // namespace navo
