// What connections may cost: the cap on open connections, the idle ones
// closed to make room, and running out of descriptors.
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>

namespace {

using namespace test_support;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::RequestEvent;
using navo::in_vornak::RequestStartInfo;
using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;

// Runs a server capped at four connections around one component, demo, whose wait function holds
// its caller until a file named release appears in dir. Four such calls fill the cap with
// connections that are busy, not idle; calls_started tells a test when they have reached the
// server.
class CapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServerLimits limits;
        limits.max_connections = 4;
        limits.io_threads = 1;  // evictions then happen in the order they were asked for
        server = std::make_unique<Server>(0);
        server->set_limits(limits);
        entry = server->add_component("demo", worker_component(dir.path(), {"wait"}));
        // The pointer form of boost::get gives null for other kinds of event, so the end of a call
        // is not counted as a start.
        sub = server->listen_for_requests([this](const RequestEvent& e) {
            if (boost::get<RequestStartInfo>(&e)) ++calls_started;
        });
        log_sub = server->listen_for_log_events([this](const LogEventInfo& e) { logs.add(e); });
        server->start();
        // The server is built with port 0, so the port it really listens on can be read only after
        // start().
        port = server->get_port();
    }

    // A connection the server has closed shows up as a thrown boost::system::system_error, not as
    // a status, so tests that expect this catch it.
    int get_root(Connection& conn) { return conn.roundtrip(make_request(http::verb::get, "/", port)).result_int(); }

    std::atomic<int> calls_started{0};  // before the server: it outlives the deliveries
    LogCollector logs;
    TempDir dir;
    // Members are destroyed in reverse order: the subscriptions and the entry go before the
    // server, and the server before the directory, logs and counter that its worker and listeners
    // use.
    std::unique_ptr<Server> server;
    navo::in_vornak::ComponentEntry entry;
    navo::in_vornak::Subscription sub;
    navo::in_vornak::Subscription log_sub;
    unsigned int port = 0;
};

TEST_F(CapTest, OverTheCapWithNothingIdleIsAnswered503) {
    std::vector<std::future<int>> held;
    // exchange() blocks until the answer comes, so each held call needs a thread of its own.
    for (int i = 0; i < 4; ++i)
        held.push_back(std::async(std::launch::async, [this]() -> int {
            return exchange(port, make_call("/demo/wait", port, "{}")).result_int();
        }));
    // Without this wait the next connection could take a slot that a held call has not claimed
    // yet, and would not be refused.
    ASSERT_TRUE(wait_until([&] { return calls_started.load() == 4; }));

    Connection over(port);
    Response res = over.read();  // answered without sending anything
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(error_identifier(res), "InVornak:tooManyConnections");
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(over.closed_by_peer());
    EXPECT_TRUE(wait_until([&] { return has_log(logs, "connection refused: too many connections"); }));

    // Creating the file releases all four calls at once.
    std::ofstream(dir.path() + "/release").put('x');
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(kTimeout), std::future_status::ready);
        EXPECT_EQ(f.get(), 200);
    }
    // Their connections have closed, so there is room again.
    EXPECT_TRUE(wait_until([&] {
        // A slot may come free a little after its client has read the answer. Until then a try may
        // be refused or cut off, and either way it is repeated.
        try {
            Connection again(port);
            return get_root(again) == 200;
        } catch (const boost::system::system_error&) {
            return false;
        }
    }));
}

