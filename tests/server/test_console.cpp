// The console: which requests get the page, who may open the event stream,
// and the stream itself over a running server.
#include "console/console.hpp"
#include "test_support.hpp"

#include <memory>

namespace {

using namespace test_support;
using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;

TEST(ConsoleNegotiation, OnlyAnAcceptThatRanksHtmlFirstGetsThePage) {
    struct Case {
        const char* accept;  // null: no Accept header
        bool html;
    };
    const Case cases[] = {
        {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8", true},
        {"text/html", true},
        {"TEXT/HTML;q=0.5, application/json;q=0.4", true},
        {"text/*, application/json;q=0.5", true},
        {nullptr, false},
        {"*/*", false},
        {"application/json", false},
        {"application/json, text/html", false},  // a tie keeps JSON
        {"text/html;q=0.5, application/json", false},
        {"text/html;q=0, */*", false},
        {"text/plain", false},
        {"", false},
        {"garbage;;;,", false},
    };
    for (const Case& c : cases) {
        Request req = make_request(http::verb::get, "/", 1);
        if (c.accept) req.set(http::field::accept, c.accept);
        EXPECT_EQ(navo::in_vornak::console::prefers_html(req), c.html) << (c.accept ? c.accept : "(none)");
    }
}

// A raw client that reads an event stream as it comes, every wait bounded.
class StreamClient {
public:
    StreamClient(unsigned int port, const std::string& extra_headers = "") : socket_(ioc_) {
        socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        const std::string request = "GET /~console/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAccept: text/event-stream\r\n" + extra_headers + "\r\n";
        net::write(socket_, net::buffer(request));
    }

    // True once `needle` has arrived; false when the wait runs out or the
    // server closes first.
    bool read_until(const std::string& needle, std::chrono::milliseconds limit = kTimeout) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (data_.find(needle) == std::string::npos) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until || closed_) return false;
            read_some(until - now);
        }
        return true;
    }

    bool closed_by_peer(std::chrono::milliseconds limit = kTimeout) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!closed_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return false;
            read_some(until - now);
        }
        return true;
    }

    void close() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    const std::string& data() const { return data_; }

private:
    void read_some(std::chrono::steady_clock::duration limit) {
        char chunk[4096];
        bool done = false;
        socket_.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            done = true;
            data_.append(chunk, n);
            if (ec) closed_ = true;
        });
        ioc_.restart();
        ioc_.run_for(limit);
        if (!done) {
            socket_.cancel();
            ioc_.restart();
            ioc_.run();
        }
    }

    net::io_context ioc_;
    tcp::socket socket_;
    std::string data_;
    bool closed_ = false;
};

class ConsoleTest : public ::testing::Test {
protected:
    void start(bool cors, std::chrono::milliseconds idle = std::chrono::milliseconds(30000)) {
        server = std::make_unique<Server>(0);
        ServerLimits limits;
        limits.idle_timeout = idle;
        server->set_limits(limits);
        server->enable_cors(cors);
        component = server->add_component("demo", worker_component(dir.path(), {"add", "fail"}));
        server->start();
        port = server->get_port();
    }

    Response call(const std::string& function, const std::string& body) {
        return exchange(port, make_call("/demo/" + function, port, body));
    }

    TempDir dir;
    std::unique_ptr<Server> server;
    navo::in_vornak::ComponentEntry component;
    unsigned int port = 0;
};

TEST_F(ConsoleTest, PageForBrowsersListingForEveryoneElse) {
    start(true);
    Request browser = make_request(http::verb::get, "/", port);
    browser.set(http::field::accept, "text/html,*/*;q=0.8");
    browser.set(http::field::origin, "http://localhost:9");
    Response page = exchange(port, browser);
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(header(page, http::field::content_type), "text/html; charset=utf-8");
    EXPECT_EQ(page["Content-Security-Policy"].substr(0, 19), "default-src 'self';");
    EXPECT_EQ(header(page, http::field::access_control_allow_origin), "");
    EXPECT_NE(page.body().find("/~console/console.js"), std::string::npos);

    Response listing = exchange(port, make_request(http::verb::get, "/", port));
    EXPECT_EQ(listing.result_int(), 200);
    EXPECT_EQ(header(listing, http::field::content_type), "application/json");
    EXPECT_EQ(listing.body(), R"({"components":[{"name":"demo","functions":["add","fail"]}]})");

    for (const char* asset : {"/~console/console.js", "/~console/console.css"}) {
        Response res = exchange(port, make_request(http::verb::get, asset, port));
        EXPECT_EQ(res.result_int(), 200) << asset;
        EXPECT_FALSE(res.body().empty()) << asset;
    }
}

