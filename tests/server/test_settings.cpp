// A component's settings file and the checks at deployment: what is refused,
// with what message, and what each setting does to calls of a running server.
#include "test_support.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace test_support;
using navo::in_vornak::ComponentEntry;
using navo::in_vornak::Server;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Google Test builds a new fixture for each test, so each starts in an empty directory. That
// directory is both where the helpers write and the working directory of the components deployed,
// which lets a test steer a running script through files.
class SettingsTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    // The temporary stream is flushed and closed at the end of its statement, before chmod. The
    // mode is set explicitly because creation is subject to the umask and rewriting an existing
    // file keeps its old mode. A failed ASSERT here leaves only this helper; the test goes on.
    void file(const std::string& name, const std::string& content, mode_t mode = 0644) {
        std::ofstream(path(name)) << content;
        ASSERT_EQ(::chmod(path(name).c_str(), mode), 0);
    }
    void script(const std::string& name, const std::string& body) { file(name, "#!/bin/sh\n" + body, 0755); }
    void settings(const std::string& text) { file("tarn-component.json", text); }

    // A component of this directory, with the test workers (add, echo,
    // fail, wait) along the search path.
    navo::in_vornak::ComponentDefinition component(std::vector<std::string> functions) const {
        return worker_component(dir.path(), std::move(functions));
    }

    // The names GET / lists.
    std::vector<std::string> listed(Server& server) {
        // Every step throws on an unexpected answer: body_json when the body is not JSON, at()
        // when a key is absent. A malformed listing therefore fails the test rather than passing
        // as an empty list.
        const unsigned int port = server.get_port();
        Response res = exchange(port, make_request(http::verb::get, "/", port));
        const json::value body = body_json(res);
        std::vector<std::string> names;
        for (const auto& c : body.at("components").as_array())
            names.push_back(json::value_to<std::string>(c.at("name")));
        return names;
    }

    // Megabytes of numbers take a while to parse and sum under a sanitizer
    // on a busy machine.
    static constexpr std::chrono::seconds kBigBodyTimeout{120};

    // Each call opens a connection of its own, so several threads may call at once. The limit
    // applies separately to connecting, writing and reading, not to their sum.
    Response call(unsigned int port, const std::string& target, const std::string& body = "{}") {
        return Connection(port, kBigBodyTimeout).roundtrip(make_call(target, port, body));
    }

    // Belongs to the fixture, so it outlives the servers, which are locals of the test bodies: the
    // directory is removed only after they are gone.
    TempDir dir;
};

