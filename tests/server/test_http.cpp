// The HTTP face of a running server: routing, rejections, limits, CORS and
// the component list, over real loopback connections.
#include "test_support.hpp"

#include "http_handling.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

namespace {

using namespace test_support;
using navo::in_vornak::ComponentEntry;
using navo::in_vornak::Server;

// Talks to a running server over real sockets and checks the status, headers and JSON body of its
// answers. The fixture deploys one component, "demo", with the functions add and echo. Ordinary
// requests come from make_request and make_call; where the exact bytes matter, raw text goes
// through a Connection, which also tells whether the server closed it. A rejection is often
// followed by a good request, on the same connection if it should stay open, because a framing
// mistake may show up just in what comes next. Tests that need other limits or CORS settings build
// their own server and set them before start().
class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<Server>(0);
        demo = server->add_component("demo", worker_component(dir.path(), {"add", "echo"}));
        server->start();
        port = server->get_port();
    }

    // For checks that need no particular connection, such as whether the server still answers
    // after another one was closed.
    Response get(const std::string& target) { return exchange(port, make_request(http::verb::get, target, port)); }

    std::atomic<int> calls_started{0};  // before the server: it outlives the deliveries
    TempDir dir;
    // Declared after dir, so it is destroyed first and the components' directory exists for as
    // long as the server does.
    std::unique_ptr<Server> server;
    ComponentEntry demo;
    unsigned int port = 0;
};

// The rows also fix the order of the checks. GET on a function without a content type is 405, not
// 415, and "args=1", which is not JSON either, is 415 and not 400: path and method come first,
// then the media type, then the body.
TEST_F(HttpTest, RejectionsAreJsonErrors) {
    struct Case {
        http::verb method;
        const char* target;
        const char* content_type;  // none when null
        const char* body;
        int status;
        const char* identifier;
        const char* allow;  // expected Allow header, or null
    };
    const Case cases[] = {
        {http::verb::get, "/nothing/here/at/all", nullptr, "", 404, "InVornak:notFound", nullptr},
        {http::verb::get, "/demo", nullptr, "", 404, "InVornak:notFound", nullptr},
        {http::verb::post, "/other/add", "application/json", "{}", 404, "InVornak:notFound", nullptr},
        {http::verb::post, "/demo/missing", "application/json", "{}", 404, "InVornak:notFound", nullptr},
        {http::verb::post, "/demo/add/", "application/json", "{}", 404, "InVornak:notFound", nullptr},
        {http::verb::get, "/demo/add", nullptr, "", 405, "InVornak:methodNotAllowed", "POST, OPTIONS"},
        {http::verb::put, "/demo/add", "application/json", "{}", 405, "InVornak:methodNotAllowed", "POST, OPTIONS"},
        {http::verb::post, "/", "application/json", "{}", 405, "InVornak:methodNotAllowed", "GET, HEAD, OPTIONS"},
        {http::verb::delete_, "/", nullptr, "", 405, "InVornak:methodNotAllowed", "GET, HEAD, OPTIONS"},
        // What a cross-site form can send must not reach a function.
        {http::verb::post, "/demo/add", "application/x-www-form-urlencoded", "args=1", 415,
         "InVornak:unsupportedMediaType", nullptr},
        {http::verb::post, "/demo/add", "text/plain", "{}", 415, "InVornak:unsupportedMediaType", nullptr},
        {http::verb::post, "/demo/add", "multipart/form-data; boundary=x", "{}", 415, "InVornak:unsupportedMediaType", nullptr},
        {http::verb::post, "/demo/add", nullptr, "{}", 415, "InVornak:unsupportedMediaType", nullptr},
        {http::verb::post, "/demo/add", "application/json", "{\"args\": [", 400, "InVornak:badJson", nullptr},
        {http::verb::post, "/demo/add", "application/json", "{\"args\": [{}]}", 400, "InVornak:badArgument", nullptr},
        {http::verb::post, "/demo/add", "application/json", "{\"resultCount\": -2}", 400, "InVornak:badRequest", nullptr},
    };
    Connection conn(port);  // one keep-alive connection for the whole table
    for (const Case& c : cases) {
        Request req = make_request(c.method, c.target, port);
        // A null leaves the header out altogether, which is a case of its own: a POST without a
        // content type is refused too.
        if (c.content_type) req.set(http::field::content_type, c.content_type);
        req.body() = c.body;
        Response res = conn.roundtrip(req);
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body);
        EXPECT_EQ(res.result_int(), c.status) << res.body();
        EXPECT_EQ(header(res, http::field::content_type), "application/json");
        EXPECT_EQ(error_identifier(res), c.identifier);
        // The identifier is the fixed part of an error; of the message, just its presence is
        // checked.
        EXPECT_FALSE(body_json(res).at("error").at("message").as_string().empty());
        // The 405 rows must name the methods that would work; for the others an empty value is
        // expected.
        EXPECT_EQ(header(res, http::field::allow), c.allow ? c.allow : "");
    }
}

