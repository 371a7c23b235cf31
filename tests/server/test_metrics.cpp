// The server's figures: the pieces they are kept in, and GET /~metrics read
// with the Prometheus text format's own parser after a known mix of calls.
#include "test_support.hpp"

#include "metrics.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace test_support;
using navo::in_vornak::Server;
using navo::in_vornak::ServerLimits;
namespace metrics = navo::in_vornak::metrics;
namespace json = boost::json;
using Labels = std::map<std::string, std::string>;

// ---- the pieces ------------------------------------------------------------

TEST(MetricsPieces, LatencyBuckets) {
    // The cases sit on both sides of a bound, since an upper bound belongs to its own bucket:
    // 10'000 ns still goes to bucket 0, and 10'001 ns is the first to go to bucket 1.
    struct Case {
        std::int64_t ns;
        std::size_t bucket;
    };
    // Bucket 33 takes what is above the last bound: 1'000'000'000'000 ns is still in 32, one
    // nanosecond more is in 33, and so is INT64_MAX, so no duration is too long to be counted.
    const Case cases[] = {
        {0, 0},          {10'000, 0},         {10'001, 1},          {18'000, 1},  {18'001, 2},
        {100'000, 4},    {999'999, 8},        {1'000'000, 8},       {60'000'000'000, 28},
        {1'000'000'000'000, 32}, {1'000'000'000'001, 33}, {INT64_MAX, 33},
    };
    for (const Case& c : cases) EXPECT_EQ(metrics::bucket_of(c.ns), c.bucket) << c.ns << " ns";
    // What `le` says is the bound the bucket counts against, and the bounds grow.
    for (std::size_t i = 0; i < metrics::kBuckets; ++i) {
        // Labels are in seconds and bounds in nanoseconds. The product is rounded because a
        // decimal such as 1e-05 has no exact double; it must come to 10'000, not to a value just
        // beside it.
        EXPECT_EQ(std::llround(std::stod(metrics::kBucketLabels[i]) * 1e9), metrics::kBucketBoundsNs[i]) << i;
        if (i > 0) {
            EXPECT_GT(metrics::kBucketBoundsNs[i], metrics::kBucketBoundsNs[i - 1]);
        }
    }
}

// Which identifiers get a place of their own depends on how the threads interleave, so the test
// checks how many there are and what each counted, not which ones they are.
TEST(MetricsPieces, IdentifierCountsFromManyThreadsLoseNothing) {
    // More identifiers than the table holds, added from threads at once.
    constexpr int kThreads = 4, kPerThread = 20000, kIds = 80;
    // The threads share this one object with no lock around it; the test relies on add() to keep
    // concurrent calls from losing counts.
    metrics::IdentifierCounts counts;
    std::vector<std::string> ids;
    for (int i = 0; i < kIds; ++i) ids.push_back("fn:error" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The shift makes the threads begin at identifiers 0, 7, 14 and 21, so that they
            // compete for places in a different order. 20000 is a multiple of 80, so a thread
            // still adds to each identifier exactly 250 times.
            for (int i = 0; i < kPerThread; ++i) counts.add(ids[(i + t * 7) % kIds]);
        });
    for (auto& t : threads) t.join();

    std::map<std::string, std::uint64_t> seen;
    // emplace reports false for an identifier seen before. That would mean two threads had each
    // given the same identifier a place, with its count split between them.
    counts.for_each([&](const std::string& id, std::uint64_t n) { EXPECT_TRUE(seen.emplace(id, n).second) << id; });
    // The one entry beyond the capacity is "(other)", which gathers the identifiers that found no
    // place.
    ASSERT_EQ(seen.size(), metrics::IdentifierCounts::kCapacity + 1);
    // This gives 4 * 20000 / 80 = 1000. Keep kPerThread a multiple of kIds and kIds above
    // kCapacity when changing the numbers, or the expected counts below no longer hold.
    const std::uint64_t each = kThreads * kPerThread / kIds;
    for (const auto& [id, n] : seen) {
        if (id == "(other)") EXPECT_EQ(n, each * (kIds - metrics::IdentifierCounts::kCapacity));
        else EXPECT_EQ(n, each) << id << ": an identifier once placed has every one of its adds";
    }
}