// A client that sends its request only once connected, as most do, and
// then reads: the refusal must reach it whole, with no reset on the way.
TEST_F(CapTest, OverTheCapTheRefusalIsReadWithoutAReset) {
    std::vector<std::future<int>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(std::async(std::launch::async, [this]() -> int {
            return exchange(port, make_call("/demo/wait", port, "{}")).result_int();
        }));
    ASSERT_TRUE(wait_until([&] { return calls_started.load() == 4; }));

    const std::string body = R"({"args":[1,2]})";
    // Content-Length is 14 here, but the head goes out without the body, so a server reading the
    // request would still be waiting for those 14 bytes.
    const std::string head = "POST /demo/wait HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Closing a TCP socket with unread data in it sends a reset, which can discard an answer the
    // client has not read yet. Whether that happens depends on timing, hence eight clients.
    for (int client = 0; client < 8; ++client) {
        SCOPED_TRACE("client " + std::to_string(client));
        const int fd = connect_raw(port);
        ASSERT_GE(fd, 0);
        // By now the server has answered; the request comes after, in two parts.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // MSG_NOSIGNAL turns a write to a broken connection into an error that the test can
        // report; otherwise SIGPIPE would end the whole process.
        EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size())) << errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // If the head had been answered with a reset, this second send is the first call that
        // could fail for it.
        EXPECT_EQ(::send(fd, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size())) << errno;
        std::string got;
        int error = 0;
        char buf[4096];
        for (int reads = 0; reads < 100; ++reads) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero from recv is an orderly close and leaves error at 0; a reset gives -1 and is
            // kept here for the check below.
            if (n < 0) error = errno;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_EQ(error, 0) << std::strerror(error);
        http::response_parser<http::string_body> parser;
        // Without eager, put() stops after the header and is_done() would be false even for a
        // whole answer.
        parser.eager(true);
        beast::error_code ec;
        parser.put(net::buffer(got), ec);
        ASSERT_FALSE(ec) << ec.message() << ": " << got;
        ASSERT_TRUE(parser.is_done()) << got;
        EXPECT_EQ(parser.get().result_int(), 503);
        EXPECT_EQ(error_identifier(parser.get()), "InVornak:tooManyConnections");
    }

    std::ofstream(dir.path() + "/release").put('x');
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(kTimeout), std::future_status::ready);
        EXPECT_EQ(f.get(), 200);
    }
}

TEST_F(CapTest, AnIdleConnectionMakesRoom) {
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Connection>(port));
        // Connections 1 and 3 have served a request, 0 and 2 have sent nothing: both kinds must
        // count as idle.
        if (i % 2) {
            EXPECT_EQ(get_root(*idle.back()), 200);  // idle between requests, or before the first
        }
    }
    // Several newcomers in turn, each making room for itself and then
    // staying, idle, for the next to evict.
    for (int round = 0; round < 3; ++round) {
        auto fresh = std::make_unique<Connection>(port);
        EXPECT_EQ(get_root(*fresh), 200);
        int closed = 0;
        // A request on each older connection finds the evicted one, and leaves the survivors idle
        // again for the next round. Evicted entries become null and are skipped from then on.
        for (auto& c : idle) {
            if (!c) continue;
            bool works = false;
            try {
                works = get_root(*c) == 200;
            } catch (const boost::system::system_error&) {
            }
            if (!works) {
                ++closed;
                c.reset();
            }
        }
        // Each round starts with four live connections, adds a fifth and loses one. After three
        // rounds the vector has seven entries, three of them null.
        EXPECT_EQ(closed, 1) << "round " << round;
        idle.push_back(std::move(fresh));
    }
}

