// Starting, stopping and destroying a real server, synchronously and not.
#include "test_support.hpp"

#include <boost/system/system_error.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace test_support;
using navo::in_vornak::CompletionHandler;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::Server;

// What one completion function saw.
struct Outcome {
    // Counts every call, so that a completion delivered twice shows up as 2.
    std::atomic<int> calls{0};
    // thread and error need no lock: the handler writes them before it sets the promise, and a
    // test reads them after waiting on it or after joining the thread that destroyed the server.
    std::thread::id thread;
    boost::exception_ptr error;
    std::promise<void> done;

    // The function keeps a pointer to this Outcome, which must therefore outlive the operation it
    // is given to.
    CompletionHandler handler() {
        return [this](const boost::exception_ptr& e) {
            thread = std::this_thread::get_id();
            error = e;
            // fetch_add returns the old value, so only the first call sets the promise. Setting it
            // again would throw out of the handler and hide the double call.
            if (calls.fetch_add(1) == 0) done.set_value();
        };
    }
    // A promise hands out its future once, so call this at most once per Outcome.
    bool wait() { return done.get_future().wait_for(kTimeout) == std::future_status::ready; }
};

// Rethrowing is how the stored type is tested, so classes derived from E count as well. The
// pointer must not be null.
template <class E>
bool holds(const boost::exception_ptr& error) {
    try {
        boost::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Gives an empty string for an exception that is not a std::exception.
std::string what(const boost::exception_ptr& error) {
    try {
        boost::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}

int get_root(unsigned int port) { return exchange(port, make_request(http::verb::get, "/", port)).result_int(); }

// A free loopback port below the range the kernel picks from for port 0 and
// for outgoing connections; 0 when there is none. Tried from a random place:
// the same test run alongside (another build's, another worktree's) must not
// go for the same port.
unsigned int port_outside_ephemeral_range() {
    // This common Linux default stays in place when the file cannot be opened. If the file holds
    // no number, the extraction stores 0 and the check below gives up.
    unsigned int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    // Keeps the subtraction below from wrapping around and the modulo from dividing by zero.
    if (low <= 1025) return 0;
    const unsigned int ports = low - 1025;  // 1025 .. low - 1
    const unsigned int first = std::random_device{}() % ports;
    // Walks upward from the random start and wraps at the end of the range, giving up after 2000
    // ports. With low at 32768 there are 31743 candidates, 1025 to 32767.
    for (unsigned int i = 0; i < ports && i < 2000; ++i) {
        const unsigned int p = 1025 + (first + i) % ports;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(p));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The bind is the test itself. The socket is closed before returning, so the port is free
        // for the caller but not reserved.
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return p;
    }
    return 0;
}

// Any system error while connecting counts as a refusal, not only "connection refused".
bool refuses(unsigned int port) {
    try {
        Connection c(port);
        return false;
    } catch (const boost::system::system_error&) {
        return true;
    }
}

// The status reads 0 while stopped and 2 while running, and start() and stop() return only once it
// has changed.
TEST(Lifecycle, StatusPortAndRestart) {
    Server server(0);
    EXPECT_EQ(server.get_status(), 0);
    EXPECT_EQ(server.get_port(), 0u);
    server.stop();  // stopping a stopped server does nothing
    EXPECT_EQ(server.get_status(), 0);

    server.start();
    EXPECT_EQ(server.get_status(), 2);
    const unsigned int port = server.get_port();
    // Port 0 asks the kernel to choose, so the real number is known only after the start.
    ASSERT_NE(port, 0u);
    EXPECT_EQ(get_root(port), 200);
    // A second start throws and must leave the running server as it was.
    EXPECT_THROW(server.start(), std::logic_error);
    EXPECT_EQ(server.get_status(), 2);

    server.stop();
    EXPECT_EQ(server.get_status(), 0);
    EXPECT_EQ(server.get_port(), port);  // the last bound port stays readable
    EXPECT_TRUE(refuses(port));
    server.stop();

    server.start();
    EXPECT_EQ(server.get_status(), 2);
    // The port is asked for again because a restart on port 0 may get a different one.
    EXPECT_EQ(get_root(server.get_port()), 200);
    server.stop();

    // A fixed port can be bound again right after a stop, by another server
    // and by the same one. The port lies outside the range the kernel hands
    // out, so no other test's socket can take it in between.
    const unsigned int fixed_port = port_outside_ephemeral_range();
    ASSERT_NE(fixed_port, 0u) << "no free port below the ephemeral range";
    {
        // This server is never stopped explicitly; leaving the scope has to release the port
        // before the next server binds it.
        Server before(fixed_port);
        before.start();
        EXPECT_EQ(get_root(fixed_port), 200);
    }
    Server fixed(fixed_port);
    fixed.start();
    EXPECT_EQ(fixed.get_port(), fixed_port);
    EXPECT_EQ(get_root(fixed_port), 200);
    fixed.stop();
    fixed.start();
    EXPECT_EQ(get_root(fixed_port), 200);
}

TEST(Lifecycle, PortInUseIsASystemError) {
    Server first(0);
    first.start();
    Server second(first.get_port());

    try {
        second.start();
        FAIL() << "bound a port in use";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::address_in_use) << e.what();
        // The whole text is compared, since it must name both the address and the reason.
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen on 127.0.0.1:" + std::to_string(first.get_port()) + ": address already in use");
    }
    EXPECT_EQ(second.get_status(), 0);

    // The same failure through async_start must arrive in the handler, on another thread, instead
    // of being thrown at the caller.
    Outcome outcome;
    second.async_start(outcome.handler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(holds<boost::system::system_error>(outcome.error)) << what(outcome.error);
    EXPECT_NE(what(outcome.error).find("in use"), std::string::npos) << what(outcome.error);
    EXPECT_NE(outcome.thread, std::this_thread::get_id());
    EXPECT_EQ(second.get_status(), 0);
    EXPECT_EQ(get_root(first.get_port()), 200);  // the first one is untouched
}

TEST(Lifecycle, PortOutOfRangeIsRefused) {
    // None of these fits in 16 bits. Cut down to size, 65536 would become 0 and 70000 would become
    // 4464, and the server would start on a port nobody asked for.
    for (unsigned int port : {65536u, 70000u, 4294967295u}) {
        SCOPED_TRACE(port);
        Server server(port);
        try {
            server.start();
            ADD_FAILURE() << "started, on port " << server.get_port();
        } catch (const std::invalid_argument& e) {
            // The spaces around the number make sure it appears whole, not as part of a longer
            // one.
            EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port) + " "), std::string::npos) << e.what();
        }
        EXPECT_EQ(server.get_status(), 0);

        Outcome outcome;
        server.async_start(outcome.handler());
        ASSERT_TRUE(outcome.wait());
        EXPECT_TRUE(holds<std::invalid_argument>(outcome.error));
        EXPECT_NE(what(outcome.error).find(std::to_string(port)), std::string::npos) << what(outcome.error);
        EXPECT_EQ(server.get_status(), 0);
    }
}

