// What outlives a run of the server (its core: components, events, figures)
// and the network of one run: its I/O lanes, listener, session set and calls
// in flight, whose pieces are in net/.
#pragma once

#include "event_hub.hpp"
#include "http_handling.hpp"
#include "peer_user.hpp"
#include "runtime/component_settings.hpp"
#include "metrics.hpp"

#include <navo/in_vornak/server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace navo {
namespace in_vornak {

namespace runtime {
class ComponentRuntime;
}
namespace console {
class Feed;
}

struct Deployed {
    std::string name;
    ComponentDefinition definition;
    runtime::ComponentSettings settings;  // read once, at deployment
    std::shared_ptr<runtime::ComponentRuntime> runtime;  // guarded by ServerCore::components_mutex
};

// What outlives a single run: components, events and settings. Sessions and
// runtime callbacks share it, so it stays valid however late they finish.
struct ServerCore {
    ServerCore() { relist(); }

    EventHub events;
    std::shared_ptr<console::Feed> console;  // set once, at construction
    metrics::Registry metrics;
    std::atomic<bool> cors{false};
    std::atomic<std::int64_t> next_request_id{1};
    // Log handlers the host has subscribed and not yet let go of (a handler
    // counts until its last copy is gone, so possibly a while past cancel()).
    std::shared_ptr<std::atomic<int>> host_log_handlers = std::make_shared<std::atomic<int>>(0);
    RefusalReports refused_peers;
    // The largest request body a deployed function's settings allow; 0 while
    // no function sets its own, when every request has the server's limit.
    std::atomic<std::size_t> largest_body_limit{0};

    mutable std::mutex components_mutex;
    std::map<std::string, std::shared_ptr<Deployed>> components;
    std::shared_ptr<const std::string> listing_text;  // guarded by components_mutex
    // Unique in the process, so that no thread mistakes another server's
    // text, or an earlier one, for this one's.
    std::atomic<std::uint64_t> listing_version{0};

    boost::optional<http_handling::ComponentView> find(const std::string& name) const;
    // GET /'s body. Each thread keeps the last text it read and takes the
    // lock only when the components have changed since.
    std::string listing() const;
    // Makes GET /'s body again; with components_mutex held, after every
    // change of `components`.
    void relist();
    // GET /~metrics's body.
    std::string exposition() const { return metrics.exposition(events.dropped_totals()); }
    // Unroutes the component if it is still the one deployed under its name,
    // and ends its workers.
    void withdraw(const std::shared_ptr<Deployed>& deployed);
};

class Lane;
class Listener;
class SessionSet;
class CallsInFlight;

// I/O threads, each with an io_context of its own and one coarse timer that
// sweeps the deadlines of its sessions; connections are spread across them.
class Network {
public:
    Network(std::shared_ptr<ServerCore> core, const ServerLimits& limits);
    ~Network();  // join()
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Where the acceptor is to live.
    boost::asio::io_context& listener_context();
    void start(boost::asio::ip::tcp::acceptor acceptor);
    // One thread runs each lane; run_lane returns once join() has let the
    // lane run out of work, and throws what a handler threw.
    std::size_t lane_count() const;
    void run_lane(std::size_t index);

    // Stops accepting and ends every connection with no answer to give;
    // those with a call in flight close once it is answered.
    void stop_accepting();
    // Waits up to `grace` for the calls in flight to be answered.
    bool wait_for_calls(std::chrono::milliseconds grace);
    // Lets each lane end once its last connection has closed, which the
    // write deadline bounds.
    void join();

private:
    std::shared_ptr<ServerCore> core_;
    ServerLimits limits_;
    std::shared_ptr<SessionSet> sessions_;
    std::shared_ptr<CallsInFlight> calls_;
    std::vector<std::shared_ptr<Lane>> lanes_;
    std::shared_ptr<Listener> listener_;
    bool finished_ = false;
};

// How many connections may be open at once: the configured cap, but never
// more than half of this process's descriptors, which the host needs too.
std::size_t connection_cap(const ServerLimits& limits);

}  // namespace in_vornak
}  // namespace navo