// A call waiting in the queue is withdrawn when its client leaves, and only
// then: a client that shut down its sending side still reads the answer.
TEST(QueuedCalls, OnlyAClientThatLeftWithdrawsItsCall) {
    TempDir dir;
    Collector<std::string> cancelled;
    Server server(0);
    auto entry = server.add_component("demo", worker_component(dir.path(), {"wait"}));
    std::atomic<int> calls_started{0};
    auto sub = server.listen_for_requests([&](const RequestEvent& e) {
        if (boost::get<RequestStartInfo>(&e)) ++calls_started;
        // A call that ends in some other error is not counted, so the waits below see only
        // withdrawn calls.
        if (const auto* done = boost::get<navo::in_vornak::RequestDoneInfo>(&e))
            if (done->error && done->error->identifier == "InVornak:cancelled") cancelled.add(done->error->identifier);
    });
    server.start();
    const unsigned int port = server.get_port();

    std::vector<std::future<int>> held;  // every process of the function
    for (int i = 0; i < 4; ++i)
        held.push_back(std::async(std::launch::async, [port]() -> int {
            return exchange(port, make_call("/demo/wait", port, "{}")).result_int();
        }));
    ASSERT_TRUE(wait_until([&] { return calls_started.load() == 4; }));

    enum class Leaves { half_close, close, reset };
    struct Case {
        const char* what;
        Leaves how;
        bool served;
    };
    const Case cases[] = {
        {"shuts down its sending side", Leaves::half_close, true},
        {"closes", Leaves::close, false},
        {"resets", Leaves::reset, false},
    };
    const std::string body = "{}";
    const std::string request = "POST /demo/wait HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<int> waiting;
    for (const Case& c : cases) {
        const int fd = connect_raw(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // A queued call reports its start too, so the count goes to 5, 6 and 7 as the cases run.
        // Waiting for it makes sure the request was read before the client leaves.
        ASSERT_TRUE(wait_until([&] { return calls_started.load() == 4 + static_cast<int>(&c - cases) + 1; })) << c.what;
        switch (c.how) {
        case Leaves::half_close:
            ::shutdown(fd, SHUT_WR);
            // The descriptor stays open, since this client still has an answer to read.
            waiting.push_back(fd);
            break;
        case Leaves::reset: {
            // Lingering for zero seconds makes close() send a reset instead of the usual end of
            // stream.
            linger now{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(fd);
            break;
        }
        // A plain close first sends the same end of stream as the half close above, so that signal
        // alone cannot tell the server which client has left.
        case Leaves::close:
            ::close(fd);
            break;
        }
    }
    // This is checked before the release, while every process is still busy, so the two calls must
    // be withdrawn from the queue and not run.
    EXPECT_TRUE(wait_until([&] { return cancelled.size() == 2; })) << cancelled.size();

    std::ofstream(dir.path() + "/release").put('x');
    for (auto& f : held) {
        ASSERT_EQ(f.wait_for(kTimeout), std::future_status::ready);
        EXPECT_EQ(f.get(), 200);
    }
    ASSERT_EQ(waiting.size(), 1u);
    std::string got;
    char buf[4096];
    for (int reads = 0; reads < 100; ++reads) {
        const ssize_t n = ::recv(waiting.front(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(waiting.front());
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find(R"({"results":["released"]})"), std::string::npos) << got;
    // Checked again at the end: the half-closed call must not have been reported as cancelled
    // later on.
    EXPECT_EQ(cancelled.size(), 2u);
}

// Counts the entries for ".", ".." and the descriptor that opendir itself uses, so with 20
// descriptors open it gives 23. It gives 0 if the directory cannot be opened.
std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++n;
        ::closedir(dir);
    }
    return n;
}

TEST(Descriptors, OutOfDescriptorsTheServerPausesAndRecovers) {
    LogCollector logs;
    Server server(0);
    auto sub = server.listen_for_log_events([&](const LogEventInfo& e) { logs.add(e); });
    server.start();
    const unsigned int port = server.get_port();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> clients;
    auto open_client = [&clients, port]() -> bool {
        const int fd = connect_raw(port);
        if (fd < 0) return false;
        clients.push_back(fd);
        return true;
    };
    {
        // Little room, which the clients and the server's accepts use up.
        rlimit tight = saved;
        // The limit bounds descriptor numbers for the whole process. With a count of 23 it becomes
        // 55, which leaves about 35 free.
        tight.rlim_cur = open_descriptors() + 32;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        // The condition does the work: it stops at the first failed connect. Client and server
        // share the process, so an accepted connection costs two descriptors.
        for (int i = 0; i < 256 && open_client(); ++i) {
        }
        // The last descriptor goes to one more client, whose connection then
        // waits for an accept that finds none.
        if (!clients.empty()) {
            ::close(clients.back());
            clients.pop_back();
            open_client();
        }
        // The result is kept and checked only after the clients are closed and the limit restored,
        // so that a failure here does not leave later tests short of descriptors.
        const bool seen = wait_until([&] { return has_log(logs, "accept failed: no file descriptors left"); });
        for (int fd : clients) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_TRUE(seen);
    }
    // The server may still be pausing when the limit is back, so a failed exchange only means
    // another try.
    EXPECT_TRUE(wait_until([&] {
        try {
            return exchange(port, make_request(http::verb::get, "/", port)).result_int() == 200;
        } catch (const std::exception&) {
            return false;
        }
    }));
}

}  // namespace