TEST(MetricsPieces, LabelValuesAreEscaped) {
    // Quote, backslash and newline get a backslash escape, and a byte that is not valid UTF-8
    // becomes U+FFFD, the three bytes ef bf bd. The space after each hex escape matters: a hex
    // digit there, such as the b of byte, would be read as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"demo:failed", "demo:failed"},
        {"say \"no\"", "say \\\"no\\\""},
        {"C:\\path", "C:\\\\path"},
        {"two\nlines", "two\\nlines"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(metrics::escape_label_value(in), out) << in;
}

// ---- through the server ------------------------------------------------------

struct Sample {
    // The name is that of the single series, so a histogram appears here as separate samples
    // ending in _bucket, _sum and _count.
    std::string name;
    Labels labels;
    double value = 0;
};

// The exposition as the format's parser reads it; fails the test when it
// does not parse.
std::vector<Sample> parse(const std::string& text) {
    TempDir dir;
    // popen gives a pipe in one direction only, which is used for the parser's output. Its input
    // and its complaints therefore go through files.
    const std::string in = dir.path() + "/metrics.txt", err = dir.path() + "/err.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser is started on it.
    std::ofstream(in) << text;
    const std::string command = std::string(METRICS_PARSER) + " <" + in + " 2>" + err;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A null pipe means that no shell could be started. A parser that is missing or fails shows up
    // later, as a nonzero status from pclose.
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[4096];
    // The output is read to its end before pclose; otherwise a parser with much to say could block
    // on a full pipe or be cut off.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    // pclose waits for the parser to end, so its error file is complete when it is read next.
    const int status = ::pclose(pipe);
    std::stringstream complaint;
    complaint << std::ifstream(err).rdbuf();
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. After a
    // failure the function goes on and returns what lines there were.
    EXPECT_EQ(status, 0) << complaint.str() << "\n" << text;
    std::vector<Sample> samples;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The parser prints one JSON object per line, with the keys name, labels and value. A
        // missing key makes at() throw, which ends the test.
        const json::object o = json::parse(line).as_object();
        Sample s;
        s.name = json::value_to<std::string>(o.at("name"));
        for (const auto& l : o.at("labels").as_object()) s.labels[l.key()] = json::value_to<std::string>(l.value());
        // to_number takes a JSON integer as well as a floating-point number, so 5 and 5.0 both
        // work; as_double would throw on the first.
        s.value = o.at("value").to_number<double>();
        samples.push_back(std::move(s));
    }
    return samples;
}

// The value of the series with exactly these labels.
std::optional<double> find(const std::vector<Sample>& samples, const std::string& name, const Labels& labels) {
    // Labels must match as a whole: fn("add") does not find a bucket series, which has le as well,
    // and {} finds only a series without labels. An absent series gives nullopt and so stays
    // distinct from one that is 0.
    for (const Sample& s : samples)
        if (s.name == name && s.labels == labels) return s.value;
    return std::nullopt;
}

// The map is taken by value and completed: fn("wait", {{"le", "10"}}) gives component=demo,
// function=wait, le=10.
Labels fn(const std::string& function, Labels more = {}) {
    more["component"] = "demo";
    more["function"] = function;
    return more;
}

class MetricsTest : public ::testing::Test {
protected:
    // The component's files are written first, then the limits are set and the component is added,
    // and only then is the server started.
    void SetUp() override {
        // A call of `wait` times out quickly; `slow` takes one call at a time.
        std::ofstream(dir.path() + "/tarn-component.json")
            << R"({"functions": {"wait": {"callTimeoutSeconds": 0.3}, "slow": {"maxProcesses": 1}}})";
        // The slow function is the wait worker under a second name, so it too holds its call until
        // a test creates the file `release`, but with its own settings from the JSON above.
        std::filesystem::copy_file(std::string(SERVER_TEST_WORKERS_DIR) + "/wait", dir.path() + "/slow");
        server = std::make_unique<Server>(0);
        ServerLimits limits;
        limits.io_threads = 2;
        limits.stop_grace = std::chrono::milliseconds(300);
        limits.max_connections = max_connections;
        server->set_limits(limits);
        demo = server->add_component("demo", worker_component(dir.path(), {"add", "fail", "wait", "crash", "slow"}));
        server->start();
        // The server is made with port 0, so the real port is known only after start() and has to
        // be asked for again after a restart.
        port = server->get_port();
    }

    int call(const std::string& function, const std::string& body = "{}") {
        return exchange(port, make_call("/demo/" + function, port, body)).result_int();
    }

