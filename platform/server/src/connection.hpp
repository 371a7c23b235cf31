// The listener and the per-connection sessions of one run of the server.
#pragma once

#include "event_hub.hpp"
#include "http_handling.hpp"

#include <navo/in_vornak/server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace navo {
namespace in_vornak {

namespace runtime {
class ComponentRuntime;
}

struct Deployed {
    std::string name;
    ComponentDefinition definition;
    std::shared_ptr<runtime::ComponentRuntime> runtime;  // guarded by ServerCore::components_mutex
};

// What outlives a single run: components, events and settings. Sessions and
// runtime callbacks share it, so it stays valid however late they finish.
struct ServerCore {
    EventHub events;
    std::atomic<bool> cors{false};
    std::atomic<std::int64_t> next_request_id{1};

    mutable std::mutex components_mutex;
    std::map<std::string, std::shared_ptr<Deployed>> components;

    boost::optional<http_handling::ComponentView> find(const std::string& name) const;
    std::vector<http_handling::ComponentView> list() const;
    // Unroutes the component if it is still the one deployed under its name,
    // and ends its workers.
    void withdraw(const std::shared_ptr<Deployed>& deployed);
};

class Session;

// The live sessions of one run, so that stopping can close every one.
class SessionSet {
public:
    // False once closed: the session is then to close itself at once.
    bool add(const std::shared_ptr<Session>& session);
    void remove(const Session* session);
    void close_all();

private:
    std::mutex mutex_;
    bool closed_ = false;
    std::map<const Session*, std::weak_ptr<Session>> sessions_;
};

class Listener;

// Starts accepting on an already listening acceptor.
std::shared_ptr<Listener> start_listener(std::shared_ptr<boost::asio::io_context> ioc,
                                         boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<ServerCore> core,
                                         std::shared_ptr<SessionSet> sessions, const ServerLimits& limits);
void close_listener(const std::shared_ptr<Listener>& listener);

}  // namespace in_vornak
}  // namespace navo
