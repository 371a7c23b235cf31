// Only the server's own user and root are served: the kernel's word on who
// owns each connection's client socket, clients run under other uids, and
// the refusal that comes before the request is read.
#include "test_support.hpp"

#include "event_hub.hpp"
#include "peer_user.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using namespace test_support;
using navo::in_vornak::EventHub;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::PeerUserLookup;
using navo::in_vornak::RefusalReports;
using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;

// A process needs root or the matching capabilities to switch to these uids, so the tests that use
// them must run privileged. The kernel takes plain numbers, so no account has to exist.
constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 4242;

// The lookup tells a kernel without NETLINK_SOCK_DIAG by this error.
void expect_sock_diag(const navo::in_vornak::PeerUser& peer) {
    // A failed ASSERT leaves only this function, not the test that called it; callers still have
    // to check the uid themselves.
    ASSERT_EQ(peer.error.find("NETLINK_SOCK_DIAG"), std::string::npos)
        << "this kernel answers no NETLINK_SOCK_DIAG lookup, so the server refuses every connection: " << peer.error;
}

long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    // For example 3 s and 250000000 ns give 3250. The LL keeps the product from overflowing where
    // time_t has 32 bits.
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Drops to `uid` (and the group of the same number, no supplementary
// groups). Only system calls: it runs in a child forked from threads.
bool become(uid_t uid) {
    // With the uid it already has, the process changes nothing, so a client under the server's own
    // user needs no privileges.
    if (uid == ::geteuid()) return true;
    // The order matters: groups first, then the group id, the user id last. Once root is given up,
    // the process may no longer change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Kills and reaps a child that outlived its bound.
void reap(pid_t pid, int& status) {
    // The bound is 1000 rounds of 10 ms, about 10 s. After that the child is killed, and its
    // status then says that a signal ended it rather than an exit code.
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

// How the connection ended for the client: by an orderly close, by a reset, or not at all within
// its time. The value failed stands for everything else, such as a client that could not connect.
enum class End { closed, reset, waited_out, failed };

struct Exchange {
    std::string received;
    // This value remains when the child was ended by a signal and so left no exit code.
    End end = End::failed;
};

// A client running as `uid` in a child process: connects to the server
// (through an IPv6 socket with the mapped address when `ipv6`), sends
// `request` and passes on all it receives until the server closes or
// `wait_ms` have passed.
Exchange as_user(uid_t uid, unsigned port, const std::string& request, int wait_ms = 5000, bool ipv6 = false) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    // The process has several threads, and after fork the child has only the one that called it,
    // so a lock held by another would never be released. The child therefore keeps to system calls
    // and plain buffers, and leaves with _exit, which runs no destructors or exit handlers of the
    // test program.
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(out[0]);
        // The exit code is the child's verdict: 0, 1 and 2 are closed, reset and waited_out. The
        // codes from 10 up mark the step that went wrong and become failed in the parent.
        if (!become(uid)) ::_exit(10);
        int s;
        int connected;
        // The IPv4-mapped address reaches the same loopback listener, but the client's socket is
        // an IPv6 one to the kernel, so the server's lookup has to find that kind as well.
        if (ipv6) {
            s = ::socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(static_cast<unsigned short>(port));
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
            connected = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<unsigned short>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // One check covers both calls: if socket() failed, connect() on -1 has failed too.
        if (s < 0 || connected != 0) ::_exit(11);
        // send may take part of the request, so it goes on from where it stopped. An empty request
        // sends nothing, and the client just waits for what the server says.
        for (std::size_t sent = 0; sent < request.size();) {
            // Without MSG_NOSIGNAL a server that closed early would end the child by SIGPIPE, and
            // the answer it had already sent would be lost.
            const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server may close before taking it all
            sent += static_cast<std::size_t>(n);
        }
        // The deadline covers the whole exchange, not each wait. With wait_ms 0 the loop ends in
        // its first round, which makes a client that sends and hangs up at once.
        const long long until = now_ms() + wait_ms;
        char chunk[4096];
        for (;;) {
            const long long left = until - now_ms();
            if (left <= 0) ::_exit(2);
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) == 0) ::_exit(2);
            const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
            if (n == 0) ::_exit(0);
            // A reset is kept apart from other errors because the tests insist on an orderly
            // close.
            if (n < 0) ::_exit(errno == ECONNRESET ? 1 : 12);
            if (::write(out[1], chunk, static_cast<std::size_t>(n)) != n) ::_exit(13);
        }
    }
    ::close(out[1]);
    Exchange result;
    char chunk[4096];
    // The loop ends when the child exits, since that closes the last write end of the pipe; the
    // parent has just closed its own. Reading before reaping matters, as a child with a full pipe
    // could not exit.
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // The extra 10 s let the child reach its own deadline first, so running out of time is
        // normally reported by its exit code.
        if (::poll(&p, 1, static_cast<int>(wait_ms) + 10000) <= 0) break;
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        result.received.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    reap(pid, status);
    if (WIFEXITED(status)) {
        switch (WEXITSTATUS(status)) {
        case 0: result.end = End::closed; break;
        case 1: result.end = End::reset; break;
        case 2: result.end = End::waited_out; break;
        default: result.end = End::failed;
        }
    }
    return result;
}

