// Function calls through a running server to real worker processes, and
// the request and log events they raise.
#include "test_support.hpp"

#include "navo/in_vornak/json_text.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace test_support;
using navo::in_vornak::ComponentEntry;
using navo::in_vornak::LogEventInfo;
using navo::in_vornak::RequestDoneInfo;
using navo::in_vornak::RequestEvent;
using navo::in_vornak::RequestStartInfo;
using navo::in_vornak::Server;
namespace json = boost::json;

// Child processes of this test process that have not been reaped.
std::size_t child_processes() {
    // Each entry under /proc with a readable stat line is checked. A child that has exited but has
    // not been waited for still has its entry and its parent's pid, so it counts until it is
    // reaped.
    std::size_t n = 0;
    const std::string me = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // Skips entries with no readable stat file, and a process that ended between readdir and
        // the open.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
        auto close = line.rfind(')');
        // "." is an entry too, and /proc/./stat is the system's own statistics, which hold no ')'.
        // It is dropped here.
        if (close == std::string::npos) continue;
        // Searching from the right matters because comm may itself hold ')'. From "412 (a) b) S 77
        // ..." this leaves " S 77 ...", so state is "S" and ppid is "77".
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        n += ppid == me;
    }
    ::closedir(proc);
    return n;
}

// Members are destroyed in reverse order: first the component entry, then the server, and only
// then the directory its functions were made in and the collectors its listeners write to. Keep
// that order when adding a member.
class CallTest : public ::testing::Test {
protected:
    // Limits and component are in place before start(), and the port is asked for only afterwards.
    // A test that restarts the server has to read the port again.
    void SetUp() override {
        server = std::make_unique<Server>(0);
        // One I/O thread: a call that held it would hold every connection.
        navo::in_vornak::ServerLimits limits;
        limits.io_threads = 1;
        // Short, because one test lets the whole grace run out.
        limits.stop_grace = std::chrono::milliseconds(300);
        server->set_limits(limits);
        demo = server->add_component("demo", worker_component(dir.path(), {"add", "echo", "fail", "wait"}));
        server->start();
        port = server->get_port();
    }

    // Blocks until the answer has been read, so a test that needs a call in flight runs this on
    // another thread. The port is read at the time of the call, which lets it work after a
    // restart.
    Response call(const std::string& function, const std::string& body,
                  const std::string& content_type = "application/json") {
        return exchange(port, make_call("/demo/" + function, port, body, content_type));
    }

    // Declared before the server, so that they outlive its deliveries.
    LogCollector logs;
    Collector<RequestEvent> events;
    TempDir dir;
    std::unique_ptr<Server> server;
    ComponentEntry demo;
    unsigned int port = 0;
};

TEST_F(CallTest, ResultsComeBackAsJson) {
    // Nested lists are summed through: 1 + (2 + 3) + (4 + 5) = 15, and a resultCount of 2 gives
    // that sum twice.
    Response res = call("add", R"({"args": [1, [2, 3], [[4], [5]]], "resultCount": 2})");
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(header(res, http::field::content_type), "application/json");
    EXPECT_EQ(body_json(res), json::parse(R"({"results": [15, 15]})"));

    // Defaults: no args, one result; parameters of the media type are fine.
    res = call("add", "{}", "Application/JSON; charset=utf-8");
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(body_json(res), json::parse(R"({"results": [0]})"));

    res = call("add", R"({"args": [1], "resultCount": 0})");
    EXPECT_EQ(body_json(res), json::parse(R"({"results": []})"));

    res = call("echo", R"({"args": ["text", true, [[1, 2], [3, 4]], 7]})");
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(body_json(res), json::parse(R"({"results": ["text", true, [[1, 2], [3, 4]], 7]})")) << res.body();
}

