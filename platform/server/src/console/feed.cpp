#include "console.hpp"

#include "../runtime/component_runtime.hpp"
#include "navo/in_vornak/json_text.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/json.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace navo {
namespace in_vornak {
namespace console {

namespace json = boost::json;

namespace {

// Arguments and results larger than this are summarised; the page is for
// watching traffic, not for moving data.
constexpr std::size_t kValueLimit = 2048;
// Starts whose done event never came are forgotten past this many.
constexpr std::size_t kOpenRequestLimit = 4096;

json::value bounded(json::value value) {
    std::string text = json_text::write(value);
    if (text.size() <= kValueLimit) return value;
    return json::value("(" + std::to_string(text.size()) + " bytes of JSON)");
}

// `not_built`: the elements of arrays the server did not build, since
// they are more than shown.
json::value arrays_json(const std::vector<boost::shared_ptr<dzArray>>& arrays, std::size_t not_built) {
    // Every element takes at least a character: past the limit there is no
    // need to write the JSON to know it is too long.
    std::size_t elements = not_built;
    for (const auto& a : arrays)
        if (a) elements += a->numberOfElements();
    if (elements > kShownElements) return json::value("(" + std::to_string(elements) + " elements)");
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

json::value error_json(const ErrorInfo& error) {
    json::value value = runtime::error_to_json(error);
    // A stack from a function is the function's to make as long as it likes.
    if (json_text::write(value).size() > 4 * kValueLimit) {
        ErrorInfo shorter = error;
        if (shorter.message.size() > kValueLimit) shorter.message.resize(kValueLimit);
        if (shorter.stack.size() > 32) shorter.stack.resize(32);
        value = runtime::error_to_json(shorter);
    }
    return value;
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

}  // namespace

// ---- Backlog -------------------------------------------------------------

void Backlog::make_room(std::size_t bytes) {
    while (!events_.empty() && (events_.size() >= max_events_ || bytes_ + bytes > max_bytes_)) {
        bytes_ -= events_.front().bytes;
        events_.pop_front();
    }
}

void Backlog::push(std::uint64_t id, std::string text) {
    if (max_events_ == 0 || text.size() > max_bytes_) return;
    make_room(text.size());
    bytes_ += text.size();
    const std::size_t size = text.size();
    events_.push_back(Entry{id, std::move(text), nullptr, size});
}

void Backlog::push(std::uint64_t id, std::unique_ptr<Pending> event) {
    const std::size_t least = event->at_least();
    if (max_events_ == 0 || least > max_bytes_) return;
    make_room(least);
    bytes_ += least;
    events_.push_back(Entry{id, std::string(), std::move(event), least});
}

void Backlog::write_pending(const Writer& write) {
    bool wrote = false;
    for (Entry& e : events_) {
        if (!e.pending) continue;
        e.text = write(e.id, *e.pending);
        e.pending.reset();
        e.bytes = e.text.size();
        wrote = true;
    }
    if (!wrote) return;
    // Written, some take more than they were counted for: the newest that
    // fit stay, and one over the whole bound alone goes as on push.
    std::deque<Entry> kept;
    std::size_t bytes = 0;
    for (auto it = events_.rbegin(); it != events_.rend() && kept.size() < max_events_; ++it) {
        if (it->bytes > max_bytes_) continue;
        if (bytes + it->bytes > max_bytes_) break;
        bytes += it->bytes;
        kept.push_front(std::move(*it));
    }
    events_.swap(kept);
    bytes_ = bytes;
}

std::string Backlog::after(std::uint64_t id, std::size_t* count) const {
    std::string text;
    std::size_t n = 0;
    for (const auto& e : events_) {
        if (e.id <= id || e.pending) continue;
        text += e.text;
        ++n;
    }
    if (count) *count = n;
    return text;
}

void Backlog::clear() {
    events_.clear();
    bytes_ = 0;
}

// ---- What the feed keeps of each event ------------------------------------

namespace {

// An event as the feed got it, written when a page needs it.
class FeedEvent : public Backlog::Pending {
public:
    virtual const char* name() const = 0;
    virtual std::string data() const = 0;
};

// Every frame carries its id, event name and data lines: at least this much.
constexpr std::size_t kFrameBytes = 32;
// Calls with more than this in arguments or results are written at once,
// so that the backlog holds no large arrays alive.
constexpr std::size_t kKeptUnwritten = 4 * kValueLimit;

class LogEvent final : public FeedEvent {
public:
    explicit LogEvent(const LogEventInfo& e) : e_(e) {}
    const char* name() const override { return "log"; }
    std::size_t at_least() const override {
        std::size_t n = kFrameBytes + e_.level.size() + e_.message.size();
        for (const auto& p : e_.properties) n += p.first.size() + p.second.size();
        return n;
    }
    std::string data() const override {
        json::object props;
        for (const auto& p : e_.properties) props[p.first] = p.second;
        return json_text::write(json::object{{"seq", e_.sequence},
                                             {"level", e_.level},
                                             {"time", clock_text(e_.time)},
                                             {"message", e_.message},
                                             {"properties", std::move(props)}});
    }

private:
    const LogEventInfo e_;
};

// The answer to a call: its status, duration and level go with the call's
// row, not as a row of their own.
class AnsweredEvent final : public FeedEvent {
public:
    explicit AnsweredEvent(const LogEventInfo& e, const std::string& request_id)
        : id_(std::atoll(request_id.c_str())), level_(e.level), time_(e.time) {
        auto status = e.properties.find("status");
        if (status != e.properties.end()) status_ = std::atoi(status->second.c_str());
        auto duration = e.properties.find("duration_ms");
        if (duration != e.properties.end()) ms_ = std::atof(duration->second.c_str());
        auto error = e.properties.find("error");
        if (error != e.properties.end()) error_ = error->second;
    }
    const char* name() const override { return "answered"; }
    std::size_t at_least() const override { return kFrameBytes + level_.size() + (error_ ? error_->size() : 0); }
    std::string data() const override {
        json::object data{{"id", id_}};
        if (status_) data["status"] = *status_;
        if (ms_) data["ms"] = *ms_;
        data["level"] = level_;
        data["time"] = clock_text(time_);
        if (error_) data["writeError"] = *error_;
        return json_text::write(data);
    }

private:
    std::int64_t id_;
    boost::optional<int> status_;
    boost::optional<double> ms_;
    std::string level_;
    boost::posix_time::ptime time_;
    boost::optional<std::string> error_;
};

class StartEvent final : public FeedEvent {
public:
    explicit StartEvent(const RequestStartInfo& e) : e_(e) {}
    const char* name() const override { return "start"; }
    std::size_t at_least() const override { return kFrameBytes + e_.function_path.size(); }
    std::string data() const override {
        std::string remote = e_.context ? e_.context->remote_endpoint : std::string();
        json::object data{{"id", e_.request_id},
                          {"time", clock_text(e_.time)},
                          {"path", e_.function_path},
                          {"resultCount", e_.result_count},
                          {"args", arrays_json(e_.arguments, e_.elements_not_built)}};
        if (!remote.empty()) data["remote"] = remote;
        return json_text::write(data);
    }

private:
    const RequestStartInfo e_;
};

class DoneEvent final : public FeedEvent {
public:
    DoneEvent(const RequestDoneInfo& e, boost::optional<std::string> path) : e_(e), path_(std::move(path)) {}
    const char* name() const override { return "done"; }
    std::size_t at_least() const override { return kFrameBytes + (path_ ? path_->size() : 0); }
    std::string data() const override {
        json::object data{{"id", e_.request_id}, {"time", clock_text(e_.time)}};
        if (path_) data["path"] = *path_;
        if (e_.error) data["error"] = error_json(*e_.error);
        else data["results"] = arrays_json(e_.results, e_.elements_not_built);
        return json_text::write(data);
    }

private:
    const RequestDoneInfo e_;
    const boost::optional<std::string> path_;
};

}  // namespace

// ---- Feed ----------------------------------------------------------------

Feed::Feed(EventHub& hub, std::size_t backlog_events, std::size_t backlog_bytes)
    : hub_(hub), backlog_(backlog_events, backlog_bytes) {}

void Feed::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        next_id_ = 1;
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        run_ = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    }
    std::weak_ptr<Feed> weak = shared_from_this();
    // On the server's own lane: writing the stream's text never holds up the
    // host's listeners, nor they it.
    logs_ = Subscription(hub_.subscribe(LogHandler([weak](const LogEventInfo& e) {
        if (auto self = weak.lock()) {
            self->arriving();
            self->on_log(e);
            self->handled();
        }
    }), EventHub::Lane::server));
    requests_ = Subscription(hub_.subscribe(RequestHandler([weak](const RequestEvent& e) {
        if (auto self = weak.lock()) {
            self->arriving();
            self->on_request(e);
            self->handled();
        }
    }), EventHub::Lane::server));
    std::lock_guard<std::mutex> lock(mutex_);
    if (sinks_.empty() && joining_.empty()) hub_.keep_recent(backlog_.max_events(), kKeptUnwritten);
}

// While no page is open nothing waits for the backlog, and a thread woken
// for every event (the server's lane wakes its thread when an event comes
// to an empty queue) would cost the server's CPUs more than the events
// themselves: woken, the feed rests a moment after the event, and what
// comes meanwhile queues up and is taken in one go, without waking anyone.
// Between events of one batch there is no rest.
void Feed::arriving() { woken_ = std::chrono::steady_clock::now() - handled_at_ > kWokenGap; }

void Feed::handled() {
    if (woken_ && !has_pages()) std::this_thread::sleep_for(kRest);
    handled_at_ = std::chrono::steady_clock::now();
}

void Feed::stop() {
    logs_.cancel();
    requests_.cancel();
    std::lock_guard<std::mutex> lock(mutex_);
    hub_.forget_recent();
    running_ = false;
    backlog_.clear();
}

void Feed::attach(const std::shared_ptr<Sink>& sink, boost::beast::string_view last_event_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t after = 0;
    const auto dot = last_event_id.find('.');
    if (dot != boost::beast::string_view::npos && last_event_id.substr(0, dot) == run_)
        after = std::strtoull(std::string(last_event_id.substr(dot + 1)).c_str(), nullptr, 10);
    joining_.push_back(Joining{sink, after});
    count_pages();
    // Under the lock, so that a page leaving at the same time cannot have
    // the hub keep again once this one is in.
    std::weak_ptr<Feed> weak = shared_from_this();
    hub_.deliver_recent([weak] {
        if (auto self = weak.lock()) self->welcome();
    });
}

void Feed::welcome() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (joining_.empty()) return;
    backlog_.write_pending([this](std::uint64_t id, const Backlog::Pending& pending) {
        const auto& event = static_cast<const FeedEvent&>(pending);
        return frame(id, event.name(), event.data());
    });
    for (const Joining& j : joining_) {
        auto sink = j.sink.lock();
        if (!sink) continue;
        std::size_t count = 0;
        std::string replay = backlog_.after(j.after, &count);
        replay += "event: backlog\ndata: {\"events\":" + std::to_string(count) + "}\n\n";
        sink->send(replay);
        sinks_.push_back(sink);
    }
    joining_.clear();
    count_pages();
}

void Feed::detach(const Sink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end();) {
        auto s = it->lock();
        if (!s || s.get() == sink) it = sinks_.erase(it);
        else ++it;
    }
    for (auto it = joining_.begin(); it != joining_.end();) {
        auto s = it->sink.lock();
        if (!s || s.get() == sink) it = joining_.erase(it);
        else ++it;
    }
    count_pages();
    // Nobody watches: back to keeping only the newest.
    if (running_ && sinks_.empty() && joining_.empty()) hub_.keep_recent(backlog_.max_events(), kKeptUnwritten);
}

