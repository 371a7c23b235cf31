// Subscriptions: delivery, cancellation (also from inside a delivery),
// throwing handlers, destruction, and churn under traffic.
#include "test_support.hpp"

#include <atomic>
#include <memory>
#include <random>

namespace {

using namespace test_support;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::RequestEvent;
using navo::in_vornak::Server;
using navo::in_vornak::Subscription;

// Runs a real server on a system-chosen port, sends it requests and watches which subscribed
// handlers run, when they stop and what they may do meanwhile. The fixture keeps a barrier
// subscription that counts "request answered" log events; request_and_settle sends one request and
// waits for that count to rise, so whoever subscribed before the barrier has already had the
// event. Tests that need an exact count therefore cancel the barrier and subscribe it again behind
// their own handler. The two tests outside the fixture build their own server, one to destroy it
// under its subscribers, the other to churn subscriptions while clients send requests.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port; the real number is read back after start().
        server = std::make_unique<Server>(0);
        server->start();
        port = server->get_port();
        // Events are delivered in order, to every subscriber in turn: once
        // this one has seen an event, every earlier subscriber has had it.
        barrier_sub = server->listen_for_log_events([this](const LogEventInfo& e) {
            // A request can cause several log events. Counting just this message keeps the others
            // from releasing the waiter early.
            if (e.message == "request answered") answered.fetch_add(1);
        });
    }

    // Answers one request and waits until its log event has gone round.
    void request_and_settle() {
        // Read before the request goes out: the event may arrive before exchange returns, and a
        // later reading would then wait for an event already counted.
        const int before = answered.load();
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
        ASSERT_TRUE(wait_until([&] { return answered.load() > before; }));
    }

    // What handlers touch is declared before the server, so it outlives
    // every delivery.
    std::atomic<int> answered{0};
    std::atomic<int> seen{0};
    std::atomic<int> kept{0};
    std::atomic<int> calls{0};
    LogCollector logs;
    // Guards inner, which a handler fills during a delivery and the test empties of active
    // subscriptions at its end.
    std::mutex inner_mutex;
    std::vector<Subscription> inner;
    Subscription barrier_sub;
    std::unique_ptr<Server> server;
    unsigned int port = 0;
};

TEST_F(EventTest, CancelEndsDelivery) {
    // A default-made handle belongs to no subscription: it is inactive, and cancelling it does
    // nothing.
    Subscription none;
    EXPECT_FALSE(none.is_active());
    none.cancel();

    // Subscribed before the barrier, so it is called first for each event.
    Subscription sub = server->listen_for_log_events([&](const LogEventInfo&) { seen.fetch_add(1); });
    // Moves the barrier from before sub to behind it. In the old order, request_and_settle could
    // return before sub had been called for that event.
    barrier_sub.cancel();
    barrier_sub = server->listen_for_log_events([this](const LogEventInfo& e) {
        if (e.message == "request answered") answered.fetch_add(1);
    });
    EXPECT_TRUE(sub.is_active());
    request_and_settle();
    // How many log events a request causes is not fixed here, so just a minimum is checked and the
    // number is kept for the comparison after the cancel.
    const int delivered = seen.load();
    EXPECT_GE(delivered, 1);

    sub.cancel();
    EXPECT_FALSE(sub.is_active());
    sub.cancel();
    // sub would be called ahead of the barrier, so once these return, an unchanged count means it
    // was left out and not merely late.
    request_and_settle();
    request_and_settle();
    EXPECT_EQ(seen.load(), delivered);

    // Moving or dropping a handle does not cancel.
    {
        // The move hands the subscription over, leaving dropped inactive. Both handles are gone at
        // the end of the block, yet the handler must still be called for the next request.
        Subscription dropped = server->listen_for_log_events([&](const LogEventInfo&) { kept.fetch_add(1); });
        Subscription moved = std::move(dropped);
        EXPECT_FALSE(dropped.is_active());
        EXPECT_TRUE(moved.is_active());
    }
    request_and_settle();
    // Subscribed after the barrier, so called after it: waited for.
    EXPECT_TRUE(wait_until([&] { return kept.load() >= 1; }));
}