// The answer in what a client received: header and as much body as came.
Response parse(const std::string& received) {
    http::response_parser<http::string_body> parser;
    // Without eager the parser would stop after the header and leave the body empty.
    parser.eager(true);
    beast::error_code ec;
    // The error is left unread on purpose: an event stream has no end, so the parser may still
    // want more. A complete header is what counts.
    parser.put(net::buffer(received), ec);
    if (!parser.is_header_done()) throw std::runtime_error("no answer in: " + received);
    return parser.release();
}

// Each line in `headers` must end in CRLF, because the blank line that ends the header is added
// right after it. The length and type lines appear only with a body.
std::string request_text(unsigned port, const std::string& line, const std::string& headers,
                         const std::string& body = {}) {
    std::string text = line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

class PeerUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Subscribed before the server starts, so that no refusal can come before the collector
        // listens.
        log_sub = server.listen_for_log_events([this](const LogEventInfo& e) { logs.add(e); });
        entry = server.add_component("demo", worker_component(dir.path(), {"record"}));
        server.start();
        port = server.get_port();
    }

    // Connection: close makes the server end the connection after its answer, so that as_user
    // reports closed instead of waiting out its time.
    std::string call() const {
        return request_text(port, "POST /demo/record HTTP/1.1", "Connection: close\r\n",
                            R"({"args":[1],"resultCount":1})");
    }
    std::string listing() const { return request_text(port, "GET / HTTP/1.1", "Connection: close\r\n"); }
    // Same path as the listing; the Accept header alone makes the server send the page.
    std::string page() const {
        return request_text(port, "GET / HTTP/1.1", "Accept: text/html\r\nConnection: close\r\n");
    }
    // There is no Connection: close here, since the stream is meant to stay open until the client
    // leaves.
    std::string stream() const {
        return request_text(port, "GET /~console/events HTTP/1.1", "Accept: text/event-stream\r\n");
    }

    // How many calls the function got, by its own record.
    int calls_run() const {
        // Before the first call there may be no file; reading then fails at once and the count is
        // 0.
        std::ifstream in(dir.path() + "/calls");
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

    std::vector<std::string> refused_uids() const {
        std::vector<std::string> uids;
        for (const auto& e : logs.items())
            if (e.message == "connection refused: foreign user") {
                EXPECT_EQ(e.level, "WARN");
                uids.push_back(e.properties.at("uid"));
            }
        return uids;
    }

    LogCollector logs;  // before the server: it outlives the deliveries
    TempDir dir;
    Server server{0};
    // The entry and the subscription come after the server, so they are destroyed before it.
    navo::in_vornak::ComponentEntry entry;
    navo::in_vornak::Subscription log_sub;
    unsigned port = 0;
};