void Feed::count_pages() { pages_.store(sinks_.size() + joining_.size(), std::memory_order_relaxed); }

std::size_t Feed::backlog_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_.size();
}

std::size_t Feed::backlog_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_.bytes();
}

std::string Feed::frame(std::uint64_t id, const char* event, const std::string& data) const {
    std::string text = "id: " + run_ + "." + std::to_string(id) + "\nevent: " + event + "\ndata: ";
    text += http_handling::valid_utf8(data);  // one line: JSON escapes every newline
    text += "\n\n";
    return text;
}

void Feed::publish(const char* event, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    const std::uint64_t id = next_id_++;
    send_and_keep(id, frame(id, event, data));
}

void Feed::publish(std::unique_ptr<Backlog::Pending> pending) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    const std::uint64_t id = next_id_++;
    if (sinks_.empty()) return backlog_.push(id, std::move(pending));
    const auto& event = static_cast<const FeedEvent&>(*pending);
    send_and_keep(id, frame(id, event.name(), event.data()));
}

// With mutex_ held: to every open stream, then into the backlog.
void Feed::send_and_keep(std::uint64_t id, std::string text) {
    for (const auto& s : sinks_)
        if (auto sink = s.lock()) sink->send(text);
    backlog_.push(id, std::move(text));
}