TEST_F(HttpTest, ForeignHostIsForbidden) {
    for (const char* host : {"evil.example", "evil.example:80", "localhost.evil.example", "127.0.0.1.nip.io", "192.168.1.4"}) {
        Request req = make_request(http::verb::get, "/", port);
        req.set(http::field::host, host);
        Response res = exchange(port, req);
        EXPECT_EQ(res.result_int(), 403) << host;
        EXPECT_EQ(error_identifier(res), "InVornak:forbidden") << host;
    }
    // Case does not matter, and neither does the port: ":1" is accepted although the server
    // listens elsewhere. IPv6 comes in brackets.
    for (std::string host : {"localhost", "LOCALHOST:1", "127.0.0.1", "[::1]:8080"}) {
        Request req = make_request(http::verb::get, "/", port);
        req.set(http::field::host, host);
        EXPECT_EQ(exchange(port, req).result_int(), 200) << host;
    }
}

TEST_F(HttpTest, MalformedRequestsGet400AndCloseTheConnection) {
    for (const char* garbage : {"this is not http\r\n\r\n", "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n",
                                "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"}) {
        Connection conn(port);
        conn.write_raw(garbage);
        Response res = conn.read();
        EXPECT_EQ(res.result_int(), 400) << garbage;
        EXPECT_EQ(error_identifier(res), "InVornak:malformedRequest");
        // After bytes it cannot parse, the server cannot tell where a next request would begin, so
        // the connection has to end.
        EXPECT_TRUE(conn.closed_by_peer()) << garbage;
    }
    // The errors cost just their own connections.
    EXPECT_EQ(get("/").result_int(), 200);
}