TEST_F(ConsoleTest, RefusalsOfTheConsolePaths) {
    start(true);  // CORS on: the stream must refuse all the same
    struct Case {
        http::verb method;
        const char* target;
        const char* host;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const Case cases[] = {
        {http::verb::get, "/~console/events", "evil.test", {}, 403},
        {http::verb::get, "/", "evil.test", {{"Accept", "text/html"}}, 403},
        {http::verb::get, "/~console/console.js", "evil.test", {}, 403},
        {http::verb::get, "/~console/events", nullptr, {{"Origin", "http://localhost:9"}}, 403},
        {http::verb::get, "/~console/events", nullptr, {{"Origin", "http://evil.test"}}, 403},
        {http::verb::get, "/~console/events", nullptr, {{"Origin", "null"}}, 403},
        {http::verb::get, "/~console/events", nullptr, {{"Sec-Fetch-Site", "same-site"}}, 403},
        {http::verb::get, "/~console/events", nullptr, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {http::verb::options, "/~console/events", nullptr, {{"Origin", "http://localhost:9"}, {"Access-Control-Request-Method", "GET"}}, 405},
        {http::verb::post, "/~console/events", nullptr, {}, 405},
        {http::verb::get, "/~console/nothing", nullptr, {}, 404},
        {http::verb::get, "/~console/", nullptr, {}, 404},
    };
    for (const Case& c : cases) {
        Request req = make_request(c.method, c.target, port);
        if (c.host) req.set(http::field::host, c.host);
        for (const auto& h : c.headers) req.set(h.first, h.second);
        Response res = exchange(port, req);
        EXPECT_EQ(res.result_int(), c.status) << c.target << " " << (c.host ? c.host : self);
        EXPECT_EQ(header(res, http::field::access_control_allow_origin), "") << c.target;
    }
}

TEST_F(ConsoleTest, TheStreamCarriesCallsAndLogEventsAndOutlivesTheIdleTimeout) {
    start(false, std::chrono::milliseconds(200));
    // The page's own EventSource: same origin, as a browser names it.
    StreamClient stream(port, "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
    ASSERT_TRUE(stream.read_until("retry: 2000\n\n")) << stream.data();
    EXPECT_EQ(stream.data().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stream.data();
    EXPECT_NE(stream.data().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(stream.data().find("Access-Control"), std::string::npos);

    // Longer than the idle timeout, which would have closed any other connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(call("add", R"({"args":[1,2],"resultCount":1})").result_int(), 200);
    ASSERT_EQ(call("fail", R"({"args":[],"resultCount":0})").result_int(), 500);

    ASSERT_TRUE(stream.read_until(R"("path":"demo/fail")"));
    ASSERT_TRUE(stream.read_until(R"(event: answered)" "\n" R"(data: {"id":2,"status":500)")) << stream.data();
    const std::string& got = stream.data();
    EXPECT_NE(got.find("event: start\ndata: {\"id\":1,\"path\":\"demo/add\",\"resultCount\":1,\"args\":[1,2]"),
              std::string::npos) << got;
    EXPECT_NE(got.find("event: done\ndata: {\"id\":1,\"path\":\"demo/add\",\"results\":[3]}"), std::string::npos) << got;
    EXPECT_NE(got.find("event: answered\ndata: {\"id\":1,\"status\":200,"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("error":{"identifier":)"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("message":"request answered")"), std::string::npos) << got;
    // Events come in the order they happened.
    EXPECT_LT(got.find("\"id\":1,"), got.find("\"id\":2,"));
}

TEST_F(ConsoleTest, StreamsEndWithTheirClientsAndWithTheServer) {
    start(false);
    // Clients that come and go while calls flow.
    for (int round = 0; round < 20; ++round) {
        StreamClient leaving(port);
        ASSERT_TRUE(leaving.read_until("retry: 2000\n\n"));
        ASSERT_EQ(call("add", R"({"args":[1],"resultCount":1})").result_int(), 200);
        if (round % 2 == 0) {
            ASSERT_TRUE(leaving.read_until("event: done"));
        }
        leaving.close();
    }
    // Still serving, and a stream opened now still hears everything.
    StreamClient staying(port);
    ASSERT_TRUE(staying.read_until("retry: 2000\n\n"));
    ASSERT_EQ(call("add", R"({"args":[5],"resultCount":1})").result_int(), 200);
    ASSERT_TRUE(staying.read_until("event: answered"));

    server->stop();
    EXPECT_TRUE(staying.closed_by_peer());
    server->start();
    port = server->get_port();
    StreamClient again(port);
    ASSERT_TRUE(again.read_until("retry: 2000\n\n"));
    // Destroyed with a stream open: no handler may run on afterwards.
    server.reset();
    EXPECT_TRUE(again.closed_by_peer());
}

// Open pages' streams have a cap of their own and leave every connection
// slot to the API.
TEST(ConsoleStreams, StreamsHaveTheirOwnCapAndLeaveTheConnectionsFree) {
    Server server(0);
    ServerLimits limits;
    limits.max_connections = 4;
    limits.max_event_streams = 3;
    server.set_limits(limits);
    server.start();
    const unsigned int port = server.get_port();

    std::vector<std::unique_ptr<StreamClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<StreamClient>(port));
        ASSERT_TRUE(streams.back()->read_until("retry: 2000\n\n")) << i;
    }
    // One more: refused, on a connection that stays usable.
    Connection over(port);
    over.write_raw("GET /~console/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    Response refused = over.read();
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(error_identifier(refused), "InVornak:tooManyEventStreams");
    EXPECT_EQ(header(refused, http::field::retry_after), "5");
    EXPECT_EQ(over.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);

    // Every connection slot is still there for the API, all held at once.
    std::vector<std::unique_ptr<Connection>> api;
    for (int i = 0; i < 3; ++i) api.push_back(std::make_unique<Connection>(port));
    EXPECT_EQ(over.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);
    for (auto& conn : api) EXPECT_EQ(conn->roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);

    // A stream that ends makes room for the next.
    streams.front()->close();
    EXPECT_TRUE(wait_until([&] {
        StreamClient next(port);
        return next.read_until("retry: 2000\n\n", std::chrono::milliseconds(500));
    }));
}

}  // namespace