    // The caller passes an open connection, so repeated scrapes do not raise the count of accepted
    // connections that the tests compare.
    std::string scrape_text(Connection& c) {
        Response res = c.roundtrip(make_request(http::verb::get, "/~metrics", port));
        EXPECT_EQ(res.result_int(), 200) << res.body();
        EXPECT_EQ(header(res, http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");
        return res.body();
    }
    std::vector<Sample> scrape(Connection& c) { return parse(scrape_text(c)); }

    // SetUp copies this into the limits, so a derived fixture must change it before it calls this
    // SetUp.
    std::size_t max_connections = 256;
    // Declared before the server and so destroyed after it: the directory outlives the server that
    // runs workers from it.
    TempDir dir;
    std::unique_ptr<Server> server;
    navo::in_vornak::ComponentEntry demo;
    unsigned int port = 0;
};

TEST_F(MetricsTest, FiguresMatchAKnownMixOfCalls) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(call("add", R"({"args": [1, 2]})"), 200);
    ASSERT_EQ(call("fail"), 500);
    ASSERT_EQ(call("fail", R"({"args": ["odd \"id\"\\\n"]})"), 500);  // escaped on the way out
    ASSERT_EQ(call("wait"), 504);
    ASSERT_EQ(call("crash"), 500);
    ASSERT_EQ(call("nothing"), 404);  // no such function: in no function's figures
    ASSERT_EQ(exchange(port, make_request(http::verb::get, "/elsewhere", port)).result_int(), 404);
    // One connection per request above: 5 add, 2 fail, 1 wait, 1 crash, 1 nothing and 1 elsewhere.
    const int connections_made = 11;

    Connection scraper(port);
    std::vector<Sample> m = scrape(scraper);
    // A missing series is reported here and then read as -1, which no expected figure equals, so
    // the test can go on to the other figures.
    auto at = [&](const std::string& name, const Labels& labels) {
        std::optional<double> v = find(m, name, labels);
        EXPECT_TRUE(v) << name << " with these labels is missing";
        return v.value_or(-1);
    };

    struct Figures {
        const char* function;
        double calls, started, running, exited, crashed, ended;
    };
    const Figures table[] = {
        // A warm function keeps its one process; a timeout ends it; a crash is a crash.
        {"add", 5, 1, 1, 0, 0, 0},
        {"fail", 2, 1, 1, 0, 0, 0},
        {"wait", 1, 1, 0, 0, 0, 1},
        {"crash", 1, 1, 0, 0, 1, 0},
        {"slow", 0, 0, 0, 0, 0, 0},
    };
    // The function slow was never called, yet its series must be there and be 0: a series that
    // appeared only with the first call would fail in at().
    for (const Figures& f : table) {
        SCOPED_TRACE(f.function);
        EXPECT_EQ(at("tarn_function_calls_total", fn(f.function)), f.calls);
        EXPECT_EQ(at("tarn_function_calls_running", fn(f.function)), 0);
        EXPECT_EQ(at("tarn_function_calls_waiting", fn(f.function)), 0);
        EXPECT_EQ(at("tarn_function_call_duration_seconds_count", fn(f.function)), f.calls);
        // Buckets are cumulative, so the one without a bound must equal the count of calls.
        EXPECT_EQ(at("tarn_function_call_duration_seconds_bucket", fn(f.function, {{"le", "+Inf"}})), f.calls);
        // Nothing over HTTP and a pipe answers within 10 us.
        EXPECT_EQ(at("tarn_function_call_duration_seconds_bucket", fn(f.function, {{"le", "1e-05"}})), 0);
        EXPECT_EQ(at("tarn_function_processes_started_total", fn(f.function)), f.started);
        EXPECT_EQ(at("tarn_function_processes_running", fn(f.function)), f.running);
        EXPECT_EQ(at("tarn_function_processes_ended_total", fn(f.function, {{"reason", "exited"}})), f.exited);
        EXPECT_EQ(at("tarn_function_processes_ended_total", fn(f.function, {{"reason", "crashed"}})), f.crashed);
        EXPECT_EQ(at("tarn_function_processes_ended_total", fn(f.function, {{"reason", "ended"}})), f.ended);
        EXPECT_EQ(at("tarn_function_processes_ended_total", fn(f.function, {{"reason", "idle"}})), 0);
    }
    // Quick calls fall in the low buckets; the timed-out call took its 0.3 s.
    EXPECT_EQ(at("tarn_function_call_duration_seconds_bucket", fn("add", {{"le", "1"}})), 5);
    // The bound 0.18 lies below the 0.3 s limit and 10 well above it, so the single call must be
    // missing from the first bucket and counted in the second.
    EXPECT_EQ(at("tarn_function_call_duration_seconds_bucket", fn("wait", {{"le", "0.18"}})), 0);
    EXPECT_EQ(at("tarn_function_call_duration_seconds_bucket", fn("wait", {{"le", "10"}})), 1);
    EXPECT_GE(at("tarn_function_call_duration_seconds_sum", fn("wait")), 0.3);
    EXPECT_GT(at("tarn_function_call_duration_seconds_sum", fn("add")), 0);