// Equality on doubles is too weak for these tests: -0.0 == 0.0 holds although the two differ in
// the sign bit. memcpy reads the representation without breaking the aliasing rules.
std::uint64_t bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The shortest text that reads back to d, found with printf and strtod alone.
std::string shortest_text(double d) {
    // Room for the longest case: sign, 17 digits, point and an exponent such as e-308 come to 24
    // characters and a terminator.
    char text[40];
    // Precision p writes p + 1 significant digits, so this tries 1 to 17 of them and the first
    // that reads back is the shortest. For 0.25, precision 0 gives 2e-01, which is another double,
    // and precision 1 gives 2.5e-01, which is returned. Seventeen digits are enough for every
    // finite double.
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, d);
        if (bits(std::strtod(text, nullptr)) == bits(d)) return text;
    }
    std::snprintf(text, sizeof text, "%.16e", d);
    return text;
}

// Counts the digits from the first nonzero one to the last, so notation makes no difference:
// "0.000001" has 1, "1.50e3" has 2, and "10203" has 5, as inner zeros count. Zero itself has 1.
int significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        // The digits of the exponent say nothing about precision.
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 1;
    return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// The number texts of {"results":[[a,b,...]]}, as written.
std::vector<std::string> result_numbers(const std::string& body) {
    // The body is cut up as text, since a JSON parser would turn the numbers into doubles and lose
    // how they were written.
    const std::string head = "{\"results\":[[", tail = "]]}";
    // The size test keeps the head and tail from sharing characters. Without it, the length passed
    // to substr below could wrap around for a short body.
    if (body.compare(0, head.size(), head) != 0 || body.size() < head.size() + tail.size() ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0)
        throw std::runtime_error("not one list of results: " + body.substr(0, 200));
    std::vector<std::string> out;
    std::istringstream list(body.substr(head.size(), body.size() - head.size() - tail.size()));
    for (std::string item; std::getline(list, item, ',');) out.push_back(item);
    return out;
}

