#include "console.hpp"

#include "../runtime/component_runtime.hpp"
#include "navo/in_vornak/json_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace navo {
namespace in_vornak {
namespace console {

namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

// What one stream may hold for a client that reads slowly; past it events
// are dropped and the client is told how many.
constexpr std::size_t kPendingLimit = 512 * 1024;
// Arguments and results larger than this are summarised; the page is for
// watching traffic, not for moving data.
constexpr std::size_t kValueLimit = 2048;
// Starts whose done event never came are forgotten past this many.
constexpr std::size_t kOpenRequestLimit = 4096;

const char kHeader[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 2000\n\n";

std::string sse(const char* event, const json::value& data) {
    std::string text = "event: ";
    text += event;
    text += "\ndata: ";
    text += http_handling::valid_utf8(json_text::write(data));  // one line: JSON escapes every newline
    text += "\n\n";
    return text;
}

json::value bounded(json::value value) {
    std::string text = json_text::write(value);
    if (text.size() <= kValueLimit) return value;
    return json::value("(" + std::to_string(text.size()) + " bytes of JSON)");
}

json::value arrays_json(const std::vector<boost::shared_ptr<dzArray>>& arrays) {
    json::array list;
    try {
        for (const auto& a : arrays) {
            if (!a) list.emplace_back(nullptr);
            else list.push_back(runtime::array_to_json(*a));
        }
    } catch (const std::exception& e) {
        return json::value(std::string("(cannot be shown as JSON: ") + e.what() + ")");
    }
    return bounded(std::move(list));
}

std::string clock_text(const boost::posix_time::ptime& time) {
    if (time.is_special()) return {};
    const auto tod = time.time_of_day();
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(tod.hours()),
                  static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                  static_cast<int>(tod.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second()));
    return text;
}

class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(tcp::socket& socket, std::shared_ptr<EventHub> hub, std::shared_ptr<void> owner)
        : socket_(socket), executor_(socket.get_executor()), hub_(std::move(hub)), owner_(std::move(owner)) {}

    // On the socket's executor.
    void start() {
        std::weak_ptr<EventStream> weak = shared_from_this();
        // Subscribed before the header goes out, so that whatever happens
        // once the page sees the stream open is on it.
        logs_ = Subscription(hub_->subscribe(LogHandler([weak](const LogEventInfo& e) {
            if (auto self = weak.lock()) self->on_log(e);
        })));
        requests_ = Subscription(hub_->subscribe(RequestHandler([weak](const RequestEvent& e) {
            if (auto self = weak.lock()) self->on_request(e);
        })));
        enqueue(std::string(kHeader, sizeof kHeader - 1));
        read();
    }

private:
    // ---- the hub's delivery thread ----

    void on_log(const LogEventInfo& e) {
        if (e.message == "request answered") answered(e);
        json::object props;
        for (const auto& p : e.properties) props[p.first] = p.second;
        enqueue(sse("log", json::object{{"seq", e.sequence},
                                        {"level", e.level},
                                        {"time", clock_text(e.time)},
                                        {"message", e.message},
                                        {"properties", std::move(props)}}));
    }

    // The answer's status and the duration the session measured, for the
    // page to show beside the call's done event.
    void answered(const LogEventInfo& e) {
        auto id = e.properties.find("request_id");
        if (id == e.properties.end()) return;
        json::object data{{"id", std::atoll(id->second.c_str())}};
        auto status = e.properties.find("status");
        if (status != e.properties.end()) data["status"] = std::atoi(status->second.c_str());
        auto duration = e.properties.find("duration_ms");
        if (duration != e.properties.end()) data["ms"] = std::atof(duration->second.c_str());
        enqueue(sse("answered", data));
    }

    void on_request(const RequestEvent& e) {
        if (const RequestStartInfo* start = boost::get<RequestStartInfo>(&e)) {
            std::string remote = start->context ? start->context->remote_endpoint : std::string();
            if (open_.size() >= kOpenRequestLimit) open_.erase(open_.begin());
            open_[start->request_id] = start->function_path;
            json::object data{{"id", start->request_id},
                              {"path", start->function_path},
                              {"resultCount", start->result_count},
                              {"args", arrays_json(start->arguments)}};
            if (!remote.empty()) data["remote"] = remote;
            enqueue(sse("start", data));
            return;
        }
        const RequestDoneInfo& done = boost::get<RequestDoneInfo>(e);
        json::object data{{"id", done.request_id}};
        auto it = open_.find(done.request_id);
        if (it != open_.end()) {
            data["path"] = it->second;
            open_.erase(it);
        }
        if (done.error) data["error"] = runtime::error_to_json(*done.error);
        else data["results"] = arrays_json(done.results);
        enqueue(sse("done", data));
    }

    // ---- any thread ----

    void enqueue(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!owner_) return;
        if (pending_.size() + text.size() > kPendingLimit) {
            ++dropped_;
            return;
        }
        if (dropped_ != 0) {
            pending_ += sse("dropped", json::object{{"count", dropped_}});
            dropped_ = 0;
        }
        pending_ += text;
        if (flush_posted_) return;
        flush_posted_ = true;
        // The owner keeps the io_context alive while this is queued on it.
        net::post(executor_, [self = shared_from_this(), owner = owner_] { self->flush(); });
    }

    // ---- the socket's executor ----

    void flush() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!owner_ || writing_) return;
            if (pending_.empty()) {
                flush_posted_ = false;
                return;
            }
            out_.swap(pending_);
            pending_.clear();
        }
        writing_ = true;
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->writing_ = false;
            self->out_.clear();
            if (ec) return self->end();
            self->flush();
            self->release_if_done();
        });
    }

    // The client sends nothing more; a read ends when it leaves.
    void read() {
        reading_ = true;
        socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) return self->end();
            self->read();
        });
    }

    void end() {
        logs_.cancel();
        requests_.cancel();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_) return release_if_done_locked();
            ended_ = true;
            pending_.clear();
        }
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        release_if_done();
    }

    // The socket belongs to the owner: it stays until no operation of ours
    // is left on it.
    void release_if_done() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_if_done_locked();
    }

    void release_if_done_locked() {
        if (ended_ && !reading_ && !writing_) owner_.reset();
    }

    tcp::socket& socket_;
    net::any_io_executor executor_;
    std::shared_ptr<EventHub> hub_;
    Subscription logs_;
    Subscription requests_;

    std::mutex mutex_;
    std::shared_ptr<void> owner_;  // guarded; null once released
    std::string pending_;          // guarded
    std::size_t dropped_ = 0;      // guarded
    bool flush_posted_ = false;    // guarded
    bool ended_ = false;           // guarded

    // The socket's executor only.
    std::string out_;
    bool writing_ = false;
    bool reading_ = false;
    std::array<char, 1024> discard_{};

    // The hub's delivery thread only.
    std::map<std::int64_t, std::string> open_;  // request id -> function path, until done
};

}  // namespace

void serve_events(tcp::socket& socket, std::shared_ptr<EventHub> hub, std::shared_ptr<void> owner) {
    std::make_shared<EventStream>(socket, std::move(hub), std::move(owner))->start();
}

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