// Runs a table of faulty deployments against one live server. Each must throw
// std::invalid_argument with a telling message and leave the component deployed earlier as the
// only one.
TEST_F(SettingsTest, DeploymentRefusesWhatCannotRunAndDeploysNothingOfIt) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> functions;
        // Every part must occur somewhere in the message; their order is not checked.
        std::vector<std::string> message_parts;
    };
    const std::string settings_file = path("tarn-component.json");
    const std::vector<Case> cases = {
        {"missing file", [] {}, {"add", "nosuch"}, {"function 'nosuch'", "has no file", SERVER_TEST_WORKERS_DIR}},
        {"not executable", [&] { file("plain", "#!/bin/sh\n", 0644); }, {"add", "plain"},
         {"not executable: chmod +x " + path("plain")}},
        {"a directory", [&] { ::mkdir(path("folder").c_str(), 0755); }, {"folder"},
         {path("folder") + " is not a regular file"}},
        {"interpreter missing", [&] { file("py", "#!/nonexistent/python9 -u\n", 0755); }, {"py"},
         {"the interpreter /nonexistent/python9", "does not exist", "install it, or correct the #! line"}},
        {"interpreter not executable",
         [&] {
             // The script itself is executable and only its interpreter is not, so the chmod
             // advice has to name the interpreter's path and not the script's.
             file("interp", "", 0644);
             file("scripted", "#!" + path("interp") + "\n", 0755);
         },
         {"scripted"}, {"the interpreter " + path("interp"), "is not executable: chmod +x " + path("interp")}},
        {"env program missing", [&] { file("envy", "#!/usr/bin/env no-such-program-7f3\n", 0755); }, {"envy"},
         {"'no-such-program-7f3'", "not on the function's PATH"}},
        {"env -S program missing", [&] { file("envs", "#!/usr/bin/env -S A=1 no-such-program-7f3 -x\n", 0755); },
         {"envs"}, {"'no-such-program-7f3'", "not on the function's PATH"}},
        {"Windows line ends", [&] { file("crlf", "#!/bin/sh\r\necho\r\n", 0755); }, {"crlf"},
         {"carriage return", "Unix line ends"}},
        {"empty list", [] {}, {}, {"lists no public functions", "name at least one"}},
        {"bad JSON", [&] { settings("{\"maxProcesses\": 2,\n  }"); }, {"add"},
         {settings_file, "is not valid JSON", "line 2"}},
        {"not an object", [&] { settings("[1]"); }, {"add"}, {settings_file, "a JSON object of settings"}},
        {"unknown key", [&] { settings(R"({"maxProcess": 2})"); }, {"add"},
         {settings_file, "\"maxProcess\" is 2", "unknown key", "maxProcesses"}},
        {"unknown key of a function", [&] { settings(R"({"functions": {"add": {"timeout": 5}}})"); }, {"add"},
         {"\"functions.add.timeout\" is 5", "unknown key"}},
        {"wrong type", [&] { settings(R"({"maxProcesses": "2"})"); }, {"add"},
         {"\"maxProcesses\" is \"2\"", "a number is expected"}},
        {"wrong type of mode", [&] { settings(R"({"mode": true})"); }, {"add"}, {"\"mode\" is true", "a string"}},
        {"unknown mode", [&] { settings(R"({"mode": "tepid"})"); }, {"add"},
         {"\"mode\" is \"tepid\"", "\"learned\", \"warm\" or \"one-shot\""}},
        {"wrong type of a variable", [&] { settings(R"({"environment": {"N": 1}})"); }, {"add"},
         {"\"environment.N\" is 1", "a string is expected"}},
        {"bad variable name", [&] { settings(R"({"environment": {"A-B": "x"}})"); }, {"add"},
         {"\"environment.A-B\"", "variable name"}},
        {"PWD", [&] { settings(R"({"environment": {"PWD": "/"}})"); }, {"add"}, {"\"environment.PWD\"", "remove it"}},
        {"processes out of range", [&] { settings(R"({"functions": {"add": {"maxProcesses": 0}}})"); }, {"add"},
         {"\"functions.add.maxProcesses\" is 0", "whole number from 1 to 256"}},
        {"queue out of range", [&] { settings(R"({"queueLength": 70000})"); }, {"add"},
         {"\"queueLength\" is 70000", "from 0 to 65536"}},
        {"fraction", [&] { settings(R"({"queueLength": 2.5})"); }, {"add"}, {"\"queueLength\" is 2.5", "whole number"}},
        {"timeout out of range", [&] { settings(R"({"callTimeoutSeconds": 0.01})"); }, {"add"},
         {"\"callTimeoutSeconds\" is 0.01", "seconds from 0.1 to 86400"}},
        {"idle time out of range", [&] { settings(R"({"idleTimeoutSeconds": 100000})"); }, {"add"},
         {"\"idleTimeoutSeconds\" is 100000", "seconds from 0.1 to 86400"}},
        {"body limit out of range", [&] { settings(R"({"maxRequestBytes": -1})"); }, {"add"},
         {"\"maxRequestBytes\" is -1", "from 1024 to 1073741824"}},
        {"unknown function", [&] { settings(R"({"functions": {"ad": {"maxProcesses": 2}}})"); }, {"add"},
         {"\"functions.ad\"", "lists no function 'ad'", "remove the entry"}},
        {"function entry not an object", [&] { settings(R"({"functions": {"add": 3}})"); }, {"add"},
         {"\"functions.add\" is 3", "an object of settings"}},
    };

    // Port 0 lets the system choose a free port; get_port() then tells which one it is.
    Server server(0);
    server.start();
    // Deployed before any case writes a settings file, from the same directory the faulty ones
    // use. It is the one name the listing must still show after each refusal.
    auto keep = server.add_component("good", component({"add"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Must come before prepare(), so that no case inherits the settings of the one before,
        // whatever their order. With the error code overload an absent file is no failure.
        std::filesystem::remove(settings_file, ec);
        c.prepare();
        try {
            server.add_component("bad", component(c.functions));
            // Not fatal, so the remaining cases still run. An exception of another type is not
            // caught below and ends the whole test as failed.
            ADD_FAILURE() << "deployed";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("component 'bad' was not deployed"), std::string::npos) << message;
            for (const std::string& part : c.message_parts)
                EXPECT_NE(message.find(part), std::string::npos) << part << " in " << message;
        }
        EXPECT_EQ(listed(server), std::vector<std::string>{"good"});
        const unsigned int port = server.get_port();
        // Several cases list the valid `add` beside the faulty part or with faulty settings. A 404
        // for it shows that the sound half of a refused component is not reachable either.
        EXPECT_EQ(call(port, "/bad/add", R"({"args": [1]})").result_int(), 404);
    }
}