TEST_F(PeerUserTest, AnotherUserIsRefusedEverythingBeforeTheRequestIsRead) {
    const struct {
        const char* what;
        std::string request;
        bool ipv6;
    } cases[] = {
        {"a call", call(), false},
        {"the listing", listing(), false},
        {"the console page", page(), false},
        {"the event stream", stream(), false},
        {"nothing sent", "", false},
        {"a call from an IPv6 socket", call(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Exchange got = as_user(kNobody, port, c.request, 5000, c.ipv6);
        // A plain close is required. If a socket is closed with input still unread, TCP sends a
        // reset, and the client can lose the answer that was on its way.
        ASSERT_EQ(got.end, End::closed) << got.received;
        const Response res = parse(got.received);
        EXPECT_EQ(res.result_int(), 403);
        EXPECT_EQ(error_identifier(res), "InVornak:foreignUser");
        // The message names the uid the server runs under, which tells the refused user whose
        // server this is.
        EXPECT_NE(res.body().find("uid " + std::to_string(::geteuid())), std::string::npos) << res.body();
        EXPECT_EQ(header(res, http::field::content_type), "application/json");
        EXPECT_FALSE(res.keep_alive());
    }
    // A client that sends its call and hangs up at once is refused too: its
    // closed socket no longer says whose it was.
    as_user(kNobody, port, call(), 0);

    // One warning for the refused uid in all of those, and one for the next.
    as_user(kOther, port, call());
    // Warnings are delivered apart from the answers, so they may arrive after the clients have
    // finished.
    ASSERT_TRUE(wait_until([&] { return refused_uids().size() >= 2; }));
    // The wait above returns at the second warning; this pause gives a surplus one time to show
    // up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Seven connections came from kNobody, six in the table and one that hung up, yet it may
    // appear once only.
    EXPECT_EQ(refused_uids(), (std::vector<std::string>{std::to_string(kNobody), std::to_string(kOther)}));
    EXPECT_EQ(calls_run(), 0);
}

TEST_F(PeerUserTest, TheServersOwnUserIsServedOncePerConnection) {
    const struct {
        const char* what;
        std::string request;
        bool ipv6;
        const char* content_type;
        End end;  // the stream stays open: its client stops waiting
    } cases[] = {
        {"a call", call(), false, "application/json", End::closed},
        {"the listing", listing(), false, "application/json", End::closed},
        {"the console page", page(), false, "text/html; charset=utf-8", End::closed},
        {"the event stream", stream(), false, "text/event-stream; charset=utf-8", End::waited_out},
        {"a call from an IPv6 socket", call(), true, "application/json", End::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream never closes, so its client always spends its whole wait; 500 ms keeps that
        // short, while the others end early.
        const Exchange got = as_user(::geteuid(), port, c.request, c.end == End::closed ? 5000 : 500, c.ipv6);
        ASSERT_EQ(got.end, c.end) << got.received;
        const Response res = parse(got.received);
        EXPECT_EQ(res.result_int(), 200) << res.body();
        EXPECT_EQ(header(res, http::field::content_type), c.content_type);
    }
    // The two are the calls over IPv4 and IPv6; the three keep-alive calls below bring the record
    // to 5.
    EXPECT_EQ(calls_run(), 2);
    // Keep-alive requests on one connection ride on its first check.
    Connection conn(port);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(conn.roundtrip(make_call("/demo/record", port, R"({"args":[],"resultCount":1})")).result_int(), 200);
    EXPECT_EQ(calls_run(), 5);
    EXPECT_TRUE(refused_uids().empty());
}

TEST(PeerUserSwitch, WithTheCheckOffForBenchmarksAnotherUserIsServed) {
    Server server(0);
    ServerLimits limits;
    // The limits are set before start(), and the client still runs as kNobody, whom the tests
    // above see refused.
    limits.check_peer_user = false;
    server.set_limits(limits);
    server.start();
    const Exchange got = as_user(kNobody, server.get_port(),
                                 request_text(server.get_port(), "GET / HTTP/1.1", "Connection: close\r\n"));
    ASSERT_EQ(got.end, End::closed);
    EXPECT_EQ(parse(got.received).result_int(), 200);
}

// ---- the lookup itself, against client sockets of known owners

// A listener on loopback, and the accepted end of one connection to it.
class Accepted {
public:
    // Port 0 lets the system choose a free one. The socket is listening from here on, so a
    // client's connect() succeeds before accept() is called; the tests need that, as they wait for
    // the client first and accept afterwards in the same thread.
    Accepted() : acceptor_(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)), socket_(ioc_) {}
    unsigned port() const { return acceptor_.local_endpoint().port(); }
    // Call this once per object: it accepts into the same socket, and asio refuses to accept into
    // one that is already open. The reference is valid as long as the object lives.
    tcp::socket& accept() {
        acceptor_.accept(socket_);
        return socket_;
    }

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    tcp::socket socket_;
};

// Connects to `port` as `uid` from a child, which keeps its socket open
// until `release` is closed. Returns the child's pid.
pid_t hold_connection(uid_t uid, unsigned port, bool ipv6, int& release) {
    // Two pipes join parent and child: on `connected` the child reports with one byte that it is
    // through, and the end of `hold` tells it to leave. The child must close its own copy of the
    // write end of `hold`, or that end would never come.
    int connected[2], hold[2];
    if (::pipe(connected) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(connected[0]);
        ::close(hold[1]);
        if (!become(uid)) ::_exit(10);
        int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int rc;
        if (ipv6) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(static_cast<unsigned short>(port));
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
            rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<unsigned short>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        if (rc != 0) ::_exit(11);
        if (::write(connected[1], "c", 1) != 1) ::_exit(12);
        // Nothing is ever written to this pipe; closing the parent's end wakes the poll. The 20 s
        // limit keeps the child from staying for good.
        pollfd p{hold[0], POLLIN, 0};
        ::poll(&p, 1, 20000);
        ::_exit(0);
    }
    ::close(connected[1]);
    ::close(hold[0]);
    char byte = 0;
    pollfd p{connected[0], POLLIN, 0};
    // If the child exits early the pipe closes: poll returns 1 as well, but read gives 0, so the
    // byte is what proves the connection.
    const bool ok = ::poll(&p, 1, 10000) == 1 && ::read(connected[0], &byte, 1) == 1;
    ::close(connected[0]);
    // The caller now owns this descriptor and has to close it before reaping the child; otherwise
    // reap waits its 10 s and then kills it.
    release = hold[1];
    if (!ok) {
        ::close(release);
        int status;
        reap(pid, status);
        throw std::runtime_error("the client as uid " + std::to_string(uid) + " did not connect");
    }
    return pid;
}

TEST(PeerUserLookup, NamesTheOwnerOfEachClientSocket) {
    PeerUserLookup lookup;  // one socket for every question
    const struct {
        // Root is among the cases because a closed socket is reported under uid 0 too, so the
        // lookup must tell a real root client from that.
        uid_t uid;
        bool ipv6;
    } cases[] = {{0, false}, {kNobody, false}, {kOther, false}, {kNobody, true}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.uid) + (c.ipv6 ? " over IPv6" : ""));
        Accepted server;
        int release = -1;
        const pid_t pid = hold_connection(c.uid, server.port(), c.ipv6, release);
        tcp::socket& accepted = server.accept();
        // The child still holds its socket here. Releasing it before this call would turn the
        // question into the one about a closed client.
        const auto peer = lookup.client_owner(accepted.local_endpoint(), accepted.remote_endpoint());
        ::close(release);
        int status;
        reap(pid, status);
        // The checks come after the child is reaped, so a failing one leaves no process behind.
        expect_sock_diag(peer);
        ASSERT_TRUE(peer.uid) << peer.error;
        EXPECT_EQ(*peer.uid, c.uid);
    }
}