// Each row is raw bytes with the expected status, identifier and fate of the connection. Where the
// end of the body cannot be known, a complete call follows it; if the server took those bytes for
// a new request, calls_started would give it away.
TEST_F(HttpTest, FramingHostsAndTargets) {
    const std::string p = std::to_string(port);
    const std::string call = "POST /demo/add HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    // Smuggled after a body that cannot be delimited: must never run.
    const std::string body = R"({"args":[1,2]})";
    // The body is 14 bytes long, so this is a Content-Length of 14, the empty line and the body.
    const std::string framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string inner = call + framed;
    // Chunk sizes are written in hexadecimal: 10 becomes "a", 14 becomes "e".
    auto hex = [](std::size_t n) {
        char text[16];
        std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* identifier;  // null for a success
        // True where the end of the request is in doubt. Two Host headers or a foreign authority
        // are refused too, but the next request can still be found, so the connection stays open.
        bool closes;
    };
    // Line ends must be exactly CR LF. Empty lines ahead of a request are skipped, but a lone CR
    // there is an error. In absolute form the authority in the target is checked as well as Host.
    // The chunked row splits the 14 body bytes into 4 and 10.
    const Case cases[] = {
        {"last coding not chunked", call + "Transfer-Encoding: chunked, identity\r\n\r\n" + inner, 400,
         "InVornak:badTransferEncoding", true},
        {"gzip only", call + "Transfer-Encoding: gzip\r\n\r\n" + inner, 400, "InVornak:badTransferEncoding", true},
        {"gzip and a length", call + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(inner.size()) +
                                  "\r\n\r\n" + inner,
         400, "InVornak:badTransferEncoding", true},
        {"length and chunked", call + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
         "InVornak:malformedRequest", true},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400,
         "InVornak:badRequest", false},
        {"two Host headers apart", "GET / HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\nHost: localhost\r\n\r\n", 400,
         "InVornak:badRequest", false},
        {"absolute form", "GET http://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, nullptr, false},
        {"absolute form call",
         "POST http://localhost:" + p + "/demo/add?x=1 HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Type: application/json\r\n" + framed,
         200, nullptr, false},
        {"absolute form, foreign authority", "GET http://evil.example:" + p + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 403,
         "InVornak:forbidden", false},
        {"absolute form, no path", "GET HTTP://[::1]:" + p + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, nullptr, false},
        {"bare LF", "GET / HTTP/1.1\nHost: localhost\n\n", 400, "InVornak:malformedRequest", true},
        {"bare CR", "GET / HTTP/1.1\rHost: localhost\r\r", 400, "InVornak:malformedRequest", true},
        {"CR CR LF", "GET / HTTP/1.1\r\r\nHost: localhost\r\r\n\r\r\n", 400, "InVornak:malformedRequest", true},
        {"bare LF in a field", "GET / HTTP/1.1\r\nHost: localhost\nAccept: */*\n\n", 400, "InVornak:malformedRequest",
         true},
        {"lone CR first", "\rGET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, "InVornak:malformedRequest", true},
        {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, nullptr, false},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, nullptr, false},
        // The next request, written after it, comes behind the empty line.
        {"empty line after a body",
         "POST /demo/missing HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + framed + "\r\n", 404,
         "InVornak:notFound", false},
        {"chunked with an extension and a trailer",
         call + "Transfer-Encoding: chunked\r\n\r\n" + "4;ext=1\r\n" + body.substr(0, 4) + "\r\n" +
             hex(body.size() - 4) + "\r\n" + body.substr(4) + "\r\n0\r\nX-Trailer: yes\r\n\r\n",
         200, nullptr, false},
    };
    auto sub = server->listen_for_requests([&](const navo::in_vornak::RequestEvent& e) {
        // Given a pointer, boost::get returns null when the event is of another kind, so just the
        // starts are counted.
        if (boost::get<navo::in_vornak::RequestStartInfo>(&e)) ++calls_started;
    });
    // Whole, byte by byte, and in small pieces: the answers must not differ.
    int calls = 0;
    // Zero sends the row in one go. Pieces of 1 and 3 bytes make line ends, sizes and header names
    // fall across separate writes.
    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(3)})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (piece ? ", in pieces of " + std::to_string(piece) : ", whole"));
        Connection conn(port);
        const std::optional<Response> answer = conn.answer_to(c.bytes, piece);
        // With no answer there is nothing to compare, and the row does not count as a call.
        if (!answer) continue;
        const Response& res = *answer;
        EXPECT_EQ(res.result_int(), c.status) << res.body();
        if (c.identifier) {
            EXPECT_EQ(error_identifier(res), c.identifier);
        }
        // Picks the rows that really run add: listings also give 200, and rejected rows also
        // contain the path.
        if (c.status == 200 && std::string(c.bytes).find("/demo/add") != std::string::npos) {
            ++calls;
            EXPECT_EQ(body_json(res), boost::json::parse(R"({"results": [3]})"));
        }
        if (c.closes) {
            EXPECT_FALSE(res.keep_alive());
            EXPECT_TRUE(conn.closed_by_peer());
        } else {
            // A connection closed too early makes the roundtrip throw. Caught here, it fails this
            // row and lets the others run.
            try {
                EXPECT_EQ(conn.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the request behind it: " << e.what();
            }
        }
    }
    Response added = exchange(port, make_call("http://127.0.0.1:" + p + "/demo/add", port, R"({"args": [40, 2]})"));
    EXPECT_EQ(body_json(added), boost::json::parse(R"({"results": [42]})"));
    // The calls of the table and the one above; nothing smuggled ran.
    EXPECT_TRUE(wait_until([&] { return calls_started.load() >= calls + 1; }));
    EXPECT_EQ(calls_started.load(), calls + 1);
    // Two rows call add, and each is sent in three ways: 2 times 3 is 6. Another number means that
    // a row was skipped or the table has changed.
    EXPECT_EQ(calls, 6);
}