TEST(Lifecycle, AsyncStartAndStopRunOnAServerThread) {
    Server server(0);
    Outcome started;
    server.async_start(started.handler());
    ASSERT_TRUE(started.wait());
    // what() runs only if the expectation fails, so it is never handed the null pointer that means
    // success.
    EXPECT_FALSE(started.error) << what(started.error);
    EXPECT_NE(started.thread, std::this_thread::get_id());
    EXPECT_EQ(server.get_status(), 2);
    EXPECT_EQ(get_root(server.get_port()), 200);

    // Starting twice is an error here too, but it is delivered to the handler.
    Outcome again;
    server.async_start(again.handler());
    ASSERT_TRUE(again.wait());
    EXPECT_TRUE(holds<std::logic_error>(again.error));

    Outcome stopped;
    server.async_stop(stopped.handler());
    ASSERT_TRUE(stopped.wait());
    EXPECT_FALSE(stopped.error);
    EXPECT_NE(stopped.thread, std::this_thread::get_id());
    EXPECT_EQ(server.get_status(), 0);

    // Stopping a stopped server succeeds, just as the synchronous stop does.
    Outcome stopped_twice;
    server.async_stop(stopped_twice.handler());
    ASSERT_TRUE(stopped_twice.wait());
    EXPECT_FALSE(stopped_twice.error);
    EXPECT_EQ(started.calls + again.calls + stopped.calls + stopped_twice.calls, 4);
}