TEST(PeerUserLookup, CannotTellForAClosedOrMissingClient) {
    PeerUserLookup lookup;
    Accepted server;
    int release = -1;
    const pid_t pid = hold_connection(kNobody, server.port(), false, release);
    tcp::socket& accepted = server.accept();
    // Copied while the client is connected, so the second lookup asks about exactly the same pair
    // after it has gone.
    const tcp::endpoint local = accepted.local_endpoint(), remote = accepted.remote_endpoint();

    // The address is right but no client socket has port 1, so this is a socket that does not
    // exist, unlike the closed one below.
    const auto nowhere = lookup.client_owner(local, tcp::endpoint(remote.address(), 1));
    expect_sock_diag(nowhere);
    EXPECT_FALSE(nowhere.uid);
    EXPECT_EQ(nowhere.error, "the client's socket was not found");

    // Once the client has closed, its socket would report root as its owner.
    ::close(release);
    int status;
    // Waiting for the child to end makes sure that its socket is closed before the next lookup.
    reap(pid, status);
    // The accepted end is still open, so the kernel keeps the client's half-closed socket for a
    // while. It can still be found, which is why the error differs from the one above.
    const auto closed = lookup.client_owner(local, remote);
    // The uid in the message is read only when the check fails, that is, when there is one.
    EXPECT_FALSE(closed.uid) << "uid " << *closed.uid;
    EXPECT_EQ(closed.error, "the client's socket is already closed");
}

