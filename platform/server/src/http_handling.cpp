/*
 * Turns a parsed HTTP request into an answer or into a plan for a function call, without touching
 * a socket. handle() passes the request through route(), which checks Host and an absolute target
 * first, then offers it to the console, the metrics page, the component list and last the
 * functions. The Outcome carries a finished response or a CallPlan; once a planned call has run,
 * call_response(), or results_head() with append_results_body(), makes its answer.
 * body_limit_for() and check_framing() need the header alone, so they can run before the body is
 * read. JSON bodies built here pass through valid_utf8(), while results that arrive as text are
 * copied in as they are.
 */
#include "http_handling.hpp"

#include "console/console.hpp"
#include "runtime/component_runtime.hpp"
#include "navo/in_vornak/json_text.hpp"
#include "utf8.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <limits>

namespace navo {
namespace in_vornak {
namespace http_handling {

namespace http = boost::beast::http;
namespace json = boost::json;
using boost::beast::string_view;

namespace {

// These lists serve both as the Allow header of a 405 and as that of an OPTIONS answer, so the two
// agree. They should change together with the methods route() and function_call() accept.
constexpr const char* kAllowRoot = "GET, HEAD, OPTIONS";
constexpr const char* kAllowFunction = "POST, OPTIONS";
// In seconds: a browser may reuse a preflight answer for ten minutes.
constexpr const char* kPreflightMaxAge = "600";
constexpr string_view kMetricsPath = "/~metrics";

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be
// where char is signed.
bool iequals(string_view a, string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// One to five digits. An empty string fails, so "localhost:" with nothing after the colon is no
// valid authority.
bool all_digits(string_view s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

string_view trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits "host[:port]" and checks that the host is a loopback name.
bool is_loopback_authority(string_view authority) {
    string_view host = authority;
    string_view port;
    // A bracketed IPv6 host holds colons itself, so the port is looked for behind the ']' and not
    // at the first colon. "[::1]:8080" gives host "[::1]", rest ":8080" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == string_view::npos) return false;
        // The brackets stay part of the host, as the comparison below expects them.
        host = authority.substr(0, close + 1);
        string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
            if (!all_digits(port)) return false;
        }
        return host == "[::1]";
    }
    auto colon = authority.find(':');
    // The first colon ends the host. An unbracketed "::1" therefore gives an empty host and the
    // port ":1", which is not all digits, and is refused.
    if (colon != string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!all_digits(port)) return false;
    }
    // The whole host must match, so "localhost.example" fails, and so does another address of the
    // 127 network such as 127.0.0.2.
    return iequals(host, "localhost") || host == "127.0.0.1";
}

// A missing Origin gives an empty string, which the callers treat like an empty header: no CORS
// permission is added.
std::string origin_of(const Request& req) {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return {};
    return std::string(it->value());
}

void decorate(Response& res, const Request& req, bool cors) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (!cors) return;
    // Vary is set even when the request has no Origin or a foreign one, because the answer's
    // headers depend on that field either way.
    res.set(http::field::vary, "Origin");
    std::string origin = origin_of(req);
    // The origin is echoed instead of answering "*", so browsers let pages from loopback origins
    // read the answer and no others.
    if (!origin.empty() && is_loopback_origin(origin)) res.set(http::field::access_control_allow_origin, origin);
}

Response text_response(const Request& req, http::status status, const char* content_type, std::string body,
                       bool cors) {
    Response res{status, req.version()};
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    decorate(res, req, cors);
    res.body() = std::move(body);
    // Must follow the body: it derives Content-Length from the body as it is at this point.
    // Callers may still add headers such as Allow afterwards, but must not change the body without
    // setting the length again.
    res.prepare_payload();
    return res;
}

Response json_response(const Request& req, http::status status, const json::value& body, bool cors) {
    return text_response(req, status, "application/json", valid_utf8(json_text::write(body)), cors);
}

}  // namespace

std::string listing_text(const std::vector<ComponentView>& views) {
    json::array components;
    for (const ComponentView& view : views) {
        json::array functions;
        for (const std::string& f : view.functions) functions.emplace_back(f);
        components.emplace_back(json::object{{"name", view.name}, {"functions", std::move(functions)}});
    }
    return valid_utf8(json_text::write(json::object{{"components", std::move(components)}}));
}

namespace {

// The common shape of errors raised here. Errors of a finished call come from
// runtime::error_to_json() instead.
json::value error_body(const std::string& identifier, const std::string& message) {
    return json::object{{"error", json::object{{"identifier", identifier}, {"message", message}}}};
}

Outcome answer(Response res) {
    Outcome out;
    out.response = std::move(res);
    return out;
}

Outcome fail(const Request& req, http::status status, const std::string& identifier, const std::string& message,
             bool cors) {
    return answer(error_response(req, status, identifier, message, cors));
}

// Splits without decoding percent escapes, and keeps empty segments: "/calc/add" gives "calc" and
// "add", "/calc/add/" gives a third, empty one. "/" and a path without a leading slash give no
// segments at all.
std::vector<std::string> split_path(string_view path) {
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    if (path.empty()) return segments;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash == string_view::npos ? string_view::npos : slash - start));
        if (slash == string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

bool is_json_content_type(const Request& req) {
    auto it = req.find(http::field::content_type);
    if (it == req.end()) return false;
    string_view value = it->value();
    auto semicolon = value.find(';');
    // Parameters are ignored: "application/json; charset=utf-8" is cut at the semicolon and
    // matches. Without a semicolon, find() gives npos and substr() takes the whole value.
    return iequals(trim(value.substr(0, semicolon)), "application/json");
}

// Answers any OPTIONS request with 204 and Allow. The CORS permissions are added when CORS is on,
// the origin is loopback and the request names the method it asks for; otherwise a browser finds
// no permission and does not send the real request.
Outcome preflight(const Request& req, const char* allow, bool cors) {
    Response res{http::status::no_content, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::allow, allow);
    res.set(http::field::cache_control, "no-store");
    if (cors) {
        res.set(http::field::vary, "Origin");
        std::string origin = origin_of(req);
        if (!origin.empty() && is_loopback_origin(origin) &&
            req.find(http::field::access_control_request_method) != req.end()) {
            res.set(http::field::access_control_allow_origin, origin);
            res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
            res.set(http::field::access_control_allow_headers, "Content-Type");
            res.set(http::field::access_control_max_age, kPreflightMaxAge);
        }
    }
    res.prepare_payload();
    return answer(std::move(res));
}

// ctx.listing must be set: unlike ctx.metrics, which route() tests first, it is called unchecked,
// and an empty std::function throws.
Outcome listing(const Request& req, const RouteContext& ctx) {
    return answer(text_response(req, http::status::ok, "application/json", ctx.listing(), ctx.cors));
}

// Readable by any client on loopback, a scraper included, but by no page
// of another origin, and never through CORS: the figures name every
// function and how it fails.
Outcome metrics_page(const Request& req, const RouteContext& ctx) {
    // OPTIONS is refused here like the other methods, so this path has no preflight. The answers
    // below pass false for cors even when ctx.cors is on.
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response res = error_response(req, http::status::method_not_allowed, "InVornak:methodNotAllowed",
                                      "the figures are read with GET", false);
        res.set(http::field::allow, "GET, HEAD");
        return answer(std::move(res));
    }
    if (!console::is_same_origin(req))
        return fail(req, http::status::forbidden, "InVornak:forbidden", "the figures are not for pages of another origin",
                    false);
    return answer(
        text_response(req, http::status::ok, "text/plain; version=0.0.4; charset=utf-8", ctx.metrics(), false));
}

// The body read whole, into host arrays: what refuses it, if anything.
boost::optional<Outcome> read_arguments(const Request& req, const RouteContext& ctx, CallPlan& plan) {
    // Fills plan.args and plan.result_count and returns none, or returns the refusal. A refusal
    // can leave plan half filled, so the caller must then drop it.
    boost::system::error_code ec;
    json::value body = json_text::parse(req.body(), ec);
    if (ec) return fail(req, http::status::bad_request, "InVornak:badJson", "request body is not JSON: " + ec.message(), ctx.cors);
    if (!body.is_object())
        return fail(req, http::status::bad_request, "InVornak:badRequest", "request body must be a JSON object", ctx.cors);
    const json::object& obj = body.get_object();

    // One result is the default when the body does not say. Setting it here, and clearing args
    // below, also discards whatever the earlier scan may have left in plan.
    plan.result_count = 1;
    if (const json::value* rc = obj.if_contains("resultCount")) {
        // -1 stands for every unusable value, so a string, a fraction or a negative number ends in
        // the same refusal. An unsigned value is compared with the int limit before its cast, so a
        // huge one cannot wrap into range.
        std::int64_t n = -1;
        if (rc->is_int64()) n = rc->get_int64();
        else if (rc->is_uint64() && rc->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            n = static_cast<std::int64_t>(rc->get_uint64());
        if (n < 0 || n > std::numeric_limits<int>::max())
            return fail(req, http::status::bad_request, "InVornak:badRequest",
                        "resultCount must be a non-negative integer", ctx.cors);
        plan.result_count = static_cast<int>(n);
    }
    plan.args.clear();
    // A body without "args" is a call with no arguments, not an error.
    if (const json::value* args = obj.if_contains("args")) {
        if (!args->is_array())
            return fail(req, http::status::bad_request, "InVornak:badRequest", "args must be a JSON array", ctx.cors);
        const json::array& list = args->get_array();
        plan.args.reserve(list.size());
        // The first argument that cannot be converted refuses the whole call. Its index in the
        // message counts from 0.
        for (std::size_t i = 0; i < list.size(); ++i) {
            try {
                plan.args.push_back(runtime::array_from_json(list[i]));
            } catch (const std::exception& e) {
                return fail(req, http::status::bad_request, "InVornak:badArgument",
                            "argument " + std::to_string(i) + ": " + e.what(), ctx.cors);
            }
        }
    }
    return boost::none;
}

// The order of checks decides which error a client sees: an unknown component or function is 404
// whatever the method, then a wrong method is 405, then a wrong content type is 415. What passes
// them all is scanned, and the full JSON reading is done just when the scan fails or host arrays
// are wanted.
Outcome function_call(const Request& req, const RouteContext& ctx, const std::string& component,
                      const std::string& function) {
    boost::optional<ComponentView> view = ctx.find(component);
    if (!view) return fail(req, http::status::not_found, "InVornak:notFound", "no component '" + component + "'", ctx.cors);
    bool known = false;
    for (const std::string& f : view->functions) known = known || f == function;
    if (!known)
        return fail(req, http::status::not_found, "InVornak:notFound",
                    "component '" + component + "' has no public function '" + function + "'", ctx.cors);

    if (req.method() == http::verb::options) return preflight(req, kAllowFunction, ctx.cors);
    if (req.method() != http::verb::post) {
        Response res = error_response(req, http::status::method_not_allowed, "InVornak:methodNotAllowed",
                                      "a function is called with POST", ctx.cors);
        res.set(http::field::allow, kAllowFunction);
        return answer(std::move(res));
    }
    // This also keeps browsers in line: a page of another origin cannot send this content type
    // without a preflight, whereas a plain form or text POST would go out unasked.
    if (!is_json_content_type(req))
        return fail(req, http::status::unsupported_media_type, "InVornak:unsupportedMediaType",
                    "a function call needs Content-Type: application/json", ctx.cors);

    CallPlan plan;
    plan.component = component;
    plan.function = function;
    // The plan shares ownership, so the runtime outlives the view while the call waits. It may be
    // null, which is not checked here; whoever runs the plan must handle it.
    plan.runtime = view->runtime;
    // Most bodies pass as they are; the whole reading below answers the
    // rest, with its errors, and gives host arrays where they are wanted.
    const bool passed = runtime::scan_request_body(req.body(), plan.args_json, plan.result_count);
    // The short way, which leaves args empty and records their element count. With arrays_up_to at
    // 1000, a list of 1001 elements goes this way, while one of exactly 1000 goes on to have its
    // arrays built.
    if (passed && (ctx.arrays_up_to == 0 || plan.args_json.elements > ctx.arrays_up_to)) {
        plan.elements_not_built = plan.args_json.elements;
        Outcome out;
        out.call = std::move(plan);
        return out;
    }
    // Reached for two reasons: the scan passed and small arrays are wanted, or it did not pass. In
    // the second case the arrays are built whatever arrays_up_to says, since the arguments' text
    // is written from them.
    if (boost::optional<Outcome> refused = read_arguments(req, ctx, plan)) return std::move(*refused);
    // After a successful scan args_json already describes the list and must stay as it is;
    // otherwise the list is written anew from the arrays just read.
    if (!passed) {
        try {
            plan.args_json.rewritten = runtime::arrays_json(plan.args);
        } catch (const std::exception& e) {
            return fail(req, http::status::internal_server_error, "InVornak:badArgument",
                        "function '" + function + "' of component '" + component +
                            "': cannot send the arguments: " + e.what(),
                        ctx.cors);
        }
    }
    Outcome out;
    out.call = std::move(plan);
    return out;
}

}  // namespace

bool is_loopback_host(string_view host) { return is_loopback_authority(trim(host)); }

bool is_loopback_origin(string_view origin) {
    origin = trim(origin);
    string_view authority;
    if (origin.size() > 7 && iequals(origin.substr(0, 7), "http://")) authority = origin.substr(7);
    else if (origin.size() > 8 && iequals(origin.substr(0, 8), "https://")) authority = origin.substr(8);
    else return false;
    return is_loopback_authority(authority);
}

bool is_valid_component_name(const std::string& name) {
    // Just these two whole names are refused for their dots; "a..b" and ".x" pass the loop below.
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        // Explicit ranges keep the result independent of the locale, which std::isalnum would not.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

Response error_response(const Request& req, http::status status, const std::string& identifier,
                        const std::string& message, bool cors) {
    return json_response(req, status, error_body(identifier, message), cors);
}

Response protocol_error_response(http::status status, const std::string& identifier, const std::string& message) {
    // There may be no usable request to take a version from, so the answer is always HTTP/1.1. It
    // also skips decorate(), which needs the request, and so carries no CORS headers.
    Response res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    res.body() = valid_utf8(json_text::write(error_body(identifier, message)));
    res.prepare_payload();
    return res;
}

namespace {

Outcome route(const Request& req, const RouteContext& ctx) {
    auto host = req.find(http::field::host);
    if (host == req.end())
        return fail(req, http::status::bad_request, "InVornak:badRequest", "a Host header is required", ctx.cors);
    // find() gives the first of several Host fields, so a second one would otherwise go
    // unexamined.
    if (req.count(http::field::host) > 1)
        return fail(req, http::status::bad_request, "InVornak:badRequest", "a request carries one Host header", ctx.cors);
    // Guards against DNS rebinding: a page of a foreign site that resolves
    // its own name to 127.0.0.1 still sends its own name as Host.
    if (!is_loopback_host(host->value()))
        return fail(req, http::status::forbidden, "InVornak:forbidden", "Host must be a loopback name", ctx.cors);

    // The parts are views into the request's target, valid as long as req is.
    Target parts = split_target(req.target());
    // An absolute-form target names the host itself, and must pass as Host does.
    if (parts.absolute && !is_loopback_authority(parts.authority))
        return fail(req, http::status::forbidden, "InVornak:forbidden", "the target's host must be a loopback name",
                    ctx.cors);
    string_view target = parts.path;
    // The console comes first, so a path it answers never reaches the metrics page or a component.
    if (boost::optional<Outcome> console_answer = console::route(req, target)) return std::move(*console_answer);
    // Without ctx.metrics the path falls through to the 404 at the end, since it has one segment
    // and a function needs two.
    if (target == kMetricsPath && ctx.metrics) return metrics_page(req, ctx);
    std::vector<std::string> segments = split_path(target);

    if (target == "/") {
        if (req.method() == http::verb::get || req.method() == http::verb::head) return listing(req, ctx);
        if (req.method() == http::verb::options) return preflight(req, kAllowRoot, ctx.cors);
        Response res = error_response(req, http::status::method_not_allowed, "InVornak:methodNotAllowed",
                                      "the component list is read with GET", ctx.cors);
        res.set(http::field::allow, kAllowRoot);
        return answer(std::move(res));
    }
    // Exactly two non-empty segments, so "/calc/add/" and "/calc//add" are not found instead of
    // being taken for "/calc/add".
    if (segments.size() == 2 && !segments[0].empty() && !segments[1].empty())
        return function_call(req, ctx, segments[0], segments[1]);
    return fail(req, http::status::not_found, "InVornak:notFound", "no resource at " + std::string(target), ctx.cors);
}

}  // namespace

Outcome handle(const Request& req, const RouteContext& ctx) {
    Outcome out = route(req, ctx);
    // Applies to errors as well: HEAD on a function is a 405 whose body is removed here. The size
    // has to be read before the body is cleared.
    if (out.response && req.method() == http::verb::head) {
        // The headers of the GET answer, Content-Length included, and no body.
        const std::size_t length = out.response->body().size();
        out.response->body().clear();
        out.response->content_length(length);
    }
    return out;
}

// Decides a size and nothing else: an unknown component, a missing runtime or an odd path just
// gets server_limit, and handle() reports the error later.
std::size_t body_limit_for(const RequestHeader& header, const RouteContext& ctx, std::size_t server_limit) {
    if (header.method() != http::verb::post) return server_limit;
    const std::vector<std::string> segments = split_path(split_target(header.target()).path);
    if (segments.size() != 2) return server_limit;
    boost::optional<ComponentView> view = ctx.find(segments[0]);
    if (!view || !view->runtime) return server_limit;
    const runtime::FunctionLimits* limits = view->runtime->limits(segments[1]);
    // A function's own limit replaces server_limit, whether it is larger or smaller.
    return limits && limits->max_request_bytes ? *limits->max_request_bytes : server_limit;
}

boost::optional<Response> check_framing(const RequestHeader& header, bool chunked) {
    // A body framed by anything but a final chunked coding cannot be
    // delimited; reading on would take the body for the next request.
    if (header.find(http::field::transfer_encoding) == header.end() || chunked) return boost::none;
    // With "Transfer-Encoding: gzip" the parser reports no final chunked coding and the request
    // ends here; "gzip, chunked" goes on.
    return protocol_error_response(http::status::bad_request, "InVornak:badTransferEncoding",
                                   "a request body's last transfer coding must be chunked");
}

Target split_target(string_view target) {
    Target out;
    string_view rest = target;
    if (rest.size() >= 7 && iequals(rest.substr(0, 7), "http://")) rest.remove_prefix(7);
    else if (rest.size() >= 8 && iequals(rest.substr(0, 8), "https://")) rest.remove_prefix(8);
    // A changed size means that a scheme was removed, that is, the target is in absolute form.
    if (rest.size() != target.size()) {
        out.absolute = true;
        const std::size_t end = std::min(rest.find('/'), rest.find('?'));
        out.authority = rest.substr(0, end);
        rest = end == string_view::npos ? string_view() : rest.substr(end);
        // An absolute target without a path means the root.
        if (rest.empty() || rest.front() == '?') rest = "/";
    }
    out.path = rest.substr(0, rest.find('?'));
    return out;
}

std::string valid_utf8(std::string text) {
    // Each maximal ill-formed subpart becomes one U+FFFD, the practice the
    // Unicode standard recommends.
    const auto scan = [&text](std::size_t i) { return utf8_piece(std::string_view(text).substr(i)); };
    // The first pass only looks for an ill-formed piece and leaves i at its start. Both loops
    // advance by p.length, so utf8_piece() must give at least 1 for a non-empty rest.
    std::size_t i = 0;
    for (Utf8Piece p{true, 0}; i < text.size(); i += p.length) {
        p = scan(i);
        if (!p.valid) break;
    }
    if (i >= text.size()) return text;  // the usual case: nothing to copy

    std::string out(text, 0, i);
    // The result can outgrow the input, as one bad byte becomes three: "a", 0xFF, "b" turns from 3
    // bytes into 5. The extra room covers a few replacements, and the string grows by itself
    // beyond that.
    out.reserve(text.size() + 16);
    while (i < text.size()) {
        const Utf8Piece p = scan(i);
        if (p.valid) out.append(text, i, p.length);
        else out += "\xEF\xBF\xBD";
        i += p.length;
    }
    return out;
}

Response results_head(const Request& req, std::size_t body_bytes, bool cors) {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    decorate(res, req, cors);
    // Set from the argument and not by prepare_payload(), which would count the still empty body.
    // Whoever sends the body must send exactly this many bytes.
    res.content_length(body_bytes);
    return res;
}

// Must agree with append_results_body(), since it becomes the Content-Length. For the results
// "[3]" it is 11 + 3 + 1 = 15 bytes.
std::size_t results_body_size(string_view results) {
    return kResultsOpen.size() + results.size() + kResultsClose.size();
}

// The results must already be a JSON list, as the text is neither parsed nor escaped here. It
// appends, so what `out` already holds stays in front.
void append_results_body(std::string& out, string_view results) {
    out.append(kResultsOpen.data(), kResultsOpen.size());
    out.append(results.data(), results.size());
    out.append(kResultsClose.data(), kResultsClose.size());
}

// Chooses among three answers: results that came as text are wrapped unread, results held as
// arrays are converted, and anything with an error or a status other than 200 becomes an error
// answer.
Response call_response(const Request& req, const runtime::CallResult& result, bool cors) {
    if (result.text && result.http_status == 200 && !result.error) {
        const string_view results = result.text->results();
        Response res = results_head(req, results_body_size(results), cors);
        append_results_body(res.body(), results);
        return res;
    }
    if (result.http_status == 200 && !result.error) {
        json::array results;
        // The list is complete before a response is made, so a result that cannot be converted
        // gives a clean 500 and never a partial list. A null array is written as JSON null.
        try {
            for (const auto& array : result.results) {
                if (!array) results.emplace_back(nullptr);
                else results.push_back(runtime::array_to_json(*array));
            }
        } catch (const std::exception& e) {
            return error_response(req, http::status::internal_server_error, "InVornak:badResult",
                                  std::string("a result cannot be written as JSON: ") + e.what(), cors);
        }
        return json_response(req, http::status::ok, json::object{{"results", std::move(results)}}, cors);
    }
    // A status of 200 gets this far only with an error set, and becomes 500 so that a failure is
    // not sent as a success. Other statuses are kept: 504 stays 504.
    int status = result.http_status == 200 ? 500 : result.http_status;
    json::value error;
    if (result.error) {
        error = runtime::error_to_json(*result.error);
    } else {
        // Used for a status other than 200 without error details, so that clients still find the
        // "error" object they expect.
        error = json::object{{"identifier", "InVornak:callFailed"}, {"message", "the call failed"}, {"stack", json::array{}}};
    }
    return json_response(req, static_cast<http::status>(status), json::object{{"error", std::move(error)}}, cors);
}

}  // namespace http_handling
}  // namespace in_vornak
}  // namespace navo