// The server is never started: the refusal comes from add_component itself. The valid function
// stands between two faulty ones, so the check must go on past the first problem, and must not
// name `add` among them.
TEST_F(SettingsTest, EveryProblemIsToldAtOnce) {
    file("plain", "#!/bin/sh\n", 0644);
    Server server(0);
    try {
        server.add_component("bad", component({"nosuch", "add", "plain"}));
        FAIL() << "deployed";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("function 'nosuch'"), std::string::npos) << message;
        EXPECT_NE(message.find("chmod +x " + path("plain")), std::string::npos) << message;
        EXPECT_EQ(message.find("function 'add'"), std::string::npos) << message;
    }
}

TEST_F(SettingsTest, InterpretersAreFoundTheWayTheyRun) {
    // The PATH the function gets, its settings' included, is where env looks.
    ::mkdir(path("bin").c_str(), 0755);
    // A wrapper that hands its arguments to /bin/sh. The scripts below reach it by three routes:
    // by name through env, by name with an option, and by a relative path.
    file("bin/tool", "#!/bin/sh\nexec /bin/sh \"$@\"\n", 0755);
    file("viaenv", "#!/usr/bin/env tool\nread -r line; echo '{\"results\":[\"env\"]}'\n", 0755);
    // Without -S, Linux would pass the rest of the #! line to env as one argument, and env would
    // look for a program called "tool -e".
    file("viaS", "#!/usr/bin/env -S tool -e\nread -r line; echo '{\"results\":[\"S\"]}'\n", 0755);
    // A relative interpreter is resolved against the current directory of the process that runs
    // the script, so this one works only when started in the component's directory.
    file("relative", "#!bin/tool\nread -r line; echo '{\"results\":[\"relative\"]}'\n", 0755);
    // getenv returns null when the variable is unset, and appending a null pointer to a string is
    // undefined, hence the fallback.
    const char* system_path = std::getenv("PATH");
    settings(R"({"environment": {"PATH": ")" + path("bin") + ":" + (system_path ? system_path : "/usr/bin:/bin") +
             R"("}})");
    Server server(0);
    server.start();
    auto entry = server.add_component("ok", component({"viaenv", "viaS", "relative"}));
    for (const char* f : {"viaenv", "viaS", "relative"}) {
        Response res = call(server.get_port(), std::string("/ok/") + f);
        EXPECT_EQ(res.result_int(), 200) << f << ": " << res.body();
    }
}

TEST_F(SettingsTest, ATimeoutOfItsOwnLeavesTheOtherFunctionsTheirs) {
    // Both answer after 1.5 s; only `quick` may not take that long.
    const std::string slow = "while IFS= read -r line; do sleep 1.5; echo '{\"results\":[\"late\"]}'; done\n";
    script("quick", slow);
    script("patient", slow);
    // The limit of 1 s lies below the 1.5 s the script sleeps, so `quick` has to time out;
    // `patient` has no entry and keeps the default.
    settings(R"({"functions": {"quick": {"callTimeoutSeconds": 1}}})");
    Server server(0);
    server.start();
    auto entry = server.add_component("c", component({"quick", "patient"}));
    const unsigned int port = server.get_port();

    // Started first on a thread of its own, so that the two calls overlap and the timeout of one
    // could disturb the other. Only `quick` is timed.
    auto patient = std::async(std::launch::async, [&] { return call(port, "/c/patient"); });
    const auto began = Clock::now();
    Response quick = call(port, "/c/quick");
    const auto took = Clock::now() - began;
    EXPECT_EQ(quick.result_int(), 504) << quick.body();
    EXPECT_EQ(error_identifier(quick), "InVornak:timeout");
    EXPECT_NE(quick.body().find("1000 ms"), std::string::npos) << quick.body();
    // The lower bound allows 100 ms of slack under the 1000 ms limit. The upper one is generous
    // for a busy machine; it is the 504 that shows the late answer was not awaited.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, kTimeout);
    Response late = patient.get();
    EXPECT_EQ(late.result_int(), 200) << late.body();
    EXPECT_EQ(body_json(late), json::parse(R"({"results": ["late"]})"));
}

