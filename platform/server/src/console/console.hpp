// The built-in console: a page for trying functions by hand, and the
// server-sent event stream of requests and log events that feeds its live
// view. Everything it serves lives under a path no component name can take
// ('~' is not a name character), plus the page itself at GET / for clients
// that prefer HTML.
#pragma once

#include "../event_hub.hpp"
#include "../http_handling.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/optional.hpp>

#include <memory>

namespace navo {
namespace in_vornak {
namespace console {

constexpr const char* kEventsPath = "/~console/events";

// True when the Accept header ranks text/html above application/json, as a
// browser's navigation does; "*/*" alone keeps the JSON listing.
bool prefers_html(const http_handling::Request& req);

// Whether a request comes from a page of the server's own origin, or from
// no page at all: a browser names the page's origin on cross-origin
// requests (and on no same-origin GET), and says where the request comes
// from in Sec-Fetch-Site.
bool is_same_origin(const http_handling::Request& req);

// The console's answer to a request that passed the Host check, or none when
// the request is not the console's. `path` is the target without its query.
// Never carries CORS headers: the console is for its own origin only.
boost::optional<http_handling::Outcome> route(const http_handling::Request& req, boost::beast::string_view path);

// Streams events to a client whose request `route` accepted as the event
// stream. Takes the connection over: `owner` is kept until the stream ends
// (the client leaves, a write fails, or the socket is closed under it), and
// no other operation may be started on `socket` meanwhile. Subscribes to
// `hub` only for as long as the stream is open.
void serve_events(boost::asio::ip::tcp::socket& socket, std::shared_ptr<EventHub> hub, std::shared_ptr<void> owner);

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
