#include <navo/in_vornak/server.hpp>

#include "connection.hpp"
#include "console/console.hpp"
#include "http_handling.hpp"
#include "runtime/component_runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace navo {
namespace in_vornak {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace detail {

struct ComponentState {
    std::weak_ptr<ServerCore> core;
    std::weak_ptr<Deployed> deployed;
    std::atomic<bool> removed{false};
};

}  // namespace detail

namespace {

// What function processes write on stderr goes out as log events.
runtime::RuntimeOptions runtime_options(const std::shared_ptr<ServerCore>& core, const Deployed& deployed) {
    runtime::RuntimeOptions options;
    options.settings = deployed.settings;
    options.log = [weak = std::weak_ptr<ServerCore>(core)](const std::string& level, const std::string& message,
                                                           std::map<std::string, std::string> properties) {
        if (auto c = weak.lock()) c->events.log(level, message, std::move(properties));
    };
    options.figures = [weak = std::weak_ptr<ServerCore>(core)](const std::string& component, const std::string& function) {
        auto c = weak.lock();
        return c ? c->metrics.function(component, function) : nullptr;
    };
    return options;
}

// A failure to listen, told by its type like any system_error, that reads
// as one sentence: "cannot listen on 127.0.0.1:8420: address already in use".
class ListenError : public boost::system::system_error {
public:
    ListenError(const boost::system::error_code& ec, const std::string& endpoint)
        : boost::system::system_error(boost::system::error_code(ec.value(), ec.category())),
          text_("cannot listen on " + endpoint + ": " + lowercase_first(ec.message())) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    static std::string lowercase_first(std::string s) {
        if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
            !std::isupper(static_cast<unsigned char>(s[1])))
            s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
        return s;
    }
    std::string text_;
};

tcp::acceptor open_acceptor(net::io_context& ioc, unsigned int port) {
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    const std::string where = "127.0.0.1:" + std::to_string(port);
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw ListenError(ec, where);
    return acceptor;
}

// boost::current_exception() would slice a system_error down to a
// runtime_error; callers tell a bind failure by its type.
boost::exception_ptr capture_current() {
    try {
        throw;
    } catch (const ListenError& e) {
        return boost::copy_exception(e);
    } catch (const boost::system::system_error& e) {
        return boost::copy_exception(e);
    } catch (...) {
        return boost::current_exception();
    }
}

// The body of an I/O thread. Handlers catch their own failures; this is
// the last line, so that a stray exception costs one handler, not the thread.
void run_io_lane(Network* network, std::size_t index, const std::shared_ptr<ServerCore>& core) {
    while (true) {
        try {
            network->run_lane(index);
            return;
        } catch (const std::exception& e) {
            core->events.log("ERROR", "an I/O handler threw", {{"error", e.what()}});
        } catch (...) {
            core->events.log("ERROR", "an I/O handler threw", {{"error", "unknown exception"}});
        }
    }
}

}  // namespace

struct Server::Impl {
    // One run: from a successful start to the end of the matching stop.
    struct Run {
        std::unique_ptr<Network> network;
        std::vector<std::thread> threads;
    };

    struct ControlTask {
        std::function<void()> operation;
        CompletionHandler done;
    };

    Impl(unsigned int port, ServerThreadHooks hooks) : requested_port(port), core(std::make_shared<ServerCore>()) {
        core->console = std::make_shared<console::Feed>(core->events);
        core->events.start_delivery(hooks);
        control_thread = std::thread([this, hooks = std::move(hooks)] {
            detail::run_hooked(hooks, ServerThread::control, [this] { control_loop(); });
        });
    }

    void start();
    void stop();
    void enqueue(std::function<void()> operation, const CompletionHandler& done);
    void control_loop();
    void complete(const CompletionHandler& done, const boost::exception_ptr& error);
    void close_control();

    const unsigned int requested_port;
    std::shared_ptr<ServerCore> core;
    std::atomic<int> status{kNotRunning};
    std::atomic<unsigned int> bound_port{0};

    std::mutex lifecycle_mutex;  // start and stop, one at a time
    ServerLimits limits;         // guarded by lifecycle_mutex
    std::unique_ptr<Run> run;    // guarded by lifecycle_mutex

    std::mutex control_mutex;
    std::condition_variable control_cv;
    std::deque<ControlTask> control_tasks;
    bool control_closing = false;
    std::thread control_thread;
};

