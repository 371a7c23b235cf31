// A scriptable stand-in for navo::in_vornak::Server, linked in its place.
#include "standin.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace navo {
namespace in_vornak {
namespace detail {

// Shared by the Subscription handle and the script's list. The kind tells which of the two
// handlers is set; the other stays empty. The active flag is read and written under the script's
// mutex.
struct SubscriptionState {
    std::string kind;
    RequestHandler requests;
    LogHandler log;
    bool active = true;
};

// A moved-from ComponentEntry has no state, and this is how its destructor knows to log nothing.
struct ComponentState {
    std::string name;
};

}  // namespace detail
}  // namespace in_vornak
}  // namespace navo

namespace {

using namespace navo::in_vornak;

// One script serves all servers in the process, and its mutex guards every other member as well as
// the active flags of subscriptions. The mutex is not recursive, so enter must be called before a
// method takes it.
struct Script {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Calls left until the failure, and the error to throw, by operation name without its
    // argument.
    std::map<std::string, std::pair<int, std::exception_ptr>> failures;
    int status = 0;
    unsigned int port = 0;
    int live = 0;
    // Entries are not removed when completed, so an index stays valid until reset.
    std::vector<CompletionHandler> completions;
    std::vector<std::pair<std::string, ComponentDefinition>> deployed;
    std::vector<std::shared_ptr<detail::SubscriptionState>> subscriptions;
};

Script& script() {
    static Script s;
    return s;
}

// Records the call, then throws if the script says this call fails.
void enter(const std::string& op, const std::string& detail = {}) {
    auto& s = script();
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The argument goes into the log but not into the failure lookup: remove of b is logged as
        // "remove(b)", while its failure is planned under "remove". An empty argument is logged
        // without brackets.
        s.calls.push_back(detail.empty() ? op : op + "(" + detail + ")");
        auto it = s.failures.find(op);
        // With nth = 2 the first call lowers the counter to 1 and passes, the second lowers it to
        // 0 and throws. The plan is then erased, so a third call passes again.
        if (it != s.failures.end() && --it->second.first == 0) {
            error = it->second.second;
            s.failures.erase(it);
        }
    }
    // Thrown after the lock is released and before the caller changes any state, so a failed
    // operation leaves only its log entry.
    if (error) std::rethrow_exception(error);
}

// Returns a snapshot, so handlers run without the lock and may call back into the server. The
// shared pointers keep the handlers alive even if the list is cleared meanwhile.
std::vector<std::shared_ptr<detail::SubscriptionState>> activeOf(const std::string& kind) {
    auto& s = script();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<std::shared_ptr<detail::SubscriptionState>> out;
    for (auto& sub : s.subscriptions)
        if (sub->kind == kind && sub->active) out.push_back(sub);
    return out;
}

}  // namespace

