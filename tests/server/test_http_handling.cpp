// Request handling without a socket: the checks that decide who may call
// what, and how a request turns into a call.
#include "http_handling.hpp"

#include "runtime/component_runtime.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

using namespace navo::in_vornak::http_handling;
namespace http = boost::beast::http;

TEST(HttpHandling, LoopbackHostNames) {
    struct Case {
        const char* host;
        bool allowed;
    };
    // A colon must be followed by a port of digits: 1 and 65535 pass, while an empty port, "80x"
    // and the six digits of "123456" are refused. An IPv6 address needs both brackets.
    const Case cases[] = {
        {"localhost", true},         {"LocalHost:8080", true},   {"127.0.0.1", true},
        {"127.0.0.1:1", true},       {"[::1]", true},            {"[::1]:65535", true},
        {"localhost.", false},       {"127.0.0.2", false},       {"evil.example", false},
        {"localhost.evil.com", false}, {"127.0.0.1.nip.io", false}, {"[::2]:80", false},
        {"localhost:", false},       {"localhost:80x", false},   {"[::1", false},
        {"", false},                 {"0.0.0.0", false},         {"localhost:123456", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.allowed) << c.host;
}

// An origin passes when it is http or https, in either letter case, followed by a loopback host
// and perhaps a port, and nothing else. User info before the host or a path after it is enough to
// refuse it. Browsers send the literal "null" for origins they will not name, so that is refused
// too.
TEST(HttpHandling, LoopbackOrigins) {
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost", true},       {"https://localhost:3000", true}, {"HTTP://127.0.0.1:8080", true},
        {"http://[::1]:5173", true},      {"null", false},                  {"file://", false},
        {"http://evil.example", false},   {"http://localhost.evil", false}, {"ftp://localhost", false},
        {"localhost", false},             {"http://", false},               {"http://localhost/path", false},
        {"http://user@localhost", false}, {"https://127.0.0.1.evil", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_loopback_origin(c.origin), c.allowed) << c.origin;
}

TEST(HttpHandling, ComponentNames) {
    // Dots are allowed inside a name, so "..a" passes; only the exact names "." and "..", which
    // mean directories in a path, are refused below.
    for (const char* good : {"demo", "a", "My_Comp-1.2", "..a", "a.."})
        EXPECT_TRUE(is_valid_component_name(good)) << good;
    // "%41" would be "A" if it were decoded first. Its refusal shows that the percent sign itself
    // is not a name character.
    for (const char* bad : {"", ".", "..", "a/b", "a b", "ä", "a?b", "%41", "a\nb"})
        EXPECT_FALSE(is_valid_component_name(bad)) << bad;
}

// Gives handle() its two callbacks over one fixed component, "demo" with the functions "add" and
// "greet", so routing is tested without loading anything. Each test gets a fresh ctx and may
// change it freely.
class RoutingTest : public ::testing::Test {
protected:
    RoutingTest() {
        // An unknown name comes back as boost::none, not as an empty view.
        ctx.find = [](const std::string& name) -> boost::optional<ComponentView> {
            if (name != "demo") return boost::none;
            return ComponentView{"demo", {"add", "greet"}, nullptr};
        };
        ctx.listing = [] { return listing_text({{"demo", {"add", "greet"}, nullptr}}); };
    }

    // Builds a POST that passes the checks made before routing, so a test varies only the target
    // and the body.
    static Request call(const std::string& target, const std::string& body) {
        // 11 is Beast's notation for HTTP/1.1.
        Request req{http::verb::post, target, 11};
        req.set(http::field::host, "localhost:1234");
        req.set(http::field::content_type, "application/json; charset=utf-8");
        req.body() = body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        req.prepare_payload();
        return req;
    }

    RouteContext ctx;
};

TEST_F(RoutingTest, CallPlanCarriesArgumentsAndResultCount) {
    Outcome out = handle(call("/demo/add", R"({"args": [1, [[1,2],[3,4]], "hi", true, null], "resultCount": 3})"), ctx);
    // A refused request carries a response instead of a call; its body is printed to tell why.
    ASSERT_TRUE(out.call) << (out.response ? out.response->body() : "");
    EXPECT_EQ(out.call->component, "demo");
    EXPECT_EQ(out.call->function, "add");
    EXPECT_EQ(out.call->result_count, 3);
    ASSERT_EQ(out.call->args.size(), 5u);
    // Two inner lists of two numbers become one 2-by-2 array, not a list of lists.
    EXPECT_EQ(out.call->args[1]->dims(), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(out.call->args[2]->charsUtf8(), "hi");
    EXPECT_EQ(out.call->args[3]->classId(), dzClass::Logical);
}

TEST_F(RoutingTest, ArgumentsGoOnAsTextAndAsArraysOnlyWhereAsked) {
    const std::string body = R"({"args": [[1, 2, 3], 1E+2, "hi"], "resultCount": 2})";
    struct Case {
        std::size_t arrays_up_to;
        bool arrays;
    };
    // The limit counts elements, not arguments: three numbers, one number and two characters make
    // 6. A limit of 6 therefore still builds the arrays, and 5 builds none of them.
    for (const Case c : {Case{SIZE_MAX, true}, Case{6, true}, Case{5, false}, Case{0, false}}) {
        SCOPED_TRACE(c.arrays_up_to);
        ctx.arrays_up_to = c.arrays_up_to;
        // args_json is resolved against the request body after handle() has returned, so the
        // request is kept in a variable.
        const Request req = call("/demo/add", body);
        Outcome out = handle(req, ctx);
        ASSERT_TRUE(out.call);
        // The text is the same on both paths: spaces are gone and 1E+2 is written as 100.
        EXPECT_EQ(out.call->args_json.in(req.body()), R"([[1,2,3],100,"hi"])");
        EXPECT_EQ(out.call->result_count, 2);
        EXPECT_EQ(out.call->args.size(), c.arrays ? 3u : 0u);
        EXPECT_EQ(out.call->elements_not_built, c.arrays ? 0u : 6u);
    }
    // What the pass-through leaves to the whole reading goes on written from
    // the arrays it read.
    ctx.arrays_up_to = 0;
    const Request req = call("/demo/add", R"({"args": ["A"], "ignored": {"x": 1}})");
    Outcome out = handle(req, ctx);
    ASSERT_TRUE(out.call);
    EXPECT_EQ(out.call->args_json.in(req.body()), R"(["A"])");
}

TEST_F(RoutingTest, DefaultsAndQueryString) {
    // The query string is not part of the function name, and an empty object means no arguments
    // and one result.
    Outcome out = handle(call("/demo/greet?x=1", "{}"), ctx);
    ASSERT_TRUE(out.call);
    EXPECT_EQ(out.call->result_count, 1);
    EXPECT_TRUE(out.call->args.empty());
}

TEST_F(RoutingTest, RejectedBodies) {
    struct Case {
        const char* body;
        const char* identifier;
        const char* message_part;
    };
    // Argument numbers in the messages count from 0, so the object in [1, {"a": 1}] is argument 1.
    // 1e400 is beyond the range of a double and is reported as +Inf. A resultCount of 1.0 is
    // refused although its value is whole. The \xff case is an ordinary literal because a raw
    // string would keep the backslash, and that byte is never valid UTF-8.
    const Case cases[] = {
        {"{", "InVornak:badJson", "not JSON"},
        {"[1]", "InVornak:badRequest", "object"},
        {R"({"args": 1})", "InVornak:badRequest", "args"},
        {R"({"resultCount": -1})", "InVornak:badRequest", "resultCount"},
        {R"({"resultCount": 1.5})", "InVornak:badRequest", "resultCount"},
        {R"({"resultCount": "2"})", "InVornak:badRequest", "resultCount"},
        {R"({"args": [1, {"a": 1}]})", "InVornak:badArgument", "argument 1"},
        {R"({"args": [[1, [2]]]})", "InVornak:badArgument", "argument 0"},
        // Bodies the pass-through leaves to the whole reading keep its answers.
        {R"({"args": [2, 1e400]})", "InVornak:badArgument", "argument 1: not a finite number (+Inf)"},
        {R"({"args": [[1, null]]})", "InVornak:badArgument", "a null inside a list"},
        {R"({"args": [[1, true]]})", "InVornak:badArgument", "mixes booleans with numbers"},
        {R"({"args": [[[1, 2], [3]]]})", "InVornak:badArgument", "ragged"},
        {R"({"args": [1, ]})", "InVornak:badJson", "not JSON"},
        {"{\"args\": [\"\xff\"]}", "InVornak:badJson", "not JSON"},
        {R"({"args": [1], "resultCount": 1.0})", "InVornak:badRequest", "resultCount"},
    };
    for (const Case& c : cases) {
        Outcome out = handle(call("/demo/add", c.body), ctx);
        ASSERT_TRUE(out.response) << c.body;
        EXPECT_EQ(out.response->result(), http::status::bad_request) << c.body;
        auto error = boost::json::parse(out.response->body()).at("error");
        EXPECT_EQ(error.at("identifier").as_string(), c.identifier) << c.body;
        // Only a part of the message is compared, so its wording around that part may change.
        EXPECT_NE(std::string(error.at("message").as_string().c_str()).find(c.message_part), std::string::npos)
            << c.body << " -> " << out.response->body();
    }
}

TEST_F(RoutingTest, FailedCallAnswersWithRuntimeStatusAndStack) {
    // The result is filled in by hand, so only its translation into a response is tested: the
    // status is taken over as it is, and the one stack frame must keep its line number, 7.
    navo::in_vornak::runtime::CallResult result;
    result.http_status = 504;
    result.error = navo::in_vornak::ErrorInfo{"x:timeout", "too slow", {{"f.m", "f", 7}}};
    Request req = call("/demo/add", "{}");
    Response res = call_response(req, result, false);
    EXPECT_EQ(res.result_int(), 504);
    auto error = boost::json::parse(res.body()).at("error");
    EXPECT_EQ(error.at("identifier").as_string(), "x:timeout");
    EXPECT_EQ(error.at("stack").at(0).at("line").to_number<int>(), 7);
}

}  // namespace