void Server::Impl::start() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    const int current = status.load();
    if (current == kRunning || current == kStarting) throw std::logic_error("the server is already running");
    status.store(kStarting);
    try {
        // The console's backlog covers this run from its start.
        core->console->start();
        // The port arrives unchecked through the native methods; narrowing it
        // would listen somewhere else without a word.
        if (requested_port > 65535)
            throw std::invalid_argument("port " + std::to_string(requested_port) + " is out of range (0 to 65535)");
        // Workers end at every stop; components get fresh runtimes here.
        std::vector<std::shared_ptr<Deployed>> idle;
        {
            std::lock_guard<std::mutex> components_lock(core->components_mutex);
            for (auto& entry : core->components)
                if (!entry.second->runtime) idle.push_back(entry.second);
        }
        for (auto& deployed : idle) {
            std::shared_ptr<runtime::ComponentRuntime> fresh;
            try {
                fresh = std::make_shared<runtime::ComponentRuntime>(deployed->name, deployed->definition,
                                                                    runtime_options(core, *deployed));
            } catch (const std::exception& e) {
                core->events.log("ERROR", "component cannot run", {{"component", deployed->name}, {"error", e.what()}});
                continue;
            }
            std::lock_guard<std::mutex> components_lock(core->components_mutex);
            if (!deployed->runtime) deployed->runtime = std::move(fresh);
        }

        auto next = std::make_unique<Run>();
        next->network = std::make_unique<Network>(core, limits);
        tcp::acceptor acceptor = open_acceptor(next->network->listener_context(), requested_port);
        bound_port.store(acceptor.local_endpoint().port());

        // The threads first, and only then the listener: a thread that
        // cannot be made fails the start before any connection is taken,
        // and the lanes already running run out and end.
        const std::size_t lanes = next->network->lane_count();
        next->threads.reserve(lanes);
        auto undo = [&next] {
            next->network->join();
            for (auto& t : next->threads) t.join();
        };
        try {
            for (std::size_t i = 0; i < lanes; ++i) next->threads.emplace_back(run_io_lane, next->network.get(), i, core);
        } catch (const std::system_error& e) {
            undo();
            throw std::system_error(e.code(), "cannot create an I/O thread");
        } catch (...) {
            undo();
            throw;
        }
        try {
            next->network->start(std::move(acceptor));
        } catch (...) {
            undo();
            throw;
        }
        run = std::move(next);
    } catch (const std::exception& e) {
        core->console->stop();
        status.store(kNotRunning);
        core->events.log("ERROR", "server failed to start",
                         {{"port", std::to_string(requested_port)}, {"error", e.what()}});
        throw;
    }
    status.store(kRunning);
    core->events.log("INFO", "server started", {{"port", std::to_string(bound_port.load())}});
}

void Server::Impl::stop() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex);
    if (!run) return;
    status.store(kStopping);
    // Nothing new is taken: connections without a call close now, calls
    // still queued are answered 503, and calls running get the grace period
    // to finish before their workers are ended and they are answered 503.
    run->network->stop_accepting();
    std::vector<std::shared_ptr<runtime::ComponentRuntime>> runtimes;
    {
        std::lock_guard<std::mutex> components_lock(core->components_mutex);
        for (auto& entry : core->components)
            if (entry.second->runtime) runtimes.push_back(std::move(entry.second->runtime));
    }
    for (auto& r : runtimes) r->stop_accepting();
    run->network->wait_for_calls(limits.stop_grace);
    for (auto& r : runtimes) r->shutdown();
    runtimes.clear();

    run->network->join();
    for (auto& t : run->threads) t.join();
    run.reset();
    core->console->stop();
    status.store(kNotRunning);
    core->events.log("INFO", "server stopped", {{"port", std::to_string(bound_port.load())}});
}

void Server::Impl::enqueue(std::function<void()> operation, const CompletionHandler& done) {
    std::lock_guard<std::mutex> lock(control_mutex);
    control_tasks.push_back(ControlTask{std::move(operation), done});
    control_cv.notify_one();
}

void Server::Impl::complete(const CompletionHandler& done, const boost::exception_ptr& error) {
    if (!done) return;
    try {
        done(error);
    } catch (const std::exception& e) {
        core->events.log("ERROR", "a completion handler threw", {{"error", e.what()}});
    } catch (...) {
        core->events.log("ERROR", "a completion handler threw", {{"error", "unknown exception"}});
    }
}

void Server::Impl::control_loop() {
    std::unique_lock<std::mutex> lock(control_mutex);
    while (true) {
        control_cv.wait(lock, [this] { return control_closing || !control_tasks.empty(); });
        if (control_tasks.empty()) return;
        ControlTask task = std::move(control_tasks.front());
        control_tasks.pop_front();
        const bool abandoned = control_closing;
        lock.unlock();
        if (abandoned) {
            complete(task.done, boost::copy_exception(std::runtime_error("server destroyed before the operation ran")));
        } else {
            boost::exception_ptr error;
            try {
                task.operation();
            } catch (...) {
                error = capture_current();
            }
            complete(task.done, error);
        }
        lock.lock();
    }
}

void Server::Impl::close_control() {
    {
        std::lock_guard<std::mutex> lock(control_mutex);
        control_closing = true;
        control_cv.notify_one();
    }
    core->events.log("INFO", "server shutting down");
    if (control_thread.joinable()) control_thread.join();
}

// ---- Server ------------------------------------------------------------

Server::Server(unsigned int port) : Server(port, ServerThreadHooks{}) {}

Server::Server(unsigned int port, ServerThreadHooks hooks) : impl_(std::make_unique<Impl>(port, std::move(hooks))) {}

