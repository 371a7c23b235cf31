// The event queue: what closing waits for, its bounds, request pairs, the
// drop notice, and the host's hooks on the threads that run handlers.
#include "event_hub.hpp"
#include "test_support.hpp"

#include <boost/variant/get.hpp>

#include <atomic>
#include <future>
#include <condition_variable>
#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace {

using namespace test_support;
using navo::in_vornak::EventHub;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::LogHandler;
using navo::in_vornak::RequestDoneInfo;
using navo::in_vornak::RequestEvent;
using navo::in_vornak::RequestHandler;
using navo::in_vornak::RequestStartInfo;
using navo::in_vornak::Server;
using navo::in_vornak::ServerThread;
using navo::in_vornak::ServerThreadHooks;
using navo::in_vornak::Subscription;

// Holds every handler call until released (bounded, so a failing test ends).
class Gate {
public:
    static constexpr std::chrono::seconds kHeldAtMost{120};

    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        cv_.notify_all();
        // Held until opened: a fill under a sanitizer on a busy machine can
        // take longer than kTimeout. Bounded all the same, in case a test
        // never opens it.
        cv_.wait_for(lock, kHeldAtMost, [this] { return open_; });
    }
    bool wait_entered(int n = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kTimeout, [&] { return entered_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

RequestStartInfo start_of(std::int64_t id, std::size_t doubles = 0) {
    RequestStartInfo s;
    s.request_id = id;
    s.function_path = "demo/add";
    if (doubles) s.arguments.push_back(dzArray::makeDouble({1, doubles}, std::vector<double>(doubles, 1.0)));
    return s;
}

RequestDoneInfo done_of(std::int64_t id) {
    RequestDoneInfo d;
    d.request_id = id;
    d.results.push_back(dzArray::makeScalar(static_cast<double>(id)));
    return d;
}

std::size_t property(const LogEventInfo& e, const std::string& key) {
    return static_cast<std::size_t>(std::stoul(e.properties.at(key)));
}

TEST(EventClose, DestructionWaitsOnlyForTheHandlerRunningAndDropsTheQueue) {
    Gate gate;
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    auto server = std::make_unique<Server>(0);
    Subscription sub = server->listen_for_log_events([&](const LogEventInfo&) {
        if (destroyed.load()) late.fetch_add(1);
        if (calls.fetch_add(1) == 0) gate.pass();
    });
    server->start();  // "server started": the first event, which blocks
    ASSERT_TRUE(gate.wait_entered());
    // An early return lets the handler go before the server is destroyed.
    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{gate};
    const unsigned int port = server->get_port();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
    // Stopped first, which does not wait on the handler either. What is then
    // left of the destruction comes at once to closing the queue, so that it
    // has begun well before the handler is let go below; a running server's
    // stop, under a sanitizer on a busy machine, could take longer than that.
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    ASSERT_EQ(stopped.wait_for(kTimeout), std::future_status::ready) << "stop() waited on the handler";

    std::atomic<bool> returned{false};
    std::thread destroyer([&] {
        server.reset();
        destroyed.store(true);
        returned.store(true);
    });
    // Destruction is held up by the running handler, and by nothing else.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    gate.open();
    EXPECT_TRUE(wait_until([&] { return returned.load(); }));
    destroyer.join();
    EXPECT_EQ(calls.load(), 1) << "events still queued at destruction were delivered";
    EXPECT_EQ(late.load(), 0);
}

// Fills a hub whose only request handler is held, then lets it go.
struct HeldHub {
    Gate gate;
    std::mutex mutex;
    std::vector<RequestEvent> requests;
    std::vector<LogEventInfo> notices;
    std::shared_ptr<navo::in_vornak::detail::SubscriptionState> request_sub, log_sub;
    std::size_t marker_drops = 0;
    EventHub hub;  // last: closed before what its handlers touch is gone

    HeldHub() {
        request_sub = hub.subscribe(RequestHandler([this](const RequestEvent& e) {
            bool first;
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = requests.empty();
                requests.push_back(e);
            }
            if (first) gate.pass();
        }));
        log_sub = hub.subscribe(LogHandler([this](const LogEventInfo& e) {
            std::lock_guard<std::mutex> lock(mutex);
            if (e.message == "events dropped") notices.push_back(e);
        }));
        hub.start_delivery({});
    }
    // A test that stops early does not keep the delivery thread held.
    ~HeldHub() { gate.open(); }
    // Drains: a final request event marks the end of what was queued for
    // the request handler, then a log event, once every drop counted has
    // been told, the end of what was queued for the log handlers.
    void release_and_settle() {
        constexpr std::int64_t kMarker = -1;
        auto heard_marker = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& e : requests)
                if (const auto* s = boost::get<RequestStartInfo>(&e))
                    if (s->request_id == kMarker) return true;
            return false;
        };
        gate.open();
        ASSERT_TRUE(wait_until([&] {
            // A marker that finds the queue still full is dropped, and not
            // one of the drops the tests count.
            const auto before = hub.dropped_totals().request_start;
            hub.request(start_of(kMarker));
            marker_drops += hub.dropped_totals().request_start - before;
            return heard_marker();
        }));
        // Shared with the handler: a call already under way when it is made
        // inactive below may still set it after this function has returned.
        auto seen = std::make_shared<std::atomic<bool>>(false);
        auto marker = hub.subscribe(LogHandler([seen](const LogEventInfo& e) {
            if (e.message == "marker") *seen = true;
        }));
        const auto drops = hub.dropped_totals();
        ASSERT_TRUE(wait_until([&] {
            hub.log("INFO", "marker");
            return seen->load() && dropped("request_start") == drops.request_start - marker_drops &&
                   dropped("request_done") == drops.request_done;
        }));
        marker->active = false;
        // The markers themselves are not what the tests count.
        std::lock_guard<std::mutex> lock(mutex);
        requests.erase(std::remove_if(requests.begin(), requests.end(),
                                      [](const RequestEvent& e) {
                                          const auto* s = boost::get<RequestStartInfo>(&e);
                                          return s && s->request_id == kMarker;
                                      }),
                       requests.end());
    }
    std::size_t dropped(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& e : notices) n += property(e, kind);
        return kind == "request_start" ? n - marker_drops : n;
    }
};