    // Errors by identifier, and only those.
    std::map<std::pair<std::string, std::string>, double> errors;
    for (const Sample& s : m)
        if (s.name == "tarn_function_errors_total") errors[{s.labels.at("function"), s.labels.at("identifier")}] = s.value;
    // The maps are compared whole, so an extra series fails too, for example one for add, which
    // had no errors.
    const std::map<std::pair<std::string, std::string>, double> expected_errors{
        {{"fail", "demo:failed"}, 1},
        {{"fail", "odd \"id\"\\\n"}, 1},
        {{"wait", "InVornak:timeout"}, 1},
        {{"crash", "InVornak:noResponse"}, 1}};
    EXPECT_EQ(errors, expected_errors);
    for (const Sample& s : m)
        if (s.labels.count("function")) {
            EXPECT_NE(s.labels.at("function"), "nothing") << s.name;
        }

    // The server's own: this scrape's answer is written after its body.
    EXPECT_EQ(at("tarn_http_responses_total", {{"code", "200"}}), 5);
    // The two calls of fail and the crash make three; the 404s below are the unknown function and
    // /elsewhere.
    EXPECT_EQ(at("tarn_http_responses_total", {{"code", "500"}}), 3);
    EXPECT_EQ(at("tarn_http_responses_total", {{"code", "504"}}), 1);
    EXPECT_EQ(at("tarn_http_responses_total", {{"code", "404"}}), 2);
    // The scraper's own connection is the twelfth.
    EXPECT_EQ(at("tarn_connections_accepted_total", {}), connections_made + 1);
    EXPECT_EQ(at("tarn_connections_refused_total", {}), 0);
    for (const char* kind : {"log", "request_start", "request_done"})
        EXPECT_EQ(at("tarn_events_dropped_total", {{"kind", kind}}), 0) << kind;
    // The other connections close; only the scraper's stays.
    EXPECT_TRUE(wait_until([&] { return find(scrape(scraper), "tarn_connections_open", {}) == 1.0; }));
}

TEST_F(MetricsTest, CallsRunningAndWaiting) {
    std::vector<std::future<int>> calls;
    // With std::launch::async each call gets its thread at once. Under the default policy a call
    // might not start before get(), and the wait below would never see it.
    for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return call("slow"); }));
    Connection scraper(port);
    // One process: one call runs, two wait for it.
    EXPECT_TRUE(wait_until([&] {
        // Both figures come from one scrape. Until the three calls have arrived they are lower,
        // hence the repeated look.
        std::vector<Sample> m = scrape(scraper);
        return find(m, "tarn_function_calls_running", fn("slow")) == 1.0 &&
               find(m, "tarn_function_calls_waiting", fn("slow")) == 2.0;
    }));
    // The file lets the running call answer, and the two waiting calls find it already there. The
    // check above is an EXPECT so that this line is reached even if it fails; otherwise the
    // futures' destructors would wait for calls that nobody releases.
    std::ofstream(dir.path() + "/release").put('x');
    for (auto& c : calls) EXPECT_EQ(c.get(), 200);
    // This scrape is not repeated, so the server must have updated its figures by the time a
    // client has its answer.
    std::vector<Sample> m = scrape(scraper);
    EXPECT_EQ(find(m, "tarn_function_calls_running", fn("slow")), 0.0);
    EXPECT_EQ(find(m, "tarn_function_calls_waiting", fn("slow")), 0.0);
    EXPECT_EQ(find(m, "tarn_function_call_duration_seconds_count", fn("slow")), 3.0);
    EXPECT_EQ(find(m, "tarn_function_processes_started_total", fn("slow")), 1.0);
}

TEST_F(MetricsTest, FiguresLastAcrossARestartAndLeaveWithTheirComponent) {
    ASSERT_EQ(call("add"), 200);
    server->stop();
    server->start();
    port = server->get_port();
    ASSERT_EQ(call("add"), 200);
    {
        Connection scraper(port);
        std::vector<Sample> m = scrape(scraper);
        EXPECT_EQ(find(m, "tarn_function_calls_total", fn("add")), 2.0);
        // The stop ended the first process; the second run started another.
        EXPECT_EQ(find(m, "tarn_function_processes_started_total", fn("add")), 2.0);
        // Started, ended and running must agree: 2 started less 1 ended leaves the 1 running.
        EXPECT_EQ(find(m, "tarn_function_processes_ended_total", fn("add", {{"reason", "ended"}})), 1.0);
        EXPECT_EQ(find(m, "tarn_function_processes_running", fn("add")), 1.0);
    }
    demo.remove();
    Connection scraper(port);
    for (const Sample& s : scrape(scraper)) EXPECT_EQ(s.labels.count("component"), 0u) << s.name;
}