TEST(PeerUserCheck, AnUnknownUserIsRefusedAndReported) {
    EventHub hub;
    Collector<LogEventInfo> logs;
    auto sub = hub.subscribe(navo::in_vornak::LogHandler([&](const LogEventInfo& e) { logs.add(e); }));
    hub.start_delivery({});
    RefusalReports reports;
    PeerUserLookup lookup;

    Accepted server;
    int release = -1;
    const pid_t pid = hold_connection(0, server.port(), false, release);
    tcp::socket& accepted = server.accept();
    // An empty result means that the connection is to be served; a refusal comes back as the
    // finished answer.
    EXPECT_FALSE(navo::in_vornak::check_peer(lookup, accepted, hub, reports)) << "root is served";
    ::close(release);
    int status;
    reap(pid, status);

    // The same closed client is checked three times: each check must refuse, but together they may
    // report once.
    for (int i = 0; i < 3; ++i) {
        auto refusal = navo::in_vornak::check_peer(lookup, accepted, hub, reports);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->result_int(), 403);
        EXPECT_EQ(error_identifier(*refusal), "InVornak:foreignUser");
        EXPECT_NE(refusal->body().find("could not learn which user"), std::string::npos) << refusal->body();
    }
    ASSERT_TRUE(wait_until([&] { return logs.size() == 1; }));
    // Time for a second report to arrive, since the wait above ends as soon as there is one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(logs.size(), 1u) << "one report per reason and minute";
    const LogEventInfo e = logs.items().front();
    EXPECT_EQ(e.message, "connection refused: the peer's user is unknown");
    EXPECT_EQ(e.properties.at("error"), "the client's socket is already closed");
}

TEST(PeerUserReports, OncePerKeyAMinuteInBoundedMemory) {
    RefusalReports reports;
    // The time is passed in, so whole intervals are tested without waiting for them.
    const auto t0 = RefusalReports::Clock::now();
    const auto minute = RefusalReports::kInterval;
    EXPECT_TRUE(reports.due(1, t0));
    EXPECT_FALSE(reports.due(1, t0 + minute / 2));
    EXPECT_TRUE(reports.due(2, t0 + minute / 2));
    // The interval counts from the last report, and its end is included. The question at half time
    // got no report and did not move that start.
    EXPECT_TRUE(reports.due(1, t0 + minute));
    // The report just above began a new interval, of which only half has passed.
    EXPECT_FALSE(reports.due(1, t0 + minute + minute / 2));

    // Full of fresh keys, a new one goes unreported; once those age, it is
    // reported again.
    RefusalReports full;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(RefusalReports::kKeys); ++k) EXPECT_TRUE(full.due(k, t0));
    // Key -5 lies outside the 0 to kKeys - 1 filled above, so it would need a new place, and no
    // fresh key gives one up.
    EXPECT_FALSE(full.due(-5, t0));
    EXPECT_TRUE(full.due(-5, t0 + minute));
    // The aged keys made room: key 0, a minute old, is due again.
    EXPECT_TRUE(full.due(0, t0 + minute + minute / 2));
}

}  // namespace