Server::~Server() {
    // Operations already queued fail, the one running finishes; only then is
    // the server stopped, so no operation can start it again behind us.
    impl_->close_control();
    try {
        impl_->stop();
    } catch (...) {
    }
    std::map<std::string, std::shared_ptr<Deployed>> components;
    {
        std::lock_guard<std::mutex> lock(impl_->core->components_mutex);
        components.swap(impl_->core->components);
        impl_->core->relist();
    }
    for (auto& entry : components) {
        if (auto& r = entry.second->runtime) {
            r->shutdown();
            r.reset();  // here, not on a thread of the runtime's
        }
    }
    impl_->core->events.close();
}

void Server::enable_cors(bool enabled) { impl_->core->cors.store(enabled); }

void Server::set_limits(const ServerLimits& limits) {
    std::lock_guard<std::mutex> lock(impl_->lifecycle_mutex);
    impl_->limits = limits;
}

void Server::start() { impl_->start(); }

void Server::stop() { impl_->stop(); }

void Server::async_start(const CompletionHandler& done) {
    Impl* impl = impl_.get();
    impl->enqueue([impl] { impl->start(); }, done);
}

void Server::async_stop(const CompletionHandler& done) {
    Impl* impl = impl_.get();
    impl->enqueue([impl] { impl->stop(); }, done);
}

int Server::get_status() const { return impl_->status.load(); }

unsigned int Server::get_port() const { return impl_->bound_port.load(); }

ComponentEntry Server::add_component(const std::string& name, const ComponentDefinition& definition) {
    if (!http_handling::is_valid_component_name(name))
        throw std::invalid_argument("component name '" + name +
                                    "' is not a single URL path segment of letters, digits, '_', '-' and '.'");
    auto duplicate = [&name] { return std::invalid_argument("a component named '" + name + "' is already deployed"); };
    if (impl_->core->find(name)) throw duplicate();

    auto deployed = std::make_shared<Deployed>();
    deployed->name = name;
    deployed->definition = definition;
    // Everything is checked before anything is deployed: the settings file,
    // the definition, and each function's file and interpreter.
    if (definition.working_directory && !definition.working_directory->empty()) {
        try {
            deployed->settings =
                runtime::read_component_settings(*definition.working_directory, definition.public_functions);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("component '" + name + "' was not deployed: " + e.what());
        }
    }
    deployed->runtime =
        std::make_shared<runtime::ComponentRuntime>(name, definition, runtime_options(impl_->core, *deployed));
    const std::vector<std::string> problems = deployed->runtime->startup_problems();
    if (!problems.empty()) {
        std::string message = "component '" + name + "' was not deployed: ";
        for (std::size_t i = 0; i < problems.size(); ++i) message += (i ? "; " : "") + problems[i];
        throw std::invalid_argument(message);
    }
    deployed->definition.public_functions = deployed->runtime->public_functions();  // each name once
    std::size_t largest = 0;
    for (const std::string& f : deployed->definition.public_functions)
        largest = std::max(largest, deployed->runtime->limits(f)->max_request_bytes.value_or(0));
    // Raised before the component is routed, so that no request to it is
    // held to a smaller limit; never lowered, since it only widens what the
    // parser lets through before the target's own limit is applied.
    std::size_t seen = impl_->core->largest_body_limit.load();
    while (largest > seen && !impl_->core->largest_body_limit.compare_exchange_weak(seen, largest)) {
    }
    bool inserted = false;
    {
        std::lock_guard<std::mutex> lock(impl_->core->components_mutex);
        inserted = impl_->core->components.emplace(name, deployed).second;
        if (inserted) impl_->core->relist();
    }
    if (!inserted) throw duplicate();
    impl_->core->events.log("INFO", "component deployed", {{"component", name}});
    auto state = std::make_shared<detail::ComponentState>();
    state->core = impl_->core;
    state->deployed = deployed;
    return ComponentEntry(std::move(state));
}

Subscription Server::listen_for_log_events(const LogHandler& handler) {
    // Counted while any copy of the handler lives, which is at least as long
    // as it can be called.
    struct Counted {
        std::shared_ptr<std::atomic<int>> count;
        explicit Counted(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { count->fetch_add(1); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() { count->fetch_sub(1); }
    };
    auto counted = std::make_shared<Counted>(impl_->core->host_log_handlers);
    return Subscription(impl_->core->events.subscribe(
        LogHandler([handler, counted = std::move(counted)](const LogEventInfo& e) { handler(e); })));
}

Subscription Server::listen_for_requests(const RequestHandler& handler) {
    return Subscription(impl_->core->events.subscribe(handler));
}

// ---- ComponentEntry ----------------------------------------------------

ComponentEntry::ComponentEntry() = default;
ComponentEntry::ComponentEntry(std::shared_ptr<detail::ComponentState> state) : state_(std::move(state)) {}
ComponentEntry::ComponentEntry(ComponentEntry&&) noexcept = default;
ComponentEntry& ComponentEntry::operator=(ComponentEntry&&) noexcept = default;
ComponentEntry::~ComponentEntry() = default;

void ComponentEntry::remove() {
    if (!state_ || state_->removed.exchange(true)) return;
    auto core = state_->core.lock();
    auto deployed = state_->deployed.lock();
    if (core && deployed) core->withdraw(deployed);
}

}  // namespace in_vornak
}  // namespace navo