TEST_F(CallTest, NumbersComeBackBitForBitInTheirShortestForm) {
    auto sub = server->listen_for_requests([&](const RequestEvent& e) { events.add(e); });
    // The chosen texts sit at the edges of rounding. 2.4703282292062328e-324 is just over half the
    // smallest subnormal and rounds up to it, 9007199254740993 is 2^53 + 1 and has no double of
    // its own, and 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds.
    // The two near 2.225e-308 are the smallest normal double and the largest subnormal one.
    std::vector<std::string> sent = {
        "-0",  "0", "0.1", "0.21768600094448443", "2.4703282292062328e-324", "5e-324", "-4.9e-324",
        "2.2250738585072014e-308", "2.225073858507201e-308", "1.7976931348623158e308", "-1.7976931348623157e+308",
        "9007199254740993", "123456789012345678901234567890", "18446744073709551616", "1E+2", "-1.5e-7", "1e21",
        "123456789012345680000", "0.000001", "1e-7", "2.5"};
    // A fixed seed, so that a failure comes back on the next run.
    std::mt19937_64 random(17);
    while (sent.size() < 4000) {
        // Random bit patterns reach all exponents, which a uniform range of values would not.
        // Infinities and NaNs are passed over because JSON has no number for them.
        std::uint64_t b = random();
        double d;
        std::memcpy(&d, &b, sizeof d);
        if (std::isfinite(d)) sent.push_back(shortest_text(d));
    }
    // One argument that is a list, so that echo answers with the single inner list
    // result_numbers() expects.
    std::string body = "{\"args\":[[";
    for (std::size_t i = 0; i < sent.size(); ++i) body += (i ? "," : "") + sent[i];
    body += "]]}";

    Response res = call("echo", body);
    ASSERT_EQ(res.result_int(), 200) << res.body().substr(0, 300);
    const std::vector<std::string> back = result_numbers(res.body());
    ASSERT_EQ(back.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i] + " came back as " + back[i]);
        const double d = std::strtod(sent[i].c_str(), nullptr);
        ASSERT_EQ(bits(std::strtod(back[i].c_str(), nullptr)), bits(d));
        // Digit counts are compared and not texts, since the notations differ: shortest_text()
        // writes 1e-01 where 0.1 is just as short.
        ASSERT_EQ(significant_digits(back[i]), significant_digits(shortest_text(d)));
        ASSERT_EQ(back[i].find('E'), std::string::npos);  // "1e+21", "5e-324": lower case, signed exponent
        const std::size_t plus = back[i].find('+');
        if (plus != std::string::npos) {
            ASSERT_EQ(back[i][plus - 1], 'e');
        }
    }

    // What a request listener is handed is the same doubles.
    ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }));
    // Points into the local copy `all`, which has to live as long as the pointer is used.
    const RequestStartInfo* start = nullptr;
    std::vector<RequestEvent> all = events.items();
    for (const auto& e : all)
        if (auto s = boost::get<RequestStartInfo>(&e)) start = s;
    ASSERT_TRUE(start);
    ASSERT_EQ(start->arguments.size(), 1u);
    ASSERT_EQ(start->arguments[0]->numberOfElements(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        ASSERT_EQ(bits(start->arguments[0]->doubleAt(i)), bits(std::strtod(sent[i].c_str(), nullptr))) << sent[i];

    // A value passed through arithmetic is not nudged either.
    res = call("add", R"({"args":[[0.21768600094448443],[0]]})");
    EXPECT_EQ(res.body(), R"({"results":[0.21768600094448443]})");
    // Out of range once rounded: refused, not clamped.
    res = call("echo", R"({"args":[1.797693134862315808e308]})");
    // The text lies just above the midpoint between the largest double and 2^1024, so it rounds to
    // infinity. 1.7976931348623158e308 in the list above lies just below it and rounds to the
    // largest double.
    EXPECT_EQ(res.result_int(), 400);
    EXPECT_NE(res.body().find("not a finite number (+Inf)"), std::string::npos) << res.body();
}

// A call near the body limit, on one connection: its text goes through as
// it was sent, the host's listener gets the arrays it holds, and the next
// calls on the connection, smaller ones too, are not confused by what the
// large one left in its buffers.
TEST_F(CallTest, ALargeCallPassesThroughAndItsListenerGetsItsArrays) {
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> spread(-1e6, 1e6);
    std::vector<double> sent(40000);
    // This one text is used twice: as the args of the large request and as the results expected
    // back.
    std::string list = "[[";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = spread(random);
        if (i) list += ',';
        list += navo::in_vornak::json_text::number(sent[i]);
    }
    list += "],\"done\"]";
    // The length depends on the random values, so it is checked here, where a failure points at
    // the test's data and not at the server.
    ASSERT_LT(list.size(), 1000000u);
    const std::string large = R"({"args":)" + list + "}";
    // The spaces are deliberate: the answer is expected without them, as [[1,2],3].
    const std::string small = R"({"args": [ [1, 2], 3 ]})";

    auto sub = server->listen_for_requests([&](const RequestEvent& e) { events.add(e); });
    Connection connection(port, std::chrono::seconds(60));
    struct Step {
        const std::string* body;
        const char* results;  // null: the large list
    };
    // Large and small alternate, so that a small call follows a large one twice and a large one
    // follows a small one.
    for (const Step& step : {Step{&large, nullptr}, Step{&small, R"([[1,2],3])"}, Step{&large, nullptr},
                             Step{&small, R"([[1,2],3])"}}) {
        connection.write(make_call("/demo/echo", port, *step.body));
        const Response res = connection.read();
        ASSERT_EQ(res.result_int(), 200) << res.body().substr(0, 300);
        // Compared as text, so a number written in another form fails even if its value is the
        // same.
        EXPECT_EQ(res.body(), std::string(R"({"results":)") + (step.results ? step.results : list.c_str()) + "}");
    }

    // Four calls, with a start and a done each.
    ASSERT_TRUE(wait_until([&] { return events.size() >= 8; }));
    std::vector<RequestEvent> all = events.items();
    ASSERT_EQ(all.size(), 8u);
    // The calls ran one after another, so the first two events belong to the first large call.
    // boost::get on a reference throws if the event is of the other kind.
    const auto& start = boost::get<RequestStartInfo>(all[0]);
    const auto& done = boost::get<RequestDoneInfo>(all[1]);
    EXPECT_EQ(start.elements_not_built, 0u);
    EXPECT_EQ(done.elements_not_built, 0u);
    // echo returns its arguments, so both sides must hold the same two arrays.
    for (const auto* arrays : {&start.arguments, &done.results}) {
        ASSERT_EQ(arrays->size(), 2u);
        const dzArray& numbers = *(*arrays)[0];
        // A flat list becomes a row, 1 by 40000.
        ASSERT_EQ(numbers.dims(), (std::vector<std::size_t>{1, sent.size()}));
        for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(bits(numbers.doubleAt(i)), bits(sent[i])) << i;
        EXPECT_EQ((*arrays)[1]->charsUtf8(), "done");
    }
}