class MetricsCapTest : public MetricsTest {
protected:
    void SetUp() override {
        // This has to come before the base SetUp, which hands the value to the server.
        max_connections = 1;
        MetricsTest::SetUp();
    }
};

TEST_F(MetricsCapTest, ConnectionsRefusedAtTheCapAreCounted) {
    // The one connection allowed is busy with a request begun, so none can be closed to make room.
    // The start of that request comes in one write with a whole one before it: once the first is
    // answered, the server has read the start of the next too, and the connection is not idle.
    Connection busy(port);
    // The blank line at the end completes a request, so a request line sent without this text
    // stays unfinished.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    busy.write_raw("GET /~metrics HTTP/1.1\r\n" + host + "GET /~metrics HTTP/1.1\r\n");
    ASSERT_EQ(busy.read().result_int(), 200);
    {
        Connection extra(port);
        // Nothing was sent on this connection: the refusal comes on connecting, without a request.
        Response refused = extra.read();
        ASSERT_EQ(refused.result_int(), 503) << refused.body();
    }
    // This completes the second request, and its answer carries the figures checked below, since a
    // new connection for a scrape would be refused.
    busy.write_raw(host);
    Response res = busy.read();
    ASSERT_EQ(res.result_int(), 200) << res.body();
    std::vector<Sample> m = parse(res.body());
    EXPECT_EQ(find(m, "tarn_connections_refused_total", {}), 1.0);
    // A refused connection does not count as accepted: two clients connected, and one is counted
    // in each figure.
    EXPECT_EQ(find(m, "tarn_connections_accepted_total", {}), 1.0);
    EXPECT_EQ(find(m, "tarn_connections_open", {}), 1.0);
}

TEST_F(MetricsTest, OnlyForLoopbackHostsAndTheServersOwnOriginNeverWithCors) {
    server->enable_cors(true);
    const std::string self = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        http::verb method;
        // An empty origin or fetch_site means that the header is not sent, as with a client that
        // is no browser.
        std::string host, origin, fetch_site;
        int status;
    };
    // Another port on the same address is a different origin although browsers call it same-site,
    // so same-site is refused and same-origin is served.
    const Case cases[] = {
        {"a scraper", http::verb::get, self, "", "", 200},
        {"the console's page", http::verb::get, self, "http://" + self, "same-origin", 200},
        {"a HEAD", http::verb::head, self, "", "", 200},
        {"a foreign Host (DNS rebinding)", http::verb::get, "evil.test:" + std::to_string(port), "", "", 403},
        {"a foreign page", http::verb::get, self, "http://evil.test", "cross-site", 403},
        {"another loopback port's page", http::verb::get, self, "http://127.0.0.1:1", "same-site", 403},
        {"a foreign page that hides its Origin", http::verb::get, self, "", "cross-site", 403},
        {"a POST", http::verb::post, self, "", "", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request req = make_request(c.method, "/~metrics", port);
        req.set(http::field::host, c.host);
        if (!c.origin.empty()) req.set(http::field::origin, c.origin);
        if (!c.fetch_site.empty()) req.set("Sec-Fetch-Site", c.fetch_site);
        Connection conn(port);
        conn.write(req);
        // The reader must be told that this answers a HEAD: the header announces a Content-Length,
        // and it would otherwise wait for a body that never comes.
        Response res = conn.read(c.method == http::verb::head);
        EXPECT_EQ(res.result_int(), c.status) << res.body();
        // CORS is switched on above, and still neither the figures nor a refusal may carry this
        // header.
        EXPECT_EQ(header(res, http::field::access_control_allow_origin), "");
        if (c.status == 200 && c.method == http::verb::get) {
            EXPECT_FALSE(parse(res.body()).empty());
        }
        if (c.method == http::verb::head) {
            EXPECT_TRUE(res.body().empty());
            EXPECT_GT(std::stoul(header(res, http::field::content_length)), 0u);
        }
        if (c.status >= 400) {
            EXPECT_EQ(header(res, http::field::content_type), "application/json");
        }
    }
}

}  // namespace