TEST_F(EventTest, CancelFromInsideTheHandler) {
    // The handler needs a handle that exists only once the subscription is made, so it reaches it
    // through a pointer filled afterwards. It holds the pointer weakly, so the stored handler does
    // not keep its own handle alive.
    auto sub = std::make_shared<Subscription>();
    *sub = server->listen_for_log_events([this, sub_weak = std::weak_ptr<Subscription>(sub)](const LogEventInfo&) {
        calls.fetch_add(1);
        if (auto s = sub_weak.lock()) s->cancel();
    });
    // Re-subscribe the barrier behind the new subscriber.
    barrier_sub.cancel();
    barrier_sub = server->listen_for_log_events([this](const LogEventInfo& e) {
        if (e.message == "request answered") answered.fetch_add(1);
    });
    request_and_settle();
    request_and_settle();
    // Two requests bring at least two log events, so 1 means the cancel took effect with the very
    // first delivery.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(sub->is_active());

    // A handler may also subscribe from inside a delivery.
    std::atomic<int> inner_calls{0};
    Subscription outer = server->listen_for_log_events([&](const LogEventInfo& e) {
        if (e.message != "request answered") return;
        std::lock_guard<std::mutex> lock(inner_mutex);
        // Subscribes once: with the first inner subscription stored, later events return here.
        if (!inner.empty()) return;
        inner.push_back(server->listen_for_log_events([&](const LogEventInfo&) { inner_calls.fetch_add(1); }));
    });
    request_and_settle();
    request_and_settle();
    // The new subscriber sits behind the barrier in delivery order.
    EXPECT_TRUE(wait_until([&] { return inner_calls.load() >= 1; }));
    std::lock_guard<std::mutex> lock(inner_mutex);
    // inner belongs to the fixture and outlives this body, but its handler writes to the local
    // inner_calls, so the subscription has to end here.
    for (auto& s : inner) s.cancel();
}

TEST_F(EventTest, ThrowingHandlersDoNotStopTheServer) {
    auto collector = server->listen_for_log_events([&](const LogEventInfo& e) { logs.add(e); });
    auto log_thrower = server->listen_for_log_events([](const LogEventInfo&) { throw std::runtime_error("log boom"); });
    // An int is not a std::exception and has no what(), so for this handler just the report's
    // message is checked below, not an error text.
    auto request_thrower = server->listen_for_requests([](const RequestEvent&) { throw 7; });

    TempDir dir;
    auto entry = server->add_component("demo", worker_component(dir.path(), {"add"}));
    // A function call raises request events besides log events, so both throwers get their turn;
    // the answers that follow show the server carries on.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(port, make_call("/demo/add", port, R"({"args": [1]})")).result_int(), 200);
        request_and_settle();
    }
    ASSERT_TRUE(wait_until([&] {
        bool log_reported = false, request_reported = false;
        for (const auto& e : logs.items()) {
            // The order matters: at() throws when there is no such property, so it is reached only
            // for an event already known to be the report.
            log_reported = log_reported || (e.level == "ERROR" && e.message == "a log event handler threw" &&
                                            e.properties.at("error") == "log boom");
            request_reported = request_reported || (e.level == "ERROR" && e.message == "a request event handler threw");
        }
        return log_reported && request_reported;
    }));
    // Reporting a log handler's failure does not feed on itself.
    std::size_t count = logs.size();
    request_and_settle();
    // The extra request brings a few events and reports of its own, hence the room for ten. If
    // each report were handed to the thrower and reported again, the count would run on.
    EXPECT_LT(logs.size(), count + 10);
}