TEST_F(CallTest, FailedCallAnswersTheRuntimeStatusWithStack) {
    Response res = call("fail", R"({"args": [1]})");
    EXPECT_EQ(res.result_int(), 500);
    json::value error = body_json(res).at("error");
    EXPECT_EQ(error.at("identifier"), "demo:failed");
    EXPECT_EQ(error.at("message"), "it failed on purpose");
    ASSERT_EQ(error.at("stack").as_array().size(), 2u);
    EXPECT_EQ(error.at("stack").at(0), json::parse(R"({"file": "fail.m", "name": "fail", "line": 3})"));
    // The failed call leaves the server answering.
    EXPECT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
}

TEST_F(CallTest, RequestEventsForEachCall) {
    auto sub = server->listen_for_requests([&](const RequestEvent& e) { events.add(e); });

    ASSERT_EQ(call("add", R"({"args": [2, [3, 4]], "resultCount": 1})").result_int(), 200);
    ASSERT_EQ(call("fail", "{}").result_int(), 500);
    // Rejected before a function runs: no events.
    ASSERT_EQ(call("add", R"({"args": [{}]})").result_int(), 400);
    ASSERT_EQ(call("nothing", "{}").result_int(), 404);
    // A valid call after the two rejected ones: had those raised events or used up ids, the count
    // of six or the ids below would be off.
    ASSERT_EQ(call("add", R"({"args": [1]})").result_int(), 200);

    ASSERT_TRUE(wait_until([&] { return events.size() >= 6; }));
    std::vector<RequestEvent> all = events.items();
    ASSERT_EQ(all.size(), 6u);

    std::vector<const RequestStartInfo*> starts;
    std::vector<const RequestDoneInfo*> dones;
    for (const auto& e : all) {
        if (auto s = boost::get<RequestStartInfo>(&e)) starts.push_back(s);
        if (auto d = boost::get<RequestDoneInfo>(&e)) dones.push_back(d);
    }
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(dones.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Ids start at 1 and run without a gap over the calls that reached a function, in the
        // order they were made.
        EXPECT_EQ(starts[i]->request_id, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(dones[i]->request_id, static_cast<std::int64_t>(i + 1));
    }
    // A start comes before its done.
    EXPECT_TRUE(boost::get<RequestStartInfo>(&all[0]));

    const RequestStartInfo& first = *starts[0];
    EXPECT_EQ(first.function_path, "demo/add");
    EXPECT_EQ(first.result_count, 1);
    ASSERT_TRUE(first.context);
    EXPECT_EQ(first.context->component, "demo");
    EXPECT_EQ(first.context->function, "add");
    // Only the address is fixed; the client's port differs from run to run.
    EXPECT_EQ(first.context->remote_endpoint.rfind("127.0.0.1:", 0), 0u) << first.context->remote_endpoint;
    ASSERT_EQ(first.arguments.size(), 2u);
    EXPECT_EQ(first.arguments[0]->doubleAt(0), 2.0);
    EXPECT_EQ(first.arguments[1]->numberOfElements(), 2u);

    ASSERT_EQ(dones[0]->results.size(), 1u);
    // 2 + (3 + 4) = 9.
    EXPECT_EQ(dones[0]->results[0]->doubleAt(0), 9.0);
    EXPECT_FALSE(dones[0]->error);

    ASSERT_TRUE(dones[1]->error);
    EXPECT_EQ(dones[1]->error->identifier, "demo:failed");
    ASSERT_EQ(dones[1]->error->stack.size(), 2u);
    EXPECT_EQ(dones[1]->error->stack[1].name, "main");
    EXPECT_EQ(dones[1]->error->stack[1].line, 9);
    EXPECT_EQ(starts[1]->function_path, "demo/fail");
}

TEST_F(CallTest, LogEventForEveryAnsweredRequest) {
    auto sub = server->listen_for_log_events([&](const LogEventInfo& e) { logs.add(e); });
    ASSERT_EQ(call("add", R"({"args": [1]})").result_int(), 200);
    ASSERT_EQ(call("fail", "{}").result_int(), 500);
    ASSERT_EQ(exchange(port, make_request(http::verb::get, "/x", port)).result_int(), 404);

    // Other log events may arrive too, so those with this message are counted and not the total.
    ASSERT_TRUE(wait_until([&] {
        int n = 0;
        for (const auto& e : logs.items()) n += e.message == "request answered";
        return n == 3;
    }));
    std::vector<LogEventInfo> answered;
    std::int64_t last = 0;
    for (const auto& e : logs.items()) {
        // Sequence numbers rise strictly across all events, whatever their message.
        EXPECT_GT(e.sequence, last);
        last = e.sequence;
        if (e.message == "request answered") answered.push_back(e);
    }
    ASSERT_EQ(answered.size(), 3u);
    const auto& ok = answered[0].properties;
    EXPECT_EQ(ok.at("method"), "POST");
    EXPECT_EQ(ok.at("path"), "/demo/add");
    EXPECT_EQ(ok.at("status"), "200");
    EXPECT_GE(std::stod(ok.at("duration_ms")), 0.0);
    EXPECT_EQ(ok.at("remote").rfind("127.0.0.1:", 0), 0u);
    // A success is routine, a client's mistake worth a look, a failure a warning.
    EXPECT_EQ(answered[0].level, "DEBUG");
    EXPECT_EQ(answered[1].properties.at("status"), "500");
    EXPECT_EQ(answered[1].level, "WARN");
    EXPECT_EQ(answered[2].properties.at("status"), "404");
    EXPECT_EQ(answered[2].properties.at("method"), "GET");
    EXPECT_EQ(answered[2].level, "INFO");
}

TEST_F(CallTest, ARunningCallDoesNotHoldTheServer) {
    std::future<Response> held = std::async(std::launch::async, [&] { return call("wait", "{}"); });
    // Several more requests, calls included, are answered meanwhile.
    for (int i = 0; i < 4; ++i) {
        // Both a plain page and a call to another function have to get through while the first
        // call is held.
        EXPECT_EQ(exchange(port, make_request(http::verb::get, "/", port)).result_int(), 200);
        EXPECT_EQ(call("add", R"({"args": [1]})").result_int(), 200);
    }
    // Shows that the call was still unanswered during the loop; had it ended early, the answers
    // above would prove nothing.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The held function returns once this file exists. The temporary stream is closed at the end
    // of the statement.
    std::ofstream(dir.path() + "/release").put('x');
    ASSERT_EQ(held.wait_for(kTimeout), std::future_status::ready);
    Response res = held.get();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(body_json(res), json::parse(R"({"results": ["released"]})"));
}

TEST_F(CallTest, StopEndsWorkersAndRestartCallsAgain) {
    ASSERT_EQ(call("add", R"({"args": [1]})").result_int(), 200);
    ASSERT_EQ(call("echo", R"({"args": [1]})").result_int(), 200);
    EXPECT_GE(child_processes(), 1u);  // warm workers are kept between calls
    server->stop();
    // Checked without waiting: stop() returns only after the workers have been reaped.
    EXPECT_EQ(child_processes(), 0u);

    // The component stays registered across the stop, so it is not added again.
    server->start();
    port = server->get_port();
    Response res = call("add", R"({"args": [4, 5]})");
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(body_json(res), json::parse(R"({"results": [9]})"));
}

TEST_F(CallTest, StopAnswersACallStillRunningAfterTheGrace503) {
    // Carries the answer or the exception to the test's thread, where get() rethrows it. An
    // exception leaving the thread's function would end the whole test program.
    std::promise<Response> answer;
    std::thread client([&] {
        try {
            answer.set_value(call("wait", "{}"));
        } catch (const boost::system::system_error&) {
            answer.set_exception(std::current_exception());  // closed before an answer was written
        }
    });
    // A worker process must exist before the stop, or the call might not have reached its function
    // yet.
    ASSERT_TRUE(wait_until([&] { return child_processes() >= 1; }));
    server->stop();  // the call is never released: the grace runs out
    EXPECT_EQ(child_processes(), 0u);
    client.join();
    Response res = answer.get_future().get();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_FALSE(error_identifier(res).empty());
}

TEST(GracefulStop, RunningCallsFinishQueuedOnesGet503) {
    TempDir dir;
    // Atomic because the listener may run on another thread while the test polls it. It is
    // declared before the server, which may still deliver to the listener.
    std::atomic<int> started{0};
    Server server(0);
    navo::in_vornak::ServerLimits limits;
    limits.stop_grace = std::chrono::milliseconds(8000);  // far longer than the test needs
    server.set_limits(limits);
    auto entry = server.add_component("demo", worker_component(dir.path(), {"wait"}));
    auto sub = server.listen_for_requests([&](const RequestEvent& e) {
        if (boost::get<RequestStartInfo>(&e)) ++started;
    });
    server.start();
    const unsigned int port = server.get_port();

    // Four workers per function: the fifth call waits in the queue.
    std::vector<std::future<Response>> calls;
    for (int i = 0; i < 5; ++i)
        calls.push_back(std::async(std::launch::async, [port] {
            return exchange(port, make_call("/demo/wait", port, "{}"));
        }));
    // All five calls have raised their start event but only four have a process, so a start is
    // reported for a call that is still queued.
    ASSERT_TRUE(wait_until([&] { return started.load() == 5 && child_processes() == 4; }));
    Connection idle(port);
    // One answered request makes this an open connection with nothing pending.
    EXPECT_EQ(idle.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);

    // stop() waits for the running calls, which end only when the file below is written, so it
    // needs its own thread.
    std::thread stopper([&] { server.stop(); });
    EXPECT_TRUE(idle.closed_by_peer());
    // The queued call is answered while the running ones still run.
    auto first_done = [&] {
        // Polls without blocking, as the five requests race and any of them may be the queued one.
        for (auto& c : calls)
            if (c.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
        return false;
    };
    ASSERT_TRUE(wait_until(first_done));
    // All four workers are still there and the release file is not yet written, so the finished
    // call must be the queued one.
    EXPECT_EQ(child_processes(), 4u);
    // One file releases all four held calls.
    std::ofstream(dir.path() + "/release").put('x');
    stopper.join();

    int ok = 0, refused = 0;
    for (auto& c : calls) {
        ASSERT_EQ(c.wait_for(kTimeout), std::future_status::ready);
        Response res = c.get();
        // Finished and refused calls alike are told that the connection will close.
        EXPECT_FALSE(res.keep_alive());
        if (res.result_int() == 200) {
            ++ok;
            EXPECT_EQ(body_json(res), json::parse(R"({"results": ["released"]})"));
        } else {
            ++refused;
            EXPECT_EQ(res.result_int(), 503) << res.body();
        }
    }
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(server.get_status(), 0);
}

TEST_F(CallTest, WithdrawnComponentEndsItsWorkers) {
    ASSERT_EQ(call("add", "{}").result_int(), 200);
    demo.remove();
    // No wait is needed: the workers are gone by the time remove() returns.
    EXPECT_EQ(child_processes(), 0u);
    // The path is unknown from then on, while the server itself keeps answering.
    EXPECT_EQ(call("add", "{}").result_int(), 404);
}

}  // namespace
