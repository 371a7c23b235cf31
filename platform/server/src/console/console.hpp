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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace navo {
namespace in_vornak {
namespace console {

constexpr const char* kEventsPath = "/~console/events";
// A call's arguments or results of more elements than this are shown as
// their count alone.
constexpr std::size_t kShownElements = 2048;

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

// The last events of a run as the stream's text, oldest first, bounded in
// count and in bytes: the oldest go first to make room. Not locked. An
// event may come as a Pending, kept as it came and written as text only
// when a page asks for the backlog (write_pending()): while no page is
// open, most events are never read, and writing each would cost the server
// more than everything else it does for a GET /.
class Backlog {
public:
    // An event not yet written; at_least() is a lower bound of its text's
    // size, which is what it counts for until written.
    class Pending {
    public:
        virtual ~Pending() = default;
        virtual std::size_t at_least() const = 0;
    };
    using Writer = std::function<std::string(std::uint64_t id, const Pending& event)>;

    Backlog(std::size_t max_events, std::size_t max_bytes) : max_events_(max_events), max_bytes_(max_bytes) {}

    // An event larger than the whole byte bound is not kept.
    void push(std::uint64_t id, std::string text);
    void push(std::uint64_t id, std::unique_ptr<Pending> event);
    // Writes every pending event with `write`, then lets the oldest go
    // until the written text is within the bounds again.
    void write_pending(const Writer& write);
    // The text of every event kept whose id is above `id`, in order, and
    // how many there are; pending events are left out (write them first).
    std::string after(std::uint64_t id, std::size_t* count = nullptr) const;
    void clear();
    std::size_t size() const { return events_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t max_events() const { return max_events_; }

private:
    struct Entry {
        std::uint64_t id;
        std::string text;
        std::unique_ptr<Pending> pending;
        std::size_t bytes;  // the text's size, or the pending event's lower bound
    };
    void make_room(std::size_t bytes);

    std::size_t max_events_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::deque<Entry> events_;
};

// The server's events in the stream's form, written once for every open
// stream, and the backlog a page gets when it opens. It listens only while
// the server runs: start() subscribes, stop() cancels and forgets the
// backlog. While no page is open the hub keeps only the newest events for
// it, at the threads that made them (EventHub::keep_recent); a page that
// opens has them delivered and written, and then gets its backlog.
class Feed : public std::enable_shared_from_this<Feed> {
public:
    static constexpr std::size_t kBacklogEvents = 500;
    static constexpr std::size_t kBacklogBytes = 1024 * 1024;

    // What a stream gives the feed to be written to; called with the
    // feed's lock held, so it must only queue the text.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void send(const std::string& text) = 0;
    };

    explicit Feed(EventHub& hub, std::size_t backlog_events = kBacklogEvents,
                  std::size_t backlog_bytes = kBacklogBytes);
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    void start();
    void stop();

    // Sends `sink` the backlog past `last_event_id` (the id a reconnecting
    // EventSource names; empty or from another run: all of it), then a
    // "backlog" event with how many there were, then every new event until
    // detach(). The backlog is sent from the feed's thread, once what the
    // hub kept has reached the feed: soon after, not before attach returns.
    void attach(const std::shared_ptr<Sink>& sink, boost::beast::string_view last_event_id);
    void detach(const Sink* sink);

    // Whether a page is open on the stream now (a hint: it may change at once).
    bool has_pages() const { return pages_.load(std::memory_order_relaxed) > 0; }

    std::size_t backlog_size() const;
    std::size_t backlog_bytes() const;

private:
    void on_log(const LogEventInfo& e);
    void on_request(const RequestEvent& e);
    void publish(const char* event, const std::string& data);  // on the server lane's thread
    // Keeps `event` unwritten when no page is open; else writes and sends it.
    void publish(std::unique_ptr<Backlog::Pending> event);
    std::string frame(std::uint64_t id, const char* event, const std::string& data) const;  // with mutex_
    void send_and_keep(std::uint64_t id, std::string text);  // with mutex_
    void welcome();  // on the server lane's thread: the backlog to the pages that joined
    void count_pages();  // with mutex_

    EventHub& hub_;
    Subscription logs_;     // start and stop only
    Subscription requests_;

    mutable std::mutex mutex_;
    bool running_ = false;         // guarded
    std::string run_;              // guarded; tells one run's event ids from another's
    std::uint64_t next_id_ = 1;    // guarded
    Backlog backlog_;              // guarded
    std::vector<std::weak_ptr<Sink>> sinks_;  // guarded
    struct Joining {
        std::weak_ptr<Sink> sink;
        std::uint64_t after;  // the last event id it has seen
    };
    std::vector<Joining> joining_;  // guarded; attached, their backlog not sent yet
    std::atomic<std::size_t> pages_{0};  // sinks_ and joining_, written with mutex_

    // The server lane's delivery thread only: starts whose done has not come yet.
    std::map<std::int64_t, std::string> open_;  // request id -> function path

    // Pacing, on the server lane's thread only (see handled()).
    static constexpr std::chrono::microseconds kWokenGap{50};  // longer since the last: it was woken
    static constexpr std::chrono::milliseconds kRest{1};
    void arriving();
    void handled();
    std::chrono::steady_clock::time_point handled_at_{};
    bool woken_ = false;
};

// Streams events to a client whose request `route` accepted as the event
// stream. Takes the connection over: `owner` is kept until the stream ends
// (the client leaves, a write fails, or the socket is closed under it), and
// no other operation may be started on `socket` meanwhile.
void serve_events(boost::asio::ip::tcp::socket& socket, const http_handling::Request& req, std::shared_ptr<Feed> feed,
                  std::shared_ptr<void> owner);

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
