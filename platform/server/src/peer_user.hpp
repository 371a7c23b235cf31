// Which local user is at the other end of a loopback connection, as the
// kernel knows it, and whether that user may be served.
#pragma once

#include "http_handling.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace navo {
namespace in_vornak {

class EventHub;

struct PeerUser {
    boost::optional<uid_t> uid;  // none when the kernel could not tell
    std::string error;           // why not
    bool closed = false;         // the client's socket is closed, or gone
};

// Asks the kernel, through NETLINK_SOCK_DIAG, who owns the client's socket of
// an accepted TCP connection: the socket whose own end is the connection's
// remote end and whose peer is its local end. Nothing the client sends is
// read for it. One netlink socket, opened at first use and kept; not
// thread-safe, so each I/O thread has its own.
class PeerUserLookup {
public:
    PeerUserLookup() = default;
    ~PeerUserLookup();
    PeerUserLookup(const PeerUserLookup&) = delete;
    PeerUserLookup& operator=(const PeerUserLookup&) = delete;

    PeerUser client_owner(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);

private:
    PeerUser ask(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote);
    void reset();

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

// Rations the warnings about refused peers: one per key a minute, in bounded
// memory. Shared by the I/O threads.
class RefusalReports {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};
    static constexpr std::size_t kKeys = 256;

    // True when a refusal under `key` is to be reported now.
    bool due(std::int64_t key, Clock::time_point now);

private:
    std::mutex mutex_;
    std::unordered_map<std::int64_t, Clock::time_point> last_;
};

// The verdict on one accepted connection: none to serve it, or the 403 to
// write before closing it unread. Refusals are logged through `events`, rationed by
// `reports`. Served are this process's effective user and root.
boost::optional<http_handling::Response> check_peer(PeerUserLookup& lookup, const boost::asio::ip::tcp::socket& socket,
                                        EventHub& events, RefusalReports& reports);

}  // namespace in_vornak
}  // namespace navo