namespace navo {
namespace in_vornak {

struct Server::Impl {};

Subscription::Subscription() = default;
Subscription::Subscription(std::shared_ptr<detail::SubscriptionState> state) : state_(std::move(state)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
// Destroying a handle does not cancel: the script holds its own pointer, and delivery goes on
// until cancel, the server's end or reset.
Subscription::~Subscription() = default;
bool Subscription::is_active() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(script().mutex);
    return state_->active;
}
void Subscription::cancel() {
    if (!state_) return;
    // If the script makes this throw, the subscription stays active. A repeated cancel is logged
    // again.
    enter("cancel", state_->kind);
    std::lock_guard<std::mutex> lock(script().mutex);
    state_->active = false;
}

ComponentEntry::ComponentEntry() = default;
ComponentEntry::ComponentEntry(std::shared_ptr<detail::ComponentState> state) : state_(std::move(state)) {}
ComponentEntry::ComponentEntry(ComponentEntry&&) noexcept = default;
ComponentEntry& ComponentEntry::operator=(ComponentEntry&&) noexcept = default;
// Writes the log directly instead of through enter, because an exception leaving a destructor
// would end the process.
ComponentEntry::~ComponentEntry() {
    if (state_) {
        std::lock_guard<std::mutex> lock(script().mutex);
        script().calls.push_back("~ComponentEntry(" + state_->name + ")");
    }
}
// The state is kept, so a handle can be removed again after a failure or even a success, and the
// log shows each attempt.
void ComponentEntry::remove() {
    if (state_) enter("remove", state_->name);
}

// A constructor that throws is not counted, which matches the destructor not running for it.
Server::Server(unsigned int port) {
    enter("Server", std::to_string(port));
    std::lock_guard<std::mutex> lock(script().mutex);
    ++script().live;
}
// The hooks are ignored; the log shows the same "Server(port)" entry as the other constructor.
Server::Server(unsigned int port, ServerThreadHooks) : Server(port) {}
// Completions are left in place, so a test can deliver an outcome after the server is gone.
Server::~Server() {
    std::lock_guard<std::mutex> lock(script().mutex);
    script().calls.push_back("~Server");
    --script().live;
    // Once the server is gone no handler may run.
    for (auto& sub : script().subscriptions) sub->active = false;
}
void Server::enable_cors(bool enabled) { enter("enable_cors", enabled ? "1" : "0"); }
void Server::start() { enter("start"); }
void Server::stop() { enter("stop"); }
// Does not complete by itself: the handler waits until a test calls complete. Starts and stops
// share one list, so a start followed by a stop gets indexes 0 and 1.
void Server::async_start(const CompletionHandler& done) {
    enter("async_start");
    std::lock_guard<std::mutex> lock(script().mutex);
    script().completions.push_back(done);
}
void Server::async_stop(const CompletionHandler& done) {
    enter("async_stop");
    std::lock_guard<std::mutex> lock(script().mutex);
    script().completions.push_back(done);
}
int Server::get_status() const {
    enter("get_status");
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().status;
}
unsigned int Server::get_port() const {
    enter("get_port");
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().port;
}
ComponentEntry Server::add_component(const std::string& name, const ComponentDefinition& definition) {
    enter("add_component", name);
    std::lock_guard<std::mutex> lock(script().mutex);
    // A record of what was deployed; removing the component later does not take it out.
    script().deployed.emplace_back(name, definition);
    auto state = std::make_shared<detail::ComponentState>();
    state->name = name;
    return ComponentEntry(state);
}
Subscription Server::listen_for_log_events(const LogHandler& handler) {
    enter("listen_for_log_events");
    auto state = std::make_shared<detail::SubscriptionState>();
    state->kind = "log";
    state->log = handler;
    std::lock_guard<std::mutex> lock(script().mutex);
    script().subscriptions.push_back(state);
    return Subscription(state);
}
Subscription Server::listen_for_requests(const RequestHandler& handler) {
    enter("listen_for_requests");
    auto state = std::make_shared<detail::SubscriptionState>();
    state->kind = "requests";
    state->requests = handler;
    std::lock_guard<std::mutex> lock(script().mutex);
    script().subscriptions.push_back(state);
    return Subscription(state);
}

}  // namespace in_vornak
}  // namespace navo

namespace standin {

// Leaves the live count alone, since it counts server objects that still exist. Handles obtained
// earlier stay usable, so a test may reset halfway to get an empty log.
void reset() {
    auto& s = script();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.failures.clear();
    s.status = 0;
    s.port = 0;
    s.completions.clear();
    s.deployed.clear();
    s.subscriptions.clear();
}

std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().calls;
}

// Compares the whole entry, so an operation with an argument must be given as "add_component(c)".
std::size_t count(const std::string& call) {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
}

// Counts from now on, not from the start of the log, and replaces an earlier plan for the same
// operation.
void failOn(const std::string& op, std::exception_ptr error, int nth) {
    std::lock_guard<std::mutex> lock(script().mutex);
    script().failures[op] = {nth, error};
}

void setStatus(int status) {
    std::lock_guard<std::mutex> lock(script().mutex);
    script().status = status;
}

void setPort(unsigned int port) {
    std::lock_guard<std::mutex> lock(script().mutex);
    script().port = port;
}

int liveServers() {
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().live;
}

std::size_t pendingCompletions() {
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().completions.size();
}

// An index that was not handed out throws std::out_of_range. The handler is copied and called
// without the lock, since it may use the server again.
void complete(std::size_t index, const boost::exception_ptr& outcome) {
    CompletionHandler done;
    {
        std::lock_guard<std::mutex> lock(script().mutex);
        done = script().completions.at(index);
    }
    done(outcome);
}

std::vector<std::pair<std::string, ComponentDefinition>> deployed() {
    std::lock_guard<std::mutex> lock(script().mutex);
    return script().deployed;
}

int activeSubscriptions(const std::string& kind) { return static_cast<int>(activeOf(kind).size()); }

// Handlers run in the order of subscription; an exception from one ends the delivery and reaches
// the caller.
void deliverRequest(const RequestEvent& event) {
    for (auto& sub : activeOf("requests")) sub->requests(event);
}

void deliverLog(const LogEventInfo& event) {
    for (auto& sub : activeOf("log")) sub->log(event);
}

}  // namespace standin