TEST_F(SettingsTest, ABodyLimitOfItsOwn) {
    settings(R"({"functions": {"add": {"maxRequestBytes": 16777216}, "fail": {"maxRequestBytes": 1024}}})");
    Server server(0);
    server.start();
    auto entry = server.add_component("c", component({"add", "echo", "fail"}));
    const unsigned int port = server.get_port();

    // One array argument of `bytes` or a little more, of long-written
    // numbers (fewer to parse), whose sum is exact.
    auto numbers = [](std::size_t bytes) {
        // The opening is 11 bytes and each number with its comma 17. For 2048 bytes the loop stops
        // after 120 numbers, at 11 + 120 * 17 = 2051, and the closing makes it 2053.
        std::string body = R"({"args": [[)";
        while (body.size() < bytes) body += "1.50000000000000,";
        // The last comma becomes the bracket that closes the inner array. There must be one to
        // replace, so `bytes` has to exceed 11.
        body.back() = ']';
        return body + "]}";
    };
    // Undoes the layout above: 11 bytes of opening and 2 of closing come off, and the rest is 17
    // per number. For 2053 bytes that is 2040 / 17 = 120 numbers and a sum of 180.
    auto sum_of = [](const std::string& body) { return 1.5 * static_cast<double>((body.size() - 13) / 17); };
    const std::string eight_mb = numbers(8000000);
    const std::string two_mb = numbers(2000000);
    const std::string two_kb = numbers(2048);
    const std::string no_args = "{}";
    struct Case {
        const char* target;
        // A reference, to avoid copying megabytes into each case. It must be bound to a named
        // string that outlives the table, which is why even the empty call has its own variable.
        const std::string& body;
        int status;
    };
    // The last case fixes an order of checks: for a function that does not exist, an oversized
    // body is answered with 413 and not 404, under the server's general limit.
    const std::vector<Case> cases = {
        {"/c/add", eight_mb, 200},  // its own 16 MiB
        {"/c/echo", two_mb, 413},   // the server's 1 MiB
        {"/c/add", two_kb, 200},
        {"/c/fail", two_kb, 413},   // its own 1 KiB, below the server's
        {"/c/fail", no_args, 500},  // and under it, the call runs (and fails, as fail does)
        {"/c/nosuch", two_mb, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " with " + std::to_string(c.body.size()) + " bytes");
        Response res = call(port, c.target, c.body);
        EXPECT_EQ(res.result_int(), c.status) << res.body().substr(0, 300);
        if (c.status == 413) {
            EXPECT_EQ(error_identifier(res), "InVornak:payloadTooLarge");
        }
        if (c.status == 200) {
            // Exact comparison of doubles is sound here, since 1.5 and its multiples of this size
            // have exact binary representations.
            EXPECT_EQ(body_json(res).at("results").at(0).to_number<double>(), sum_of(c.body));
        }
    }

    // A chunked body is held to the target's limit as it arrives.
    auto chunked = [&](const std::string& target, const std::string& body) {
        Connection connection(port, kBigBodyTimeout);
        // With no Content-Length the server cannot know the size from the headers; it can only
        // count what arrives.
        std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
        // substr shortens the last piece. The 2000012 bytes of `two_mb` make 30 chunks of 65536,
        // announced as 10000 in hexadecimal, and one of 33932, announced as 848c.
        for (std::size_t at = 0; at < body.size(); at += 65536) {
            const std::string piece = body.substr(at, 65536);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            raw += size + piece + "\r\n";
        }
        // A chunk of size zero ends the body; without it the server would go on waiting for more.
        raw += "0\r\n\r\n";
        // The whole body is written before anything is read, and a write error throws. The refused
        // case thus also needs the connection to stay open while the rest is still being sent.
        connection.write_raw(raw);
        return connection.read().result_int();
    };
    EXPECT_EQ(chunked("/c/add", two_mb), 200);
    EXPECT_EQ(chunked("/c/echo", two_mb), 413);
}