// A chunk-size line and the trailer section are held until they end, so
// both are bounded: sent whole or unterminated, the answer is the same.
TEST_F(HttpTest, ChunkLinesAndTrailersAreBounded) {
    // Ends with the empty line, so each row adds just the chunked body.
    const std::string call = "POST /demo/add HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    const std::string body = R"({"args":[1,2]})";
    auto hex = [](std::size_t n) {
        char text[16];
        std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    // One complete chunk: "e", a line end, the 14 bytes and a line end. The last chunk, of size 0,
    // is left to the rows.
    const std::string chunk = hex(body.size()) + "\r\n" + body + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* identifier;  // null for a success
    };
    // The sizes lie on both sides of each bound and not exactly on it: a chunk line of 3004
    // characters passes and one of 5004 fails; a trailer value of 4000 passes and one of 8200
    // fails. The unterminated rows must be refused without waiting for a line end that never
    // comes.
    const Case cases[] = {
        {"extension never ending", call + "1;x=" + std::string(256 * 1024, 'a'), 400, "InVornak:chunkLineTooLong"},
        {"leading zeros never ending", call + std::string(256 * 1024, '0'), 400, "InVornak:chunkLineTooLong"},
        {"long extension, whole", call + hex(body.size()) + ";x=" + std::string(5000, 'a') + "\r\n" + body + "\r\n0\r\n\r\n",
         400, "InVornak:chunkLineTooLong"},
        {"long last-chunk extension", call + chunk + "0;x=" + std::string(5000, 'a') + "\r\n\r\n", 400,
         "InVornak:chunkLineTooLong"},
        {"trailers never ending", call + chunk + "0\r\nX-Trailer: " + std::string(256 * 1024, 't'), 431,
         "InVornak:headerTooLarge"},
        {"many trailers never ending", call + chunk + "0\r\n" + [] {
             std::string many;
             // Each of these fields is tiny, but together they come to about 95,000 bytes, so the
             // bound has to cover the whole trailer section and not just one field.
             for (int i = 0; i < 8000; ++i) many += "X-T" + std::to_string(i) + ": v\r\n";
             return many;
         }(), 431, "InVornak:headerTooLarge"},
        {"trailers past the header limit, whole", call + chunk + "0\r\nX-Trailer: " + std::string(8200, 't') + "\r\n\r\n",
         431, "InVornak:headerTooLarge"},
        {"extension and trailers within bounds",
         call + hex(body.size()) + ";x=" + std::string(3000, 'a') + "\r\n" + body + "\r\n0\r\nX-Trailer: " +
             std::string(4000, 't') + "\r\n\r\n",
         200, nullptr},
        {"leading zeros within bounds", call + std::string(3000, '0') + chunk + "0\r\n\r\n", 200, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection conn(port);
        const std::optional<Response> answer = conn.answer_to(c.bytes);
        if (!answer) continue;
        const Response& res = *answer;
        EXPECT_EQ(res.result_int(), c.status) << res.body();
        if (c.identifier) {
            EXPECT_EQ(error_identifier(res), c.identifier);
            // The rest of the body is not worth reading to its end, so a refused request ends its
            // connection.
            EXPECT_TRUE(conn.closed_by_peer());
        } else {
            EXPECT_EQ(body_json(res), boost::json::parse(R"({"results": [3]})"));
        }
    }
    EXPECT_EQ(get("/").result_int(), 200);
}

// Both requests are written at once, so the second answer comes straight behind the first on the
// same connection.
TEST_F(HttpTest, HeadIsGetWithoutTheBody) {
    Response listing = get("/");
    Connection conn(port);
    // The GET behind it shows that no body bytes came between the two.
    conn.write_raw("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // A HEAD answer announces a length but carries no body. The argument tells the reader so;
    // otherwise it would take the GET answer behind it for the body.
    Response head = conn.read(true);
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head.body(), "");
    // The length is that of the body a GET would have brought, not zero.
    EXPECT_EQ(header(head, http::field::content_length), std::to_string(listing.body().size()));
    EXPECT_EQ(header(head, http::field::content_type), "application/json");
    Response after = conn.read();
    EXPECT_EQ(after.result_int(), 200);
    EXPECT_EQ(after.body(), listing.body());
}

// Bytes from outside reach a JSON error by two ways, the request path and a function's error
// output. Both have to be repaired, or the answer would not be valid JSON.
TEST_F(HttpTest, BodiesAreValidUtf8) {
    // A path with bytes that are not UTF-8, echoed in the error.
    Connection conn(port);
    // Three kinds of damage: two bytes that never occur in UTF-8, a lead byte followed by a slash,
    // and a three-byte character cut off after two.
    conn.write_raw("GET /bad\xff\xfe/x\xc3/y\xe2\x82 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    Response res = conn.read();
    EXPECT_EQ(res.result_int(), 404);
    const std::string message(body_json(res).at("error").at("message").as_string());  // parsing checks UTF-8
    // The replacement character is EF BF BD. The bytes ff and fe each get one, while the cut-off
    // pair e2 82 gets one for both; the slashes and letters around them stay.
    EXPECT_NE(message.find("/bad\xEF\xBF\xBD\xEF\xBF\xBD/x\xEF\xBF\xBD/y\xEF\xBF\xBD"), std::string::npos) << message;

    // A function whose output is not UTF-8: it writes bad bytes to its
    // standard error and exits without an answer, so its tail is shown.
    const std::string script = dir.path() + "/garble";
    {
        // The inner block closes the stream before the script is run: its text must be on disk,
        // and Linux does not execute a file that is still open for writing.
        std::ofstream out(script);
        // The shell's printf turns the octal escapes into the bytes ff, fe and c3. The script
        // reads its input line first, then fails with status 3.
        out << "#!/bin/sh\nread line\nprintf 'broken \\377\\376 \\303(\\n' >&2\nexit 3\n";
    }
    // The file is made without execute permission and could not be started as a program.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    auto garble = server->add_component("garble", worker_component(dir.path(), {"garble"}));
    Response failed = exchange(port, make_call("/garble/garble", port, "{}"));
    EXPECT_EQ(failed.result_int(), 500) << failed.body();
    const std::string text(body_json(failed).at("error").at("message").as_string());
    // The lead byte c3 is replaced, but the "(" behind it is no part of a character and must
    // survive.
    EXPECT_NE(text.find("broken \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD("), std::string::npos) << text;
}

// Calls valid_utf8 directly. The start of a possible character that breaks off is replaced as one
// piece; a byte that cannot begin or continue a character is replaced by itself.
TEST(HttpUtf8, ReplacesEachIllFormedPiece) {
    using navo::in_vornak::http_handling::valid_utf8;
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // C0 can never begin a character, so C0 AF gives two marks. A0 may not follow ED, nor 90
    // follow F4, so those sequences fall apart into three and four single bytes. E2 82 is a
    // possible beginning and gives just one. The split literal keeps the "b" from being read as
    // part of the hex escape, and the explicit length of 6 keeps the text behind the NUL.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\x80\x80", r + r},                  // stray continuation bytes
        {"\xC0\xAF", r + r},                  // overlong '/'
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xE2\x82(", r + "("},               // a prefix cut short by another character
        {"end\xE2\x82", "end" + r},               // cut short
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

TEST_F(HttpTest, BodyOverTheLimitGets413) {
    Connection conn(port);
    // One byte more than 1 MiB. Spaces alone are not a JSON document, so a 413 also shows that
    // size is judged before content.
    Request req = make_call("/demo/add", port, std::string(1024 * 1024 + 1, ' '));
    Response res = conn.roundtrip(req);
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_EQ(error_identifier(res), "InVornak:payloadTooLarge");
    // The oversized body is not read to its end, so no further request could be found behind it.
    EXPECT_TRUE(conn.closed_by_peer());

    // Announced but never sent: refused at the header.
    Connection announced(port);
    announced.write_raw("POST /demo/add HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: 50000000\r\n\r\n");
    EXPECT_EQ(announced.read().result_int(), 413);

    // Exactly at the limit is fine as far as size goes.
    std::string body = "{\"args\": []}";
    // Padded with spaces, which JSON allows after a value, so the body stays valid at exactly
    // 1,048,576 bytes.
    body.resize(1024 * 1024, ' ');
    // Aimed at a function that does not exist: 404 instead of 413 shows the size was accepted,
    // without running anything.
    EXPECT_EQ(exchange(port, make_call("/demo/missing", port, body)).result_int(), 404);
    EXPECT_EQ(get("/").result_int(), 200);
}

TEST_F(HttpTest, HeadersOverTheLimitGet431) {
    Request req = make_request(http::verb::get, "/", port);
    // A single field of 16 KiB, well formed in every other way, so size is the sole reason for the
    // refusal.
    req.set("X-Padding", std::string(16 * 1024, 'p'));
    Connection conn(port);
    Response res = conn.roundtrip(req);
    EXPECT_EQ(res.result_int(), 431);
    EXPECT_TRUE(conn.closed_by_peer());
    EXPECT_EQ(get("/").result_int(), 200);
}

// The client holds its body back until the server agrees. A server that waited for the body first
// would leave both sides waiting.
TEST_F(HttpTest, ExpectContinueIsAnswered) {
    const std::string body = R"({"args": [20, 22]})";
    Connection conn(port);
    conn.write_raw("POST /demo/add HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    // This is an interim answer; the final one for the same request follows once the body has been
    // sent.
    EXPECT_EQ(conn.read().result_int(), 100);
    conn.write_raw(body);
    Response res = conn.read();
    EXPECT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(body_json(res), boost::json::parse(R"({"results": [42]})"));
    // Shows that the interim answer has not put requests and answers out of step.
    EXPECT_EQ(conn.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);
}

TEST_F(HttpTest, KeepAliveAndConnectionClose) {
    Connection conn(port);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);
    Request last = make_request(http::verb::get, "/", port);
    // For HTTP/1.1 this adds "Connection: close". The answer must still arrive before the server
    // closes.
    last.keep_alive(false);
    EXPECT_EQ(conn.roundtrip(last).result_int(), 200);
    EXPECT_TRUE(conn.closed_by_peer());
}

TEST_F(HttpTest, ListingShowsDeployedComponents) {
    // Added while the server runs, and with a dot in its name: both are allowed.
    auto other = server->add_component("other.v2", worker_component(dir.path(), {"echo"}));
    Response res = get("/");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(header(res, http::field::content_type), "application/json");
    // JSON arrays are equal only in the same order, so this also fixes the order of components and
    // functions.
    EXPECT_EQ(body_json(res), boost::json::parse(R"({"components": [
        {"name": "demo", "functions": ["add", "echo"]},
        {"name": "other.v2", "functions": ["echo"]}]})"));

    demo.remove();
    demo.remove();  // a second removal does nothing
    EXPECT_EQ(body_json(get("/")), boost::json::parse(R"({"components": [{"name": "other.v2", "functions": ["echo"]}]})"));
    // A removed component's functions are gone as well, not just its entry in the list.
    EXPECT_EQ(exchange(port, make_call("/demo/add", port, "{}")).result_int(), 404);

    // The name is free again; the old handle does not withdraw the new one.
    auto again = server->add_component("demo", worker_component(dir.path(), {"add"}));
    // A handle stands for its own deployment and not for the name. Were it to go by name, this
    // would take away the new "demo" and leave one entry instead of two.
    demo.remove();
    EXPECT_EQ(body_json(get("/")).at("components").as_array().size(), 2u);

    // Destroys the server while other and again still refer to components in it.
    server.reset();
    other.remove();  // after the server is gone: nothing to do, and safe
    again.remove();
}

// The time limit holds at three points: before a first byte, in the middle of the headers, and
// after an answered request.
TEST(HttpIdle, IdleConnectionIsClosed) {
    Server server(0);
    navo::in_vornak::ServerLimits limits;
    // Short enough to keep the test quick. It is set before start(), so the first connection is
    // already under it.
    limits.idle_timeout = std::chrono::milliseconds(200);
    server.set_limits(limits);
    server.start();
    const unsigned int port = server.get_port();

    Connection silent(port);
    EXPECT_TRUE(silent.closed_by_peer());

    Connection slow(port);
    slow.write_raw("GET / HTTP/1.1\r\n");  // never finishes its headers
    EXPECT_TRUE(slow.closed_by_peer());

    // The connection has been used properly and could be kept, but silence after an answer counts
    // as idle too.
    Connection used(port);
    EXPECT_EQ(used.roundtrip(make_request(http::verb::get, "/", port)).result_int(), 200);
    EXPECT_TRUE(used.closed_by_peer());
}

// Tries seven origins with CORS off and on. A refused origin still gets the ordinary status; what
// it lacks are the headers with which a browser would let the page read the answer.
TEST(HttpCors, OriginsWithCorsOnAndOff) {
    struct Case {
        const char* origin;  // none when null
        // Judged by the origin's host alone: scheme and port vary among the accepted ones.
        // "localhost.evil" merely begins like one, and "null" is an origin that browsers really
        // send.
        bool loopback;
    };
    const Case origins[] = {
        {"http://localhost:3000", true}, {"https://127.0.0.1", true},   {"http://[::1]:8080", true},
        {"http://evil.example", false},  {"http://localhost.evil", false}, {"null", false},
        {nullptr, false},
    };
    for (bool cors : {false, true}) {
        Server server(0);
        server.enable_cors(cors);
        server.start();
        const unsigned int port = server.get_port();
        for (const Case& c : origins) {
            SCOPED_TRACE(std::string(cors ? "cors on, " : "cors off, ") + (c.origin ? c.origin : "no origin"));
            const bool allowed = cors && c.loopback;

            Request get = make_request(http::verb::get, "/", port);
            if (c.origin) get.set(http::field::origin, c.origin);
            Response res = exchange(port, get);
            EXPECT_EQ(res.result_int(), 200);
            // The origin itself is sent back, not a wildcard.
            EXPECT_EQ(header(res, http::field::access_control_allow_origin), allowed ? c.origin : "");
            // With CORS on, the answer depends on the origin, so Vary is there even when none was
            // sent. A cache could otherwise give one origin's answer to another.
            EXPECT_EQ(header(res, http::field::vary), cors ? "Origin" : "");

            // Errors need the header as well; without it, a page that is allowed in could not read
            // why its request failed.
            Request error = make_request(http::verb::get, "/nothing", port);
            if (c.origin) error.set(http::field::origin, c.origin);
            Response missing = exchange(port, error);
            EXPECT_EQ(missing.result_int(), 404);
            EXPECT_EQ(header(missing, http::field::access_control_allow_origin), allowed ? c.origin : "");

            Request preflight = make_request(http::verb::options, "/demo/add", port);
            if (c.origin) preflight.set(http::field::origin, c.origin);
            preflight.set(http::field::access_control_request_method, "POST");
            preflight.set(http::field::access_control_request_headers, "content-type");
            Response pre = exchange(port, preflight);
            // No component "demo" here: a preflight of an unknown function is 404.
            EXPECT_EQ(pre.result_int(), 404);

            Request root_preflight = make_request(http::verb::options, "/", port);
            if (c.origin) root_preflight.set(http::field::origin, c.origin);
            root_preflight.set(http::field::access_control_request_method, "GET");
            Response root = exchange(port, root_preflight);
            // The status is the same for every origin. A refusal shows just in the missing
            // headers.
            EXPECT_EQ(root.result_int(), 204);
            EXPECT_EQ(header(root, http::field::access_control_allow_origin), allowed ? c.origin : "");
            EXPECT_EQ(header(root, http::field::access_control_allow_methods), allowed ? "GET, POST, OPTIONS" : "");
            EXPECT_EQ(header(root, http::field::access_control_allow_headers), allowed ? "Content-Type" : "");
            // Only the presence of a maximum age is checked, not its value.
            EXPECT_EQ(header(root, http::field::access_control_max_age).empty(), !allowed);
            if (!allowed) {
                // Goes through all fields, so an Access-Control header not named above is caught
                // too. rfind from position 0 gives 0 exactly when the name begins with the prefix.
                for (const auto& field : root)
                    EXPECT_NE(std::string(field.name_string()).rfind("Access-Control-", 0), 0u) << field.name_string();
            }
        }
    }
}

// Completes the table above, where the function did not exist: here it does, so the preflight gets
// 204 and the permissions.
TEST(HttpCors, PreflightOfAFunction) {
    TempDir dir;
    Server server(0);
    server.enable_cors(true);
    auto entry = server.add_component("demo", worker_component(dir.path(), {"add"}));
    server.start();
    const unsigned int port = server.get_port();
    Request preflight = make_request(http::verb::options, "/demo/add", port);
    preflight.set(http::field::origin, "http://localhost:5173");
    preflight.set(http::field::access_control_request_method, "POST");
    Response res = exchange(port, preflight);
    EXPECT_EQ(res.result_int(), 204);
    EXPECT_EQ(header(res, http::field::access_control_allow_origin), "http://localhost:5173");
    EXPECT_EQ(header(res, http::field::access_control_allow_methods), "GET, POST, OPTIONS");
    EXPECT_EQ(header(res, http::field::vary), "Origin");

    // The call itself, from that page and from a foreign one.
    for (const char* origin : {"http://localhost:5173", "http://evil.example"}) {
        Request post = make_call("/demo/add", port, R"({"args": [1, 2]})");
        post.set(http::field::origin, origin);
        Response answer = exchange(port, post);
        // The call runs for the foreign origin too. Keeping the answer from the page is left to
        // the browser, which also asks by preflight before it sends JSON across origins.
        EXPECT_EQ(answer.result_int(), 200) << answer.body();
        EXPECT_EQ(header(answer, http::field::access_control_allow_origin),
                  std::string(origin) == "http://evil.example" ? "" : origin);
    }
}

// Each row must make add_component throw std::invalid_argument with a telling message. Another
// type of exception is not caught here and fails the test.
TEST(Components, AddRejectsWhatCannotBeDeployed) {
    TempDir dir;
    Server server(0);
    // Takes the name "demo", so that the first row fails as a duplicate.
    auto entry = server.add_component("demo", worker_component(dir.path(), {"add"}));

    struct Case {
        std::string name;
        navo::in_vornak::ComponentDefinition definition;
        const char* message_part;
    };
    auto bad_dir = worker_component(dir.path() + "/missing", {"add"});
    // A name becomes one segment of the URL path, so it may not be empty, "." or "..", nor contain
    // a slash or a space. The rows named "fine" fail by their definition alone.
    std::vector<Case> cases = {
        {"demo", worker_component(dir.path(), {"add"}), "already deployed"},
        {"", worker_component(dir.path(), {"add"}), "path segment"},
        {".", worker_component(dir.path(), {"add"}), "path segment"},
        {"..", worker_component(dir.path(), {"add"}), "path segment"},
        {"a/b", worker_component(dir.path(), {"add"}), "path segment"},
        {"a b", worker_component(dir.path(), {"add"}), "path segment"},
        {"fine", worker_component(dir.path(), {"not an identifier"}), "not an identifier"},
        {"fine", bad_dir, "missing"},
    };
    for (const Case& c : cases) {
        try {
            server.add_component(c.name, c.definition);
            // Reached just when nothing was thrown.
            ADD_FAILURE() << "deployed '" << c.name << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The server starts only now: the rows were refused when they were added, not at start().
    server.start();
    Response res = exchange(server.get_port(), make_request(http::verb::get, "/", server.get_port()));
    // Just "demo" is listed, so a refused component leaves nothing half deployed behind.
    EXPECT_EQ(body_json(res).at("components").as_array().size(), 1u);
}

}  // namespace
