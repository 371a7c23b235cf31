/*
 * Decides which HTTP requests the console answers itself and builds the answers. The entry point
 * is route(): none leaves the request to its caller, while an Outcome carries either a complete
 * response or just the event_stream flag. The root path yields the page only when the Accept
 * header ranks HTML above JSON, the assets are matched by exact path, and the event stream also
 * has to pass the same-origin check. Nothing here keeps state between calls.
 */
#include "console.hpp"

#include <boost/beast/http/field.hpp>

#include <cctype>
#include <cstdlib>
#include <string>

namespace navo {
namespace in_vornak {
namespace console {

namespace http = boost::beast::http;
using boost::beast::string_view;
using http_handling::Outcome;
using http_handling::Request;
using http_handling::Response;

// Defined with the assets.
extern const char* const kPageHtml;
extern const char* const kConsoleJs;
extern const char* const kConsoleCss;
extern const char* const kFaviconSvg;

namespace {

// Only what the server itself serves: no inline script or style, no other
// origin, no frames, no form targets.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";

// The result is a view into the caller's text, so it is valid only as long as that text is.
string_view trim(string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string lower(string_view s) {
    std::string out(s);
    // Passing a negative char to tolower is undefined, so bytes above 127 go through unsigned char
    // first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The q a list of media ranges gives `type`/`subtype`: the most specific
// range that matches decides; no match is 0.
double quality(string_view accept, const std::string& type, const std::string& subtype) {
    int best_specificity = 0;
    double best_q = 0;
    while (!accept.empty()) {
        auto comma = accept.find(',');
        string_view item = accept.substr(0, comma);
        // The last item needs its own case: npos + 1 wraps to 0, which would hand back the same
        // text and loop forever.
        accept = comma == string_view::npos ? string_view() : accept.substr(comma + 1);

        auto semicolon = item.find(';');
        std::string range = lower(trim(item.substr(0, semicolon)));
        double q = 1;
        string_view params = semicolon == string_view::npos ? string_view() : item.substr(semicolon + 1);
        while (!params.empty()) {
            auto next = params.find(';');
            string_view param = trim(params.substr(0, next));
            params = next == string_view::npos ? string_view() : params.substr(next + 1);
            // Other parameters are skipped, so text/html;level=1 counts as plain text/html. A bare
            // "q=" leaves the weight at 1, and a value that is no number gives 0. The copy
            // supplies the terminating null strtod needs.
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
        }

        auto slash = range.find('/');
        if (slash == std::string::npos) continue;
        std::string t = range.substr(0, slash);
        std::string s = range.substr(slash + 1);
        int specificity = 0;
        if (t == type && s == subtype) specificity = 3;
        else if (t == type && s == "*") specificity = 2;
        else if (t == "*" && s == "*") specificity = 1;
        if (specificity > best_specificity) {
            best_specificity = specificity;
            best_q = q;
        }
    }
    return best_q;
}

void set_common(Response& res) {
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // Keeps other sites from even embedding what the console serves.
    res.set("Cross-Origin-Resource-Policy", "same-origin");
    res.set("Referrer-Policy", "no-referrer");
}

Outcome answer(Response res) {
    Outcome out;
    out.response = std::move(res);
    return out;
}

Outcome asset(const Request& req, const char* content_type, const char* body) {
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, content_type);
    set_common(res);
    res.body() = body;
    // Sets the length header from the body, so it has to follow the body's assignment.
    res.prepare_payload();
    return answer(std::move(res));
}

Outcome page(const Request& req) {
    Outcome out = asset(req, "text/html; charset=utf-8", kPageHtml);
    out.response->set("Content-Security-Policy", kContentSecurityPolicy);
    out.response->set("X-Frame-Options", "DENY");
    // The same path answers differently depending on Accept, so caches must be told what the
    // choice rests on.
    out.response->set(http::field::vary, "Accept");
    return out;
}

Outcome refuse(const Request& req, http::status status, const std::string& identifier, const std::string& message) {
    Response res = http_handling::error_response(req, status, identifier, message, false);
    set_common(res);
    return answer(std::move(res));
}

}  // namespace

// A Sec-Fetch-Site header can only refuse; when it passes, any Origin must still match Host, port
// included. Host box:9910 accepts only an http origin naming box:9910, never an https one.
bool is_same_origin(const Request& req) {
    auto site = req.find("Sec-Fetch-Site");
    if (site != req.end()) {
        std::string value = lower(trim(site->value()));
        if (value != "same-origin" && value != "none") return false;
    }
    auto origin = req.find(http::field::origin);
    // Browsers normally send no Origin with a same-origin GET, so its absence cannot count against
    // the request.
    if (origin == req.end()) return true;
    auto host = req.find(http::field::host);
    if (host == req.end()) return false;
    return lower(trim(origin->value())) == "http://" + lower(trim(host->value()));
}

bool prefers_html(const Request& req) {
    auto accept = req.find(http::field::accept);
    if (accept == req.end()) return false;
    double html = quality(accept->value(), "text", "html");
    return html > 0 && html > quality(accept->value(), "application", "json");
}

boost::optional<Outcome> route(const Request& req, string_view path) {
    const bool reads = req.method() == http::verb::get || req.method() == http::verb::head;
    if (path == "/") {
        if (reads && prefers_html(req)) return page(req);
        return boost::none;
    }
    static constexpr string_view kPrefix = "/~console/";
    // A path shorter than the prefix is no error: substr clamps the length and the comparison
    // fails. Past this line every request gets an Outcome, never none.
    if (path.substr(0, kPrefix.size()) != kPrefix) return boost::none;

    const bool is_events = path == kEventsPath;
    const bool is_js = path == "/~console/console.js";
    const bool is_css = path == "/~console/console.css";
    const bool is_icon = path == "/~console/favicon.svg";
    if (!is_events && !is_js && !is_css && !is_icon)
        return refuse(req, http::status::not_found, "InVornak:notFound", "no resource at " + std::string(path));
    // A stream has no headers of its own to show before it starts.
    if (!reads || (is_events && req.method() == http::verb::head)) {
        Outcome out = refuse(req, http::status::method_not_allowed, "InVornak:methodNotAllowed",
                             "the console's resources are read with GET");
        out.response->set(http::field::allow, "GET");
        return out;
    }
    if (is_js) return asset(req, "text/javascript; charset=utf-8", kConsoleJs);
    if (is_css) return asset(req, "text/css; charset=utf-8", kConsoleCss);
    if (is_icon) return asset(req, "image/svg+xml", kFaviconSvg);
    // Only the event stream is left by now; the static assets are served without this check.
    if (!is_same_origin(req))
        return refuse(req, http::status::forbidden, "InVornak:forbidden",
                      "the event stream is only for the console's own page");
    Outcome out;
    // No response is set: the flag alone tells the caller to start the stream.
    out.event_stream = true;
    return out;
}

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
