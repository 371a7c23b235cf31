// Request handling free of sockets and threads: from a parsed request to a
// response, or to the function call that will produce one.
#pragma once

#include "runtime/array_json.hpp"

#include <navo/in_vornak/server.hpp>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace navo {
namespace in_vornak {

namespace runtime {
class ComponentRuntime;
struct CallResult;
}  // namespace runtime

namespace http_handling {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using RequestHeader = boost::beast::http::request_header<>;

// What routing needs to know of one deployed component. `runtime` may be
// null (a component whose workers are not available), which routing treats
// as a component that exists but cannot run.
struct ComponentView {
    std::string name;
    std::vector<std::string> functions;
    std::shared_ptr<runtime::ComponentRuntime> runtime;
};

struct RouteContext {
    bool cors = false;
    std::function<boost::optional<ComponentView>(const std::string&)> find;
    // GET /'s body: the text listing_text() made of the components.
    std::function<std::string()> listing;
    // The figures in the Prometheus text format, for GET /~metrics; that
    // path is not found when empty.
    std::function<std::string()> metrics;
    // A call's arguments are wanted as host arrays too, in CallPlan::args,
    // when they have at most this many elements (none at 0): a session asks
    // for them only for request listeners.
    std::size_t arrays_up_to = SIZE_MAX;
};

// A request that passed every check and now waits for its function.
struct CallPlan {
    std::string component;
    std::string function;
    std::shared_ptr<runtime::ComponentRuntime> runtime;
    // The arguments' JSON list as the function reads it: a part of the
    // request's body, or written anew (args_json.in(body)).
    runtime::ListText args_json;
    // The arguments as host arrays, when RouteContext::arrays_up_to asked;
    // else how many elements they have.
    std::vector<boost::shared_ptr<dzArray>> args;
    std::size_t elements_not_built = 0;
    int result_count = 1;
};

struct Outcome {
    boost::optional<Response> response;  // set unless `call` or `event_stream` is
    boost::optional<CallPlan> call;
    bool event_stream = false;  // the connection goes to the console's event stream
};

// `localhost`, `127.0.0.1` or `[::1]`, with an optional port, any case.
bool is_loopback_host(boost::beast::string_view host);
// An `http://` or `https://` origin whose host is a loopback host.
bool is_loopback_origin(boost::beast::string_view origin);
// One URL path segment of letters, digits, '_', '-' and '.', not "." or "..".
bool is_valid_component_name(const std::string& name);

// GET /'s body for these components, in their order: made when they change,
// not for every request.
std::string listing_text(const std::vector<ComponentView>& components);

// Routes a request that passed the framing check. HEAD is answered as GET
// without the body.
Outcome handle(const Request& req, const RouteContext& ctx);

// Once the header is in: the most body bytes the request may carry, which
// is the target function's own limit where its settings set one, else
// `server_limit`.
std::size_t body_limit_for(const RequestHeader& header, const RouteContext& ctx, std::size_t server_limit);

// Once the header is in: an answer that refuses the request and closes the
// connection when its body cannot be delimited safely. `chunked` is whether
// the parser saw chunked as the last transfer coding.
boost::optional<Response> check_framing(const RequestHeader& header, bool chunked);

// A request target split into its parts; an absolute-form target
// ("http://host:port/path") also gives its authority.
struct Target {
    bool absolute = false;
    boost::beast::string_view authority;
    boost::beast::string_view path;  // without the query
};
Target split_target(boost::beast::string_view target);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD: every body
// the server writes goes through it.
std::string valid_utf8(std::string text);

// The answer to a finished call of `req`.
Response call_response(const Request& req, const runtime::CallResult& result, bool cors);

// The answer to a call whose results passed as text (CallResult::text):
// its header, for a body of `body_bytes`, and the body itself. The results'
// text is checked UTF-8 already.
Response results_head(const Request& req, std::size_t body_bytes, bool cors);
constexpr boost::beast::string_view kResultsOpen = "{\"results\":", kResultsClose = "}";
void append_results_body(std::string& out, boost::beast::string_view results);
std::size_t results_body_size(boost::beast::string_view results);

// A JSON error answer: {"error": {"identifier": ..., "message": ...}}.
Response error_response(const Request& req, boost::beast::http::status status, const std::string& identifier,
                        const std::string& message, bool cors);

// An error answer for a request that could not be parsed; closes the connection.
Response protocol_error_response(boost::beast::http::status status, const std::string& identifier,
                                 const std::string& message);

}  // namespace http_handling
}  // namespace in_vornak
}  // namespace navo