// The handler is slow on purpose, so that destruction is likely to meet deliveries still under way
// or waiting.
TEST(EventDestruction, NoHandlerRunsAfterTheServerIsDestroyed) {
    std::atomic<bool> destroyed{false};
    std::atomic<int> running{0};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    auto handler = [&](const LogEventInfo&) {
        // Raised first and lowered last, so running is above zero for as long as any handler is
        // inside its body.
        running.fetch_add(1);
        if (destroyed.load()) late.fetch_add(1);
        calls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running.fetch_sub(1);
    };
    std::vector<Subscription> subs;
    auto server = std::make_unique<Server>(0);
    for (int i = 0; i < 3; ++i) subs.push_back(server->listen_for_log_events(handler));
    server->start();
    const unsigned int port = server->get_port();
    // With at least one log event per request, 20 requests times 3 handlers times 200 microseconds
    // make at least 12 ms of handler time.
    for (int i = 0; i < 20; ++i) exchange(port, make_request(http::verb::get, "/", port));
    // Must not return while a handler runs: running is checked right after, and a handler that
    // starts later finds destroyed set and counts as late.
    server.reset();
    destroyed.store(true);
    EXPECT_EQ(running.load(), 0);
    const int after = calls.load();
    EXPECT_GT(after, 0);
    // Gives a leftover delivery time to show itself as a changed count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), after);
    EXPECT_EQ(late.load(), 0);
    for (auto& s : subs) s.cancel();  // the server is gone: does nothing, safely
}

// Two clients send requests while four threads subscribe and cancel and one handler does the same
// from inside its deliveries. Both an iteration limit and a shared deadline end the loops.
TEST(EventStress, SubscribeAndCancelWhileEventsFlow) {
    TempDir dir;
    Server server(0);
    auto entry = server.add_component("demo", worker_component(dir.path(), {"add"}));
    server.start();
    const unsigned int port = server.get_port();

    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::atomic<long> delivered{0};
    std::atomic<bool> client_failed{false};
    Collector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
                // An exception that left the thread function would end the whole process, so it is
                // recorded and shown at the end.
                try {
                    Response res = t == 0 ? exchange(port, make_request(http::verb::get, "/", port))
                                          : exchange(port, make_call("/demo/add", port, R"({"args": [1, 2]})"));
                    if (res.result_int() != 200) {
                        client_failed = true;
                        failures.add(std::to_string(res.result_int()) + " " + res.body());
                    }
                } catch (const std::exception& e) {
                    client_failed = true;
                    failures.add(std::string(t == 0 ? "listing: " : "call: ") + e.what());
                }
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's number: the choices repeat from run to run, though their
            // interleaving does not.
            std::mt19937 random(t);
            std::vector<Subscription> mine;
            for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < until; ++i) {
                // Below four handles, an odd number subscribes and an even one cancels, or does
                // nothing when there is none. At four it goes straight to cancelling, so a thread
                // never holds more.
                if (mine.size() < 4 && random() % 2) {
                    if (t % 2)
                        mine.push_back(server.listen_for_log_events([&](const LogEventInfo&) { delivered.fetch_add(1); }));
                    else
                        mine.push_back(server.listen_for_requests([&](const RequestEvent&) { delivered.fetch_add(1); }));
                } else if (!mine.empty()) {
                    std::size_t k = random() % mine.size();
                    // Erasing alone would leave the handler subscribed, as dropping a handle does
                    // not cancel.
                    mine[k].cancel();
                    EXPECT_FALSE(mine[k].is_active());
                    mine.erase(mine.begin() + static_cast<long>(k));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            // The handlers write to delivered, which is declared after the server and so destroyed
            // before it; none may stay subscribed past this test.
            for (auto& s : mine) s.cancel();
        });
    }
    // A handler that subscribes and cancels from inside its deliveries.
    Subscription churner = server.listen_for_log_events([&](const LogEventInfo&) {
        // Changes the list of request subscribers in the middle of a log delivery, while the other
        // threads change both lists.
        Subscription s = server.listen_for_requests([](const RequestEvent&) {});
        s.cancel();
    });
    for (auto& t : threads) t.join();
    churner.cancel();
    EXPECT_FALSE(client_failed.load()) << (failures.size() ? failures.items()[0] : "");
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
}

}  // namespace