TEST(Lifecycle, DestroyWithPendingOperationsNotifiesEachOnce) {
    // Declared before the server because the log listener refers to it until the server is gone.
    LogCollector logs;
    auto server = std::make_unique<Server>(0);
    auto sub = server->listen_for_log_events([&](const LogEventInfo& e) { logs.add(e); });

    // The first completion holds the server's operation thread, so the two
    // after it are still queued when destruction begins.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    Outcome first, second, third;
    // The shared future is copied into the handler; everything else is captured by reference and
    // lives until the end of the test.
    server->async_start([&, released](const boost::exception_ptr& e) {
        entered.set_value();
        released.wait();
        first.handler()(e);
    });
    server->async_stop(second.handler());
    server->async_start(third.handler());
    // Destruction must not begin before the first start has completed, or that start could be
    // dropped along with the queued operations.
    ASSERT_EQ(entered.get_future().wait_for(kTimeout), std::future_status::ready);

    // reset() blocks until the held operation thread is let go, so it needs a thread of its own;
    // on this one it would never return.
    std::thread destroyer([&] { server.reset(); });
    // Destruction announces itself before it waits for the operation thread.
    EXPECT_TRUE(wait_until([&] { return has_log(logs, "server shutting down"); }));
    // Released only after the log event was seen. Any earlier, the queued stop and start could run
    // normally instead of being dropped.
    release.set_value();
    destroyer.join();

    EXPECT_EQ(first.calls, 1);
    EXPECT_FALSE(first.error);
    for (Outcome* o : {&second, &third}) {
        EXPECT_EQ(o->calls, 1);
        // Other errors, system_error among them, derive from runtime_error too, so the message is
        // checked as well.
        EXPECT_TRUE(holds<std::runtime_error>(o->error));
        EXPECT_NE(what(o->error).find("destroyed"), std::string::npos) << what(o->error);
    }
}

TEST(Lifecycle, DestroyRunningServerWithOpenConnection) {
    auto server = std::make_unique<Server>(0);
    server->start();
    const unsigned int port = server->get_port();
    // One connection never sends a request and the other has finished one; destruction has to
    // close both.
    Connection idle(port);
    Connection used(port);
    EXPECT_EQ(used.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);
    server.reset();
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_TRUE(used.closed_by_peer());
    EXPECT_TRUE(refuses(port));
}

TEST(Lifecycle, ThrowingCompletionIsLoggedAndServerGoesOn) {
    LogCollector logs;
    Server server(0);
    auto sub = server.listen_for_log_events([&](const LogEventInfo& e) { logs.add(e); });
    // One handler throws a std::exception and the other a plain int, which has no text to log. The
    // second start fails because the server is already running, but its handler is called all the
    // same.
    server.async_start([](const boost::exception_ptr&) { throw std::runtime_error("listener failed"); });
    server.async_start([](const boost::exception_ptr&) { throw 42; });
    Outcome stopped;
    server.async_stop(stopped.handler());
    // The stop completes only if the operation thread survived both exceptions.
    ASSERT_TRUE(stopped.wait());
    EXPECT_FALSE(stopped.error);

    // Log events may arrive after the operations they report, so the count is polled.
    ASSERT_TRUE(wait_until([&] {
        int n = 0;
        for (const auto& e : logs.items()) n += e.message == "a completion handler threw" && e.level == "ERROR";
        return n == 2;
    }));
    // Only the event of the std::exception can carry this text, so one match is enough.
    bool named = false;
    for (const auto& e : logs.items()) {
        auto it = e.properties.find("error");
        named = named || (it != e.properties.end() && it->second == "listener failed");
    }
    EXPECT_TRUE(named);
    server.start();
    EXPECT_EQ(get_root(server.get_port()), 200);
}

TEST(Lifecycle, LifecycleLogEvents) {
    LogCollector logs;
    {
        Server server(0);
        auto sub = server.listen_for_log_events([&](const LogEventInfo& e) { logs.add(e); });
        server.start();
        server.stop();
        // Destruction drops what is still queued, so wait for what a stop reports.
        for (int i = 0; i < 500 && !has_log(logs, "server stopped"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> messages;
    // Starting from 0 makes the first check demand a positive number; after that each event must
    // be numbered higher than the one before.
    std::int64_t last = 0;
    for (const auto& e : logs.items()) {
        messages.push_back(e.message);
        EXPECT_GT(e.sequence, last);
        last = e.sequence;
        EXPECT_EQ(e.level, "INFO");
        // Both times are local. An event stamped in UTC would show up as a negative age or one of
        // hours, except where local time is UTC.
        auto age = boost::posix_time::microsec_clock::local_time() - e.time;
        EXPECT_LT(age.total_seconds(), 60);
        EXPECT_GE(age.total_microseconds(), 0);
    }
    // "server shutting down" is logged as destruction begins: heard only if delivered in time.
    const std::vector<std::string> reported{"server started", "server stopped"};
    // The third message is optional, but when it is there it must come last.
    if (messages.size() == 3)
        EXPECT_EQ(messages, (std::vector<std::string>{"server started", "server stopped", "server shutting down"}));
    else
        EXPECT_EQ(messages, reported);
    // Guards the index below, since an empty list has no first event.
    ASSERT_FALSE(logs.items().empty());
    EXPECT_EQ(logs.items()[0].sequence, 1);
}

}  // namespace
