// The console: which requests get the page, who may open the event stream,
// and the stream itself over a running server.
#include "console/console.hpp"
#include "event_hub.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cctype>
#include <thread>
#include <memory>
#include <set>

namespace {

using namespace test_support;
using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;
namespace json = boost::json;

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

// One event of a stream: its id, its name and its data.
struct Sse {
    std::string id;
    std::string event;
    json::value data;
};

// The events in what a stream sent, after its HTTP header.
std::vector<Sse> parse_sse(const std::string& text) {
    std::vector<Sse> events;
    std::size_t at = text.find("\r\n\r\n");
    at = at == std::string::npos ? 0 : at + 4;
    while (true) {
        const std::size_t end = text.find("\n\n", at);
        if (end == std::string::npos) break;
        Sse e;
        std::string block = text.substr(at, end - at);
        at = end + 2;
        std::size_t line_at = 0;
        while (line_at <= block.size()) {
            std::size_t nl = block.find('\n', line_at);
            if (nl == std::string::npos) nl = block.size();
            const std::string line = block.substr(line_at, nl - line_at);
            line_at = nl + 1;
            if (line.rfind("id: ", 0) == 0) e.id = line.substr(4);
            else if (line.rfind("event: ", 0) == 0) e.event = line.substr(7);
            else if (line.rfind("data: ", 0) == 0) e.data = json::parse(line.substr(6));
        }
        if (!e.event.empty()) events.push_back(std::move(e));
    }
    return events;
}

const Sse* find_event(const std::vector<Sse>& events, const std::string& kind, std::int64_t request_id) {
    for (const Sse& e : events)
        if (e.event == kind && e.data.is_object() && e.data.as_object().contains("id") && e.data.at("id") == request_id)
            return &e;
    return nullptr;
}

// "HH:MM:SS.mmm"
bool is_clock(const json::value& v) {
    if (!v.is_string()) return false;
    const std::string s(v.as_string());
    if (s.size() != 12 || s[2] != ':' || s[5] != ':' || s[8] != '.') return false;
    for (std::size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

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
    // Its icon is its own: the policy refuses data: URLs.
    EXPECT_NE(page.body().find(R"(<link rel="icon" type="image/svg+xml" href="/~console/favicon.svg">)"), std::string::npos);
    EXPECT_EQ(page.body().find("data:"), std::string::npos);

    Response listing = exchange(port, make_request(http::verb::get, "/", port));
    EXPECT_EQ(listing.result_int(), 200);
    EXPECT_EQ(header(listing, http::field::content_type), "application/json");
    EXPECT_EQ(listing.body(), R"({"components":[{"name":"demo","functions":["add","fail"]}]})");

    const std::pair<const char*, const char*> assets[] = {
        {"/~console/console.js", "text/javascript; charset=utf-8"},
        {"/~console/console.css", "text/css; charset=utf-8"},
        {"/~console/favicon.svg", "image/svg+xml"},
    };
    for (const auto& asset : assets) {
        Response res = exchange(port, make_request(http::verb::get, asset.first, port));
        EXPECT_EQ(res.result_int(), 200) << asset.first;
        EXPECT_EQ(header(res, http::field::content_type), asset.second) << asset.first;
        EXPECT_FALSE(res.body().empty()) << asset.first;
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
    // A call is answered once its answer is written, which its client may
    // see first: the next call waits for it, so that the two are in order.
    ASSERT_TRUE(stream.read_until(R"(data: {"id":1,"status":200)")) << stream.data();
    ASSERT_EQ(call("fail", R"({"args":[],"resultCount":0})").result_int(), 500);

    ASSERT_TRUE(stream.read_until(R"(data: {"id":2,"status":500)")) << stream.data();
    const std::vector<Sse> got = parse_sse(stream.data());
    const Sse* start1 = find_event(got, "start", 1);
    const Sse* done1 = find_event(got, "done", 1);
    const Sse* answered1 = find_event(got, "answered", 1);
    const Sse* done2 = find_event(got, "done", 2);
    const Sse* answered2 = find_event(got, "answered", 2);
    ASSERT_TRUE(start1 && done1 && answered1 && done2 && answered2) << stream.data();
    EXPECT_EQ(start1->data.at("path"), "demo/add");
    EXPECT_EQ(start1->data.at("resultCount"), 1);
    EXPECT_EQ(json::serialize(start1->data.at("args")), "[1,2]");
    EXPECT_EQ(done1->data.at("path"), "demo/add");
    EXPECT_EQ(json::serialize(done1->data.at("results")), "[3]");
    EXPECT_EQ(answered1->data.at("status"), 200);
    EXPECT_TRUE(answered1->data.at("ms").is_double());
    EXPECT_EQ(done2->data.at("error").at("identifier").kind(), json::kind::string);
    EXPECT_EQ(answered2->data.at("status"), 500);
    // Every request event has the server's clock, as log events have.
    for (const Sse* e : {start1, done1, answered1, done2, answered2})
        EXPECT_TRUE(is_clock(e->data.at("time"))) << json::serialize(e->data);
    // The answer of a call goes with the call, not as a log row of its own.
    for (const Sse& e : got)
        if (e.event == "log") {
            EXPECT_NE(e.data.at("message"), "request answered") << json::serialize(e.data);
        }
    // Events come in the order they happened, each with an id of its own.
    EXPECT_LT(start1, done1);
    EXPECT_LT(done1, answered1);
    EXPECT_LT(answered1, done2);
    std::set<std::string> ids;
    for (const Sse& e : got)
        if (e.event != "backlog") {
            EXPECT_TRUE(ids.insert(e.id).second) << e.id;
        }
}

// Arguments too many to show are shown as their count, whether or not a
// host listener makes the server build them as arrays.
TEST_F(ConsoleTest, ArgumentsTooManyToShowAreCountedWithOrWithoutAHostListener) {
    start(false);
    StreamClient stream(port, "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
    ASSERT_TRUE(stream.read_until("retry: 2000\n\n")) << stream.data();
    std::string many = "[";
    for (int i = 0; i < 3000; ++i) many += i ? ",1" : "1";
    many += "]";
    const std::string body = R"({"args":[)" + many + R"(,[[1,2],[3,4]]],"resultCount":1})";
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        boost::optional<navo::in_vornak::Subscription> sub;
        if (id == 2) sub = server->listen_for_requests([](const navo::in_vornak::RequestEvent&) {});
        ASSERT_EQ(call("add", body).result_int(), 200);
        ASSERT_TRUE(stream.read_until(R"(data: {"id":)" + std::to_string(id) + R"(,"status":200)")) << stream.data();
        const std::vector<Sse> got = parse_sse(stream.data());
        const Sse* start = find_event(got, "start", id);
        const Sse* done = find_event(got, "done", id);
        ASSERT_TRUE(start && done) << stream.data();
        EXPECT_EQ(start->data.at("args"), "(3004 elements)");
        EXPECT_EQ(json::serialize(done->data.at("results")), "[3010]");
    }
}

// A page opened after the calls gets them, then what happens next; one
// that reconnects gets only what it missed; a stop forgets them.
TEST_F(ConsoleTest, APageOpenedLaterGetsTheBacklog) {
    start(false);
    StreamClient watching(port);
    ASSERT_EQ(call("add", R"({"args":[1,2],"resultCount":1})").result_int(), 200);
    ASSERT_EQ(call("fail", R"({"args":[],"resultCount":0})").result_int(), 500);
    // Answered once written, which the client may see first: call 3 waits
    // for it, so that it follows in the backlog.
    ASSERT_TRUE(watching.read_until(R"(data: {"id":2,"status":500)")) << watching.data();
    ASSERT_EQ(call("add", R"({"args":[5],"resultCount":1})").result_int(), 200);
    ASSERT_TRUE(watching.read_until(R"(data: {"id":3,"status":200)")) << watching.data();

    StreamClient later(port);
    ASSERT_TRUE(later.read_until("event: backlog\n")) << later.data();
    ASSERT_TRUE(later.read_until("}\n\n"));
    std::vector<Sse> backlog = parse_sse(later.data());
    ASSERT_FALSE(backlog.empty());
    ASSERT_EQ(backlog.back().event, "backlog");
    EXPECT_EQ(backlog.back().data.at("events"), backlog.size() - 1);
    const Sse* started = nullptr;
    for (const Sse& e : backlog)
        if (e.event == "log" && e.data.at("message") == "server started") started = &e;
    ASSERT_NE(started, nullptr) << later.data();
    std::vector<std::string> order;
    for (std::int64_t id = 1; id <= 3; ++id) {
        for (const char* kind : {"start", "done", "answered"}) {
            const Sse* e = find_event(backlog, kind, id);
            ASSERT_NE(e, nullptr) << kind << " " << id << "\n" << later.data();
            EXPECT_TRUE(is_clock(e->data.at("time")));
            EXPECT_LT(started, e);
        }
        EXPECT_LT(find_event(backlog, "start", id), find_event(backlog, "done", id));
    }
    EXPECT_LT(find_event(backlog, "answered", 2), find_event(backlog, "start", 3));

    // Then live, after the backlog.
    ASSERT_EQ(call("add", R"({"args":[7],"resultCount":1})").result_int(), 200);
    ASSERT_TRUE(later.read_until(R"(data: {"id":4,"status":200)")) << later.data();
    const std::vector<Sse> all = parse_sse(later.data());
    ASSERT_NE(find_event(all, "done", 4), nullptr);
    EXPECT_EQ(find_event(all, "done", 3) - all.data(), find_event(backlog, "done", 3) - backlog.data());

    // An EventSource that reconnects names the last id it saw; one from
    // another run (or none) gets everything.
    const std::string seen = find_event(all, "answered", 2)->id;
    StreamClient resumed(port, "Last-Event-ID: " + seen + "\r\n");
    ASSERT_TRUE(resumed.read_until("event: backlog\n"));
    ASSERT_TRUE(resumed.read_until("}\n\n"));
    const std::vector<Sse> missed = parse_sse(resumed.data());
    EXPECT_EQ(find_event(missed, "answered", 2), nullptr);
    EXPECT_EQ(find_event(missed, "done", 2), nullptr);
    ASSERT_NE(find_event(missed, "start", 3), nullptr) << resumed.data();
    ASSERT_NE(find_event(missed, "answered", 4), nullptr) << resumed.data();
    EXPECT_EQ(missed.front().event, "start");
    for (const char* other : {"1.2", "garbage", "."}) {
        StreamClient foreign_run(port, std::string("Last-Event-ID: ") + other + "\r\n");
        ASSERT_TRUE(foreign_run.read_until("event: backlog\n"));
        ASSERT_TRUE(foreign_run.read_until("}\n\n"));
        EXPECT_NE(find_event(parse_sse(foreign_run.data()), "start", 1), nullptr) << other;
    }

    // Kept only while the server runs.
    later.close();
    watching.close();
    server->stop();
    server->start();
    port = server->get_port();
    StreamClient after_restart(port, "Last-Event-ID: " + seen + "\r\n");
    ASSERT_TRUE(after_restart.read_until("event: backlog\n"));
    ASSERT_TRUE(after_restart.read_until("}\n\n"));
    for (const Sse& e : parse_sse(after_restart.data()))
        EXPECT_TRUE(e.event == "log" || e.event == "backlog") << e.event << " " << json::serialize(e.data);
}

// With no page open, the events are kept as they came and written only when
// a page asks: it gets them as a page open all along would have. A routine
// answer (a success outside any call) is logged only while someone can see
// it; a client's error always is.
TEST_F(ConsoleTest, APageOpenedAfterUnwatchedCallsGetsThemAndRoutineAnswersWhileOpen) {
    start(false);
    // One connection: an answer is logged once written, which its client may
    // see first, but its session reads the next request only after that, so
    // the events come in the order of the requests.
    Connection client(port);
    ASSERT_EQ(client.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);
    ASSERT_EQ(client.roundtrip(make_request(http::verb::get, "/nothing", port)).result_int(), 404);
    ASSERT_EQ(client.roundtrip(make_call("/demo/add", port, R"({"args":[1,2],"resultCount":1})")).result_int(), 200);
    ASSERT_EQ(client.roundtrip(make_call("/demo/fail", port, R"({"args":["x"],"resultCount":0})")).result_int(), 500);

    StreamClient page(port);
    ASSERT_TRUE(page.read_until(R"(data: {"id":2,"status":500)")) << page.data();
    std::vector<Sse> got = parse_sse(page.data());
    const Sse* start1 = find_event(got, "start", 1);
    const Sse* done1 = find_event(got, "done", 1);
    const Sse* answered1 = find_event(got, "answered", 1);
    const Sse* start2 = find_event(got, "start", 2);
    const Sse* done2 = find_event(got, "done", 2);
    ASSERT_TRUE(start1 && done1 && answered1 && start2 && done2) << page.data();
    EXPECT_EQ(json::serialize(start1->data.at("args")), "[1,2]");
    EXPECT_EQ(done1->data.at("path"), "demo/add");
    EXPECT_EQ(json::serialize(done1->data.at("results")), "[3]");
    EXPECT_EQ(answered1->data.at("status"), 200);
    EXPECT_EQ(json::serialize(start2->data.at("args")), R"(["x"])");
    EXPECT_EQ(done2->data.at("path"), "demo/fail");
    EXPECT_EQ(done2->data.at("error").at("identifier").kind(), json::kind::string);
    EXPECT_LT(start1, done1);
    EXPECT_LT(done1, answered1);
    EXPECT_LT(answered1, start2);
    auto answer_of = [](const std::vector<Sse>& events, const std::string& path) -> const Sse* {
        for (const Sse& e : events)
            if (e.event == "log" && e.data.at("message") == "request answered" &&
                e.data.at("properties").at("path") == json::value(path))
                return &e;
        return nullptr;
    };
    const Sse* missing = answer_of(got, "/nothing");
    ASSERT_NE(missing, nullptr) << page.data();
    EXPECT_EQ(missing->data.at("level"), "INFO");
    EXPECT_TRUE(is_clock(missing->data.at("time")));
    EXPECT_LT(missing, start1);
    EXPECT_EQ(answer_of(got, "/"), nullptr) << page.data();

    // With the page open, the routine answer is there too.
    ASSERT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
    ASSERT_TRUE(page.read_until(R"("method":"GET","path":"/",)")) << page.data();
    got = parse_sse(page.data());
    const Sse* routine = answer_of(got, "/");
    ASSERT_NE(routine, nullptr) << page.data();
    EXPECT_EQ(routine->data.at("level"), "DEBUG");
    EXPECT_EQ(routine->data.at("properties").at("status"), "200");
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

TEST(ConsoleBacklog, KeepsTheNewestWithinBothBounds) {
    struct Case {
        const char* what;
        std::size_t max_events;
        std::size_t max_bytes;
        std::vector<std::size_t> sizes;  // of the events pushed, ids 1, 2, ...
        std::vector<std::uint64_t> kept;
    };
    const Case cases[] = {
        {"under both bounds", 5, 1000, {10, 20, 30}, {1, 2, 3}},
        {"count bound", 3, 1000, {10, 10, 10, 10, 10}, {3, 4, 5}},
        {"byte bound", 100, 100, {40, 40, 40, 40}, {3, 4}},
        {"exactly the byte bound", 100, 80, {40, 40, 40}, {2, 3}},
        {"a large event pushes out several", 100, 100, {30, 30, 30, 90}, {4}},
        {"one event over the byte bound is not kept", 100, 100, {30, 101, 30}, {1, 3}},
        {"no room at all", 0, 100, {10, 10}, {}},
    };
    for (const Case& c : cases) {
        navo::in_vornak::console::Backlog backlog(c.max_events, c.max_bytes);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string prefix = std::to_string(i + 1) + ":";  // each event exactly its size
            backlog.push(i + 1, prefix + std::string(c.sizes[i] - prefix.size() - 1, 'x') + ";");
        }
        std::size_t count = 99;
        const std::string text = backlog.after(0, &count);
        std::vector<std::uint64_t> kept;
        std::size_t bytes = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find(';', at);
            kept.push_back(std::stoull(text.substr(at, text.find(':', at) - at)));
            bytes += end + 1 - at;
            at = end + 1;
        }
        EXPECT_EQ(kept, c.kept) << c.what;
        EXPECT_EQ(count, c.kept.size()) << c.what;
        EXPECT_EQ(backlog.size(), c.kept.size()) << c.what;
        EXPECT_EQ(backlog.bytes(), bytes) << c.what;
        EXPECT_LE(backlog.size(), c.max_events) << c.what;
        EXPECT_LE(backlog.bytes(), c.max_bytes) << c.what;
        if (!c.kept.empty()) {
            std::size_t newer = 0;
            backlog.after(c.kept.front(), &newer);
            EXPECT_EQ(newer, c.kept.size() - 1) << c.what;
        }
        backlog.clear();
        EXPECT_EQ(backlog.size(), 0u);
        EXPECT_EQ(backlog.bytes(), 0u);
        EXPECT_EQ(backlog.after(0), "");
    }
}

// What a stream hears, collected.
class Collected : public navo::in_vornak::console::Feed::Sink {
public:
    void send(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
    }
    std::vector<Sse> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return parse_sse("\r\n\r\n" + text_);
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Attaches `sink` and waits for its backlog, which the feed's thread sends.
bool attach_welcomed(navo::in_vornak::console::Feed& feed, const std::shared_ptr<Collected>& sink) {
    feed.attach(sink, "");
    return wait_until([&] {
        const std::vector<Sse> events = sink->events();
        return std::any_of(events.begin(), events.end(), [](const Sse& e) { return e.event == "backlog"; });
    });
}

std::vector<int> numbered(const std::vector<Sse>& events) {
    std::vector<int> n;
    for (const Sse& e : events)
        if (e.event == "log") n.push_back(std::stoi(std::string(e.data.at("properties").at("n").as_string())));
    return n;
}

TEST(ConsoleFeed, TheBacklogIsBoundedInCountAndBytesAndOnlyKeptWhileRunning) {
    using navo::in_vornak::console::Feed;
    struct Case {
        const char* what;
        std::size_t max_events;
        std::size_t max_bytes;
        std::size_t pad;  // bytes of padding in each event
        int events;
        bool watched;  // a page is open while they come: written at once, else when a page asks
    };
    const Case cases[] = {
        {"count", 10, 1 << 20, 0, 25, true},
        {"bytes", 1000, 4000, 900, 12, true},
        {"neither", 100, 1 << 20, 100, 30, true},
        {"count, unwatched", 10, 1 << 20, 0, 25, false},
        {"bytes, unwatched", 1000, 4000, 900, 12, false},
        {"neither, unwatched", 100, 1 << 20, 100, 30, false},
    };
    for (const Case& c : cases) {
        navo::in_vornak::EventHub hub;
        hub.start_delivery({});
        auto feed = std::make_shared<Feed>(hub, c.max_events, c.max_bytes);
        feed->start();
        auto live = std::make_shared<Collected>();
        if (c.watched) ASSERT_TRUE(attach_welcomed(*feed, live)) << c.what;
        for (int i = 1; i <= c.events; ++i)
            hub.log("INFO", "numbered", {{"n", std::to_string(i)}, {"pad", std::string(c.pad, 'p')}});
        if (c.watched) {
            ASSERT_TRUE(wait_until([&] { return numbered(live->events()).size() == static_cast<std::size_t>(c.events); }))
                << c.what;
        } else {
            // Unwatched until the last is in: glimpsed by pages that open and
            // go at once, each of which has what is kept so far written.
            ASSERT_TRUE(wait_until([&] {
                auto glimpse = std::make_shared<Collected>();
                EXPECT_TRUE(attach_welcomed(*feed, glimpse));
                feed->detach(glimpse.get());
                const std::vector<int> seen = numbered(glimpse->events());
                return !seen.empty() && seen.back() == c.events;
            })) << c.what;
        }
        // The live stream heard them all; the backlog keeps the newest that fit.
        EXPECT_LE(feed->backlog_size(), c.max_events) << c.what;
        EXPECT_LE(feed->backlog_bytes(), c.max_bytes) << c.what;
        auto later = std::make_shared<Collected>();
        ASSERT_TRUE(attach_welcomed(*feed, later)) << c.what;
        const std::vector<Sse> replay = later->events();
        const std::vector<int> kept = numbered(replay);
        ASSERT_EQ(kept.size(), feed->backlog_size()) << c.what;
        ASSERT_FALSE(kept.empty()) << c.what;
        EXPECT_EQ(kept.back(), c.events) << c.what;
        for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1) << c.what;
        const std::size_t one = feed->backlog_bytes() / kept.size();
        if (static_cast<std::size_t>(c.events) <= c.max_events && c.events * one <= c.max_bytes)
            EXPECT_EQ(kept.front(), 1) << c.what;
        else
            EXPECT_TRUE(kept.size() == c.max_events || feed->backlog_bytes() + one > c.max_bytes) << c.what;
        EXPECT_EQ(replay.back().event, "backlog");
        EXPECT_EQ(replay.back().data.at("events"), kept.size());

        // Stopped: forgotten, and nothing more is kept or sent.
        feed->stop();
        EXPECT_EQ(feed->backlog_size(), 0u);
        EXPECT_EQ(feed->backlog_bytes(), 0u);
        hub.log("INFO", "numbered", {{"n", "0"}});
        auto stopped = std::make_shared<Collected>();
        ASSERT_TRUE(attach_welcomed(*feed, stopped)) << c.what;
        EXPECT_EQ(numbered(stopped->events()), std::vector<int>{}) << c.what;
        hub.close();
        if (c.watched) {
            EXPECT_EQ(numbered(live->events()).size(), static_cast<std::size_t>(c.events)) << c.what;
        }
    }
}

// While no page is open the hub keeps the newest events at the threads that
// made them; a page that opens gets the newest of them all, in the order
// they were made, whichever thread made each (a call's start and done come
// from two), and one too large to be kept comes in its place among them.
TEST(ConsoleFeed, WhatWasKeptUnwatchedComesToAPageNewestAndInOrder) {
    using navo::in_vornak::RequestDoneInfo;
    using navo::in_vornak::RequestEvent;
    using navo::in_vornak::RequestStartInfo;
    using navo::in_vornak::console::Feed;
    struct Case {
        const char* what;
        int calls;
        int large;  // the call whose result is too large to be kept, or 0
    };
    const Case cases[] = {
        {"fewer than the backlog holds", 4, 0},
        {"more than it holds", 40, 0},
        {"more, one with a large result", 40, 37},
    };
    constexpr std::size_t kDepth = 12;
    for (const Case& c : cases) {
        navo::in_vornak::EventHub hub;
        hub.start_delivery({});
        auto feed = std::make_shared<Feed>(hub, kDepth, 1 << 20);
        feed->start();
        // Each event from a thread of its own, so that they land on every stripe.
        auto on_a_thread = [](const std::function<void()>& body) { std::thread(body).join(); };
        for (int i = 1; i <= c.calls; ++i) {
            on_a_thread([&] {
                RequestStartInfo start;
                start.request_id = i;
                start.function_path = "demo/add";
                hub.request(RequestEvent(start));
            });
            on_a_thread([&] {
                RequestDoneInfo done;
                done.request_id = i;
                const std::size_t n = i == c.large ? 4096 : 1;
                done.results.push_back(dzArray::makeDouble({1, n}, std::vector<double>(n, 1.0)));
                hub.request(RequestEvent(done));
            });
        }
        auto page = std::make_shared<Collected>();
        ASSERT_TRUE(attach_welcomed(*feed, page)) << c.what;
        std::vector<std::string> heard;
        std::vector<std::uint64_t> ids;
        for (const Sse& e : page->events()) {
            if (e.event != "start" && e.event != "done") continue;
            heard.push_back(e.event + " " + std::to_string(e.data.at("id").to_number<std::int64_t>()));
            ids.push_back(std::stoull(e.id.substr(e.id.find('.') + 1)));
        }
        std::vector<std::string> made;
        for (int i = 1; i <= c.calls; ++i) {
            made.push_back("start " + std::to_string(i));
            made.push_back("done " + std::to_string(i));
        }
        const std::size_t kept = std::min(made.size(), kDepth);
        EXPECT_EQ(heard, std::vector<std::string>(made.end() - kept, made.end())) << c.what;
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << c.what;
        // Watched now: what comes next comes live, after the backlog.
        hub.log("INFO", "after");
        EXPECT_TRUE(wait_until([&] {
            const std::vector<Sse> events = page->events();
            return !events.empty() && events.back().event == "log";
        })) << c.what;
        feed->stop();
        hub.close();
    }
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