TEST_F(SettingsTest, EnvironmentVariablesReachTheProcesses) {
    // The worker prints the three variables as its process sees them, joined by bars, so one
    // string shows where each value came from.
    const std::string body = "read -r line; printf '{\"results\":[\"%s|%s|%s\"]}\\n' \"$SHARED\" \"$OWN\" \"$TARN_TEST_KEPT\"\n";
    script("first", body);
    script("second", body);
    // `OWN` is set at both levels, and the function's value must win for `first` alone. `SHARED`,
    // set only for the component, must still reach `first`: the two levels are merged, not
    // replaced.
    settings(R"({"environment": {"SHARED": "all", "OWN": "component"},
                 "functions": {"first": {"environment": {"OWN": "first's"}}}})");
    ::setenv("TARN_TEST_KEPT", "inherited", 1);  // before any thread of the server's
    Server server(0);
    // Deployed before the server starts, unlike in most tests here, so this order is covered as
    // well.
    auto entry = server.add_component("c", component({"first", "second"}));
    server.start();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"first", "all|first's|inherited"},
        {"second", "all|component|inherited"},
    };
    for (const auto& c : cases) {
        Response res = call(server.get_port(), "/c/" + c.first);
        ASSERT_EQ(res.result_int(), 200) << res.body();
        EXPECT_EQ(body_json(res).at("results").at(0), json::value(c.second.c_str())) << c.first;
    }
}

// mkdir either creates the directory or fails, so a second call inside the gate finds `in_call`
// there and leaves a line in `overlaps`. Each call then waits for the file `release`, at most 1000
// rounds of 0.01 s, so an aborted test does not hang on it.
TEST_F(SettingsTest, OneProcessAndAShortQueue) {
    // A warm gate that records any call that overlaps another.
    script("gate",
           "while IFS= read -r line; do\n"
           "  mkdir in_call 2>/dev/null || echo overlap >> overlaps\n"
           "  i=0; while [ ! -e release ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
           "  rmdir in_call\n"
           "  echo '{\"results\":[1]}'\n"
           "done\n");
    settings(R"({"functions": {"gate": {"maxProcesses": 1, "queueLength": 2}}})");
    Server server(0);
    server.start();
    auto entry = server.add_component("c", component({"gate"}));
    const unsigned int port = server.get_port();

    std::vector<std::future<Response>> calls;
    // Five calls against room for 1 + 2 = 3 leave two to refuse. Which two is not fixed, so the
    // checks below go by what is ready and not by position.
    for (int i = 0; i < 5; ++i) calls.push_back(std::async(std::launch::async, [&] { return call(port, "/c/gate"); }));
    // One runs and two wait; the others are refused at once.
    auto answered_now = [&] {
        std::size_t n = 0;
        // A future is no longer valid once get() has taken its result, and waiting on it then is
        // undefined, so valid() is asked first.
        for (auto& f : calls) n += f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return answered_now() >= 2; }));
    std::vector<Response> refused;
    // get() empties the future, which is how the loop after the release tells the refused calls
    // from those still pending.
    for (auto& f : calls)
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) refused.push_back(f.get());
    // Exactly two: the gate is still shut, so a third answer at this point would mean that a call
    // with room in the queue was turned away.
    ASSERT_EQ(refused.size(), 2u);
    for (const Response& r : refused) {
        EXPECT_EQ(r.result_int(), 503);
        EXPECT_EQ(error_identifier(r), "InVornak:busy");
    }
    // Lands in the working directory the script polls. It is created only after the refusals are
    // checked, since an open gate would free places in the queue.
    file("release", "");
    int answered = 0;
    for (auto& f : calls) {
        if (!f.valid()) continue;
        Response r = f.get();
        EXPECT_EQ(r.result_int(), 200) << r.body();
        ++answered;
    }
    EXPECT_EQ(answered, 3);
    // The stream tests false when the file cannot be opened, that is, when no call ever wrote to
    // it. All calls have been answered by now, so none can still add a line.
    EXPECT_FALSE(std::ifstream(path("overlaps"))) << "two calls ran at once";
}

}  // namespace