void Feed::on_log(const LogEventInfo& e) {
    if (e.message == "request answered") {
        auto id = e.properties.find("request_id");
        if (id != e.properties.end()) return publish(std::make_unique<AnsweredEvent>(e, id->second));
        // The console's own reads (its page, script and figures, read every few
        // seconds) and scrapes of the figures would crowd out what matters.
        auto path = e.properties.find("path");
        auto status = e.properties.find("status");
        if (path != e.properties.end() && path->second.rfind("/~", 0) == 0 && status != e.properties.end() &&
            std::atoi(status->second.c_str()) < 400)
            return;
    }
    publish(std::make_unique<LogEvent>(e));
}

void Feed::on_request(const RequestEvent& e) {
    // Large arguments or results are written at once, to their bounded form.
    const bool large = EventHub::estimate_bytes(e) > kKeptUnwritten;
    if (const RequestStartInfo* start = boost::get<RequestStartInfo>(&e)) {
        if (open_.size() >= kOpenRequestLimit) open_.erase(open_.begin());
        open_[start->request_id] = start->function_path;
        auto event = std::make_unique<StartEvent>(*start);
        if (large) return publish(event->name(), event->data());
        return publish(std::move(event));
    }
    const RequestDoneInfo& done = boost::get<RequestDoneInfo>(e);
    boost::optional<std::string> path;
    auto it = open_.find(done.request_id);
    if (it != open_.end()) {
        path = std::move(it->second);
        open_.erase(it);
    }
    auto event = std::make_unique<DoneEvent>(done, std::move(path));
    if (large) return publish(event->name(), event->data());
    publish(std::move(event));
}

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
