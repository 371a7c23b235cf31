// What the network of one run is made of, and what outlives a run: the
// server core's components and GET /'s listing, the network's lanes, session
// set, calls in flight and listener, and the cap on connections. The pieces
// are in net/.
#include "connection.hpp"

#include "net/calls_in_flight.hpp"
#include "net/lane.hpp"
#include "net/listener.hpp"
#include "net/names.hpp"
#include "net/session_set.hpp"
#include "runtime/component_runtime.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace navo {
namespace in_vornak {

// ---- ServerCore --------------------------------------------------------

boost::optional<http_handling::ComponentView> ServerCore::find(const std::string& name) const {
    // The view is built under the lock because withdraw() moves the runtime out of the same record
    // while holding it.
    std::lock_guard<std::mutex> lock(components_mutex);
    auto it = components.find(name);
    if (it == components.end()) return boost::none;
    return http_handling::ComponentView{it->second->name, it->second->definition.public_functions, it->second->runtime};
}

// Call with components_mutex held: it reads the components and replaces the text that listing()
// picks up under that lock.
void ServerCore::relist() {
    // One counter for all cores, not one per core: listing() keeps a single cached text per
    // thread, so two servers sharing a version number could be served each other's listing. The
    // first version issued is 1, which leaves 0 to mean nothing cached.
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
    // While the version is unchanged, the thread's own copy of the pointer is used and no lock is
    // taken.
    if (seen.version == 0 || seen.version != listing_version.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(components_mutex);
        // Read again under the lock, so that the version and the text kept with it come from the
        // same relist().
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
        // Compares the record as well as the name: a handle to a component already withdrawn must
        // not remove a later one deployed under the same name. It also makes a second withdrawal
        // do nothing.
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

// ---- Network -----------------------------------------------------------

std::size_t connection_cap(const ServerLimits& limits) {
    // At least one connection is allowed, whatever the settings. With a configured 256, a
    // descriptor limit of 1024 leaves 256, while a limit of 100 lowers it to 50. If the limit is
    // unlimited or cannot be read, the configured value stands.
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
    // Zero is raised to one because listener_context() takes the first lane without checking that
    // there is one.
    const unsigned int count = limits.io_threads == 0 ? 1 : limits.io_threads;
    // Coarse enough to cost nothing, fine enough that a deadline is kept
    // to within an eighth of the timeout.
    const auto period = std::clamp<std::chrono::milliseconds>(limits.idle_timeout / 8, std::chrono::milliseconds(5),
                                                              std::chrono::milliseconds(500));
    // An idle timeout of 30000 ms gives 3750 ms, clamped to a period of 500 ms; 80 ms gives 10 ms,
    // and 16 ms is raised from 2 to 5.
    for (unsigned int i = 0; i < count; ++i) lanes_.push_back(std::make_shared<Lane>(period));
}

Network::~Network() { join(); }

net::io_context& Network::listener_context() { return lanes_.front()->ioc; }

std::size_t Network::lane_count() const { return lanes_.size(); }

// Blocks the calling thread while the lane's io_context runs; an index past the last lane throws
// std::out_of_range.
void Network::run_lane(std::size_t index) { lanes_.at(index)->ioc.run(); }

void Network::start(tcp::acceptor acceptor) {
    // Every lane is started before the listener that is given them begins to run.
    for (auto& lane : lanes_) lane->start();
    listener_ = std::make_shared<Listener>(std::move(acceptor), lanes_, core_, sessions_, calls_, limits_);
    listener_->run();
}

void Network::stop_accepting() {
    // There is no listener if start() was never called. It is closed before the existing sessions
    // are told to stop.
    if (listener_) listener_->close();
    sessions_->stop_all();
}

bool Network::wait_for_calls(std::chrono::milliseconds grace) { return calls_->wait_idle(grace); }

void Network::join() {
    // The destructor calls join() too, so after an explicit join the lanes are not finished a
    // second time.
    if (finished_) return;
    finished_ = true;
    for (auto& lane : lanes_) lane->finish();
}

}  // namespace in_vornak
}  // namespace navo