TEST(EventQueue, BoundedByBytesAndByCountWithTheDropsReported) {
    const struct {
        const char* name;
        int events;
        std::size_t doubles;  // per start event
    } cases[] = {
        {"1 MB arguments", 100, 128 * 1024},
        {"small events", static_cast<int>(EventHub::kQueueLimit) + 500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldHub held;
        held.hub.request(start_of(0));
        ASSERT_TRUE(held.gate.wait_entered());
        for (int i = 1; i <= c.events; ++i) held.hub.request(start_of(i, c.doubles));
        held.release_and_settle();
        const std::size_t reported = held.dropped("request_start");
        std::lock_guard<std::mutex> lock(held.mutex);
        const std::size_t delivered = held.requests.size() - 1;
        EXPECT_LT(delivered, static_cast<std::size_t>(c.events));
        if (c.doubles) {
            EXPECT_LE(delivered * c.doubles * sizeof(double), EventHub::kQueueBytes);
        } else {
            EXPECT_LE(delivered, EventHub::kQueueLimit);
        }
        EXPECT_EQ(delivered + reported, static_cast<std::size_t>(c.events));
    }
}

TEST(EventQueue, EstimatesCountArrayData) {
    const std::size_t small = EventHub::estimate_bytes(RequestEvent(start_of(1)));
    const std::size_t big = EventHub::estimate_bytes(RequestEvent(start_of(1, 1000)));
    EXPECT_GE(big - small, 1000 * sizeof(double));
    LogEventInfo log;
    log.message = std::string(5000, 'x');
    EXPECT_GE(EventHub::estimate_bytes(log), 5000u);
}

TEST(EventQueue, AStartAndItsDoneAreKeptOrDroppedTogether) {
    HeldHub held;
    held.hub.request(start_of(0));
    ASSERT_TRUE(held.gate.wait_entered());
    const int n = 80;
    // Starts beyond the byte bound are dropped; their dones must go too,
    // while the dones of kept starts must come even past the bound.
    for (int i = 1; i <= n; ++i) held.hub.request(start_of(i, 128 * 1024));
    for (int i = 1; i <= n; ++i) held.hub.request(done_of(i));
    held.hub.request(done_of(1000));  // its start was never queued
    held.release_and_settle();

    std::set<std::int64_t> starts, dones;
    {
        std::lock_guard<std::mutex> lock(held.mutex);
        for (const auto& e : held.requests) {
            if (const auto* s = boost::get<RequestStartInfo>(&e)) starts.insert(s->request_id);
            else dones.insert(boost::get<RequestDoneInfo>(e).request_id);
        }
    }
    starts.erase(0);
    EXPECT_FALSE(starts.empty());
    EXPECT_LT(starts.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(starts, dones);
    EXPECT_EQ(held.dropped("request_start"), n - starts.size());
    EXPECT_EQ(held.dropped("request_done"), n - dones.size());
}

TEST(EventQueue, TheDropNoticeComesWhileTheLoadGoesOn) {
    EventHub hub;
    std::atomic<bool> loading{true};
    std::atomic<int> notices_during_load{0};
    std::atomic<long> seen{0};
    std::atomic<long> made{0};
    auto sub = hub.subscribe(LogHandler([&](const LogEventInfo& e) {
        if (e.message == "events dropped") {
            if (loading.load()) {
                EXPECT_GT(property(e, "log"), 0u);
                EXPECT_EQ(property(e, "count"), property(e, "log"));
                notices_during_load.fetch_add(1);
            }
            return;
        }
        // Far slower than the producer below, whatever the build and however
        // busy the machine: each event waits until four more were made.
        const long n = seen.fetch_add(1) + 1;
        while (loading.load() && made.load() < 4 * n + 16) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    hub.start_delivery({});
    // Large events fill the byte bound within a few hundred.
    const std::string text(64 * 1024, 'x');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Loads until a notice has come twice (about a second apart), bounded.
    for (long i = 0; i < 10'000'000 && notices_during_load.load() < 2 && std::chrono::steady_clock::now() < until; ++i) {
        hub.log("INFO", text);
        made.fetch_add(1);
    }
    loading.store(false);
    EXPECT_GE(notices_during_load.load(), 2);
    hub.close();
}

// The host's log handlers, the host's request handlers and the server's own
// (the console's feed, both kinds) are called on threads of their own: one
// held holds up only its own, and each hears every event of its kinds once,
// in order (a request's start before its done), from one thread.
TEST(EventLanes, EachDelivererHearsEveryEventInOrderOnItsOwnThreadWhileAnotherIsHeld) {
    struct Heard {
        std::mutex mutex;
        std::vector<std::int64_t> sequences;
        std::vector<std::int64_t> requests;  // start ids, then done ids negated
        std::set<std::thread::id> threads;
        std::atomic<bool> first{true};
        void add(std::thread::id t, std::int64_t sequence, std::int64_t request) {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(t);
            if (sequence) sequences.push_back(sequence);
            if (request) requests.push_back(request);
        }
        std::size_t size() {
            std::lock_guard<std::mutex> lock(mutex);
            return sequences.size() + requests.size();
        }
    };
    const char* names[] = {"host logs", "host requests", "server"};
    const int n = 300;
    // What each hears: "first" and n numbered log events; a first request and n more.
    const std::size_t expected[] = {1 + n, 2 + 2 * n, 3 + 3 * n};
    for (int held_one = 0; held_one < 3; ++held_one) {
        SCOPED_TRACE(names[held_one]);
        Gate gate;
        std::array<Heard, 3> heard;
        EventHub hub;
        std::vector<std::shared_ptr<navo::in_vornak::detail::SubscriptionState>> subs;
        auto log_handler = [&](int which) {
            return LogHandler([&h = heard[which], &gate, held = which == held_one](const LogEventInfo& e) {
                if (held && h.first.exchange(false)) gate.pass();
                h.add(std::this_thread::get_id(), e.sequence, 0);
            });
        };
        auto request_handler = [&](int which) {
            return RequestHandler([&h = heard[which], &gate, held = which == held_one](const RequestEvent& e) {
                if (held && h.first.exchange(false)) gate.pass();
                const auto* s = boost::get<RequestStartInfo>(&e);
                h.add(std::this_thread::get_id(), 0, s ? s->request_id : -boost::get<RequestDoneInfo>(e).request_id);
            });
        };
        subs.push_back(hub.subscribe(log_handler(0), EventHub::Lane::host));
        subs.push_back(hub.subscribe(request_handler(1), EventHub::Lane::host));
        subs.push_back(hub.subscribe(log_handler(2), EventHub::Lane::server));
        subs.push_back(hub.subscribe(request_handler(2), EventHub::Lane::server));
        hub.start_delivery({});
        hub.log("INFO", "first");
        hub.request(start_of(n + 1));
        hub.request(done_of(n + 1));
        // From threads that end before their events are delivered: what
        // they made is freed all the same, once, by someone else.
        std::vector<std::thread> producers;
        for (int t = 0; t < 3; ++t)
            producers.emplace_back([&hub, t] {
                for (int i = t; i < n; i += 3) {
                    hub.log("INFO", "numbered", {{"n", std::to_string(i)}});
                    hub.request(start_of(i + 1, 4));
                    hub.request(done_of(i + 1));
                }
            });
        for (auto& p : producers) p.join();
        for (int i = 0; i < 3; ++i)
            if (i != held_one) ASSERT_TRUE(wait_until([&] { return heard[i].size() == expected[i]; })) << names[i];
        ASSERT_TRUE(gate.wait_entered());
        EXPECT_EQ(heard[held_one].size(), 0u);
        gate.open();
        ASSERT_TRUE(wait_until([&] { return heard[held_one].size() == expected[held_one]; }));
        std::set<std::thread::id> all_threads;
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(names[i]);
            Heard& h = heard[i];
            std::lock_guard<std::mutex> lock(h.mutex);
            EXPECT_EQ(h.threads.size(), 1u);
            all_threads.insert(h.threads.begin(), h.threads.end());
            EXPECT_TRUE(std::is_sorted(h.sequences.begin(), h.sequences.end()));
            EXPECT_EQ(std::set<std::int64_t>(h.sequences.begin(), h.sequences.end()).size(), h.sequences.size());
            // Every request's start, and its done after it.
            std::map<std::int64_t, int> state;
            for (std::int64_t r : h.requests) {
                if (r > 0) EXPECT_EQ(state[r]++, 0) << r;
                else EXPECT_EQ(state[-r]++, 1) << -r;
            }
            EXPECT_EQ(state.size(), i == 0 ? 0u : static_cast<std::size_t>(n + 1));
        }
        EXPECT_EQ(all_threads.size(), 3u);
        hub.close();
    }
}

TEST(EventRequests, TheAnsweredLogCarriesTheRequestIdOfAFunctionCall) {
    TempDir dir;
    Server server(0);
    auto entry = server.add_component("demo", worker_component(dir.path(), {"add"}));
    Collector<std::int64_t> starts;
    LogCollector logs;
    auto requests = server.listen_for_requests([&](const RequestEvent& e) {
        if (const auto* s = boost::get<RequestStartInfo>(&e)) starts.add(s->request_id);
    });
    auto log_sub = server.listen_for_log_events([&](const LogEventInfo& e) {
        if (e.message == "request answered") logs.add(e);
    });
    server.start();
    const unsigned int port = server.get_port();
    ASSERT_EQ(exchange(port, make_call("/demo/add", port, R"({"args": [1, 2]})")).result_int(), 200);
    ASSERT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
    ASSERT_TRUE(wait_until([&] { return logs.size() == 2 && starts.size() == 1; }));
    // The two lines may come in either order: each is told once its answer is written.
    for (const auto& e : logs.items()) {
        if (e.properties.at("path") == "/demo/add")
            EXPECT_EQ(e.properties.at("request_id"), std::to_string(starts.items()[0]));
        else
            EXPECT_EQ(e.properties.count("request_id"), 0u);
    }
}

TEST(EventThreads, HandlersAndCompletionsRunBetweenTheHostHooks) {
    std::mutex mutex;
    std::vector<std::string> trace;
    std::multimap<ServerThread, std::thread::id> hooked;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        trace.push_back(what);
    };
    ServerThreadHooks hooks;
    hooks.started = [&](ServerThread t) {
        std::lock_guard<std::mutex> lock(mutex);
        hooked.emplace(t, std::this_thread::get_id());
        trace.push_back(t == ServerThread::events ? "events started" : "control started");
    };
    hooks.ending = [&](ServerThread t) {
        std::lock_guard<std::mutex> lock(mutex);
        bool found = false;
        for (auto range = hooked.equal_range(t); range.first != range.second; ++range.first)
            found = found || range.first->second == std::this_thread::get_id();
        EXPECT_TRUE(found);
        trace.push_back(t == ServerThread::events ? "events ending" : "control ending");
    };
    std::set<std::thread::id> handler_threads, completion_threads;
    {
        Server server(0, hooks);
        auto sub = server.listen_for_log_events([&](const LogEventInfo&) {
            std::lock_guard<std::mutex> lock(mutex);
            handler_threads.insert(std::this_thread::get_id());
        });
        std::atomic<int> completions{0};
        auto done = [&](const boost::exception_ptr&) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                completion_threads.insert(std::this_thread::get_id());
            }
            completions.fetch_add(1);
        };
        server.async_start(done);
        ASSERT_TRUE(wait_until([&] { return completions.load() == 1; }));
        const unsigned int port = server.get_port();
        for (int i = 0; i < 5; ++i) exchange(port, make_request(http::verb::get, "/", port));
        server.async_stop(done);
        ASSERT_TRUE(wait_until([&] { return completions.load() == 2; }));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !handler_threads.empty();
        }));
    }
    note("destroyed");
    std::lock_guard<std::mutex> lock(mutex);
    // Two threads deliver the host's events, one per kind of handler.
    std::set<std::thread::id> events_threads;
    for (auto range = hooked.equal_range(ServerThread::events); range.first != range.second; ++range.first)
        events_threads.insert(range.first->second);
    EXPECT_EQ(events_threads.size(), 2u);
    ASSERT_EQ(handler_threads.size(), 1u);
    EXPECT_EQ(events_threads.count(*handler_threads.begin()), 1u);
    ASSERT_EQ(hooked.count(ServerThread::control), 1u);
    EXPECT_EQ(completion_threads, std::set<std::thread::id>{hooked.find(ServerThread::control)->second});
    std::multiset<std::string> each(trace.begin(), trace.end());
    for (const auto& step : std::vector<std::pair<const char*, std::size_t>>{
             {"events started", 2}, {"control started", 1}, {"events ending", 2}, {"control ending", 1}})
        EXPECT_EQ(each.count(step.first), step.second) << step.first;
    EXPECT_EQ(trace.back(), "destroyed");
}

}  // namespace
