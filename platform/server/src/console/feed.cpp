#include "console.hpp"

#include "../runtime/component_runtime.hpp"
#include "navo/in_vornak/json_text.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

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

json::value arrays_json(const std::vector<boost::shared_ptr<dzArray>>& arrays) {
    // Every element takes at least a character: past the limit there is no
    // need to write the JSON to know it is too long.
    std::size_t elements = 0;
    for (const auto& a : arrays)
        if (a) elements += a->numberOfElements();
    if (elements > kValueLimit) return json::value("(" + std::to_string(elements) + " elements)");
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

void Backlog::push(std::uint64_t id, std::string text) {
    if (max_events_ == 0 || text.size() > max_bytes_) return;
    while (!events_.empty() && (events_.size() >= max_events_ || bytes_ + text.size() > max_bytes_)) {
        bytes_ -= events_.front().second.size();
        events_.pop_front();
    }
    bytes_ += text.size();
    events_.emplace_back(id, std::move(text));
}

std::string Backlog::after(std::uint64_t id, std::size_t* count) const {
    std::string text;
    std::size_t n = 0;
    for (const auto& e : events_) {
        if (e.first <= id) continue;
        text += e.second;
        ++n;
    }
    if (count) *count = n;
    return text;
}

void Backlog::clear() {
    events_.clear();
    bytes_ = 0;
}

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
        if (auto self = weak.lock()) self->on_log(e);
    }), EventHub::Lane::server));
    requests_ = Subscription(hub_.subscribe(RequestHandler([weak](const RequestEvent& e) {
        if (auto self = weak.lock()) self->on_request(e);
    }), EventHub::Lane::server));
}

void Feed::stop() {
    logs_.cancel();
    requests_.cancel();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    backlog_.clear();
}

void Feed::attach(const std::shared_ptr<Sink>& sink, boost::beast::string_view last_event_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t after = 0;
    const auto dot = last_event_id.find('.');
    if (dot != boost::beast::string_view::npos && last_event_id.substr(0, dot) == run_)
        after = std::strtoull(std::string(last_event_id.substr(dot + 1)).c_str(), nullptr, 10);
    std::size_t count = 0;
    std::string replay = backlog_.after(after, &count);
    replay += "event: backlog\ndata: {\"events\":" + std::to_string(count) + "}\n\n";
    sink->send(replay);
    sinks_.push_back(sink);
}

void Feed::detach(const Sink* sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end();) {
        auto s = it->lock();
        if (!s || s.get() == sink) it = sinks_.erase(it);
        else ++it;
    }
}

std::size_t Feed::backlog_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_.size();
}

std::size_t Feed::backlog_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_.bytes();
}

void Feed::publish(const char* event, const std::string& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    const std::uint64_t id = next_id_++;
    std::string text = "id: " + run_ + "." + std::to_string(id) + "\nevent: " + event + "\ndata: ";
    text += http_handling::valid_utf8(data);  // one line: JSON escapes every newline
    text += "\n\n";
    for (const auto& s : sinks_)
        if (auto sink = s.lock()) sink->send(text);
    backlog_.push(id, std::move(text));
}

void Feed::on_log(const LogEventInfo& e) {
    // The answer to a call belongs to the call's row: its status, duration
    // and level go with the call, not as a row of their own.
    auto id = e.properties.find("request_id");
    if (e.message == "request answered" && id != e.properties.end()) {
        json::object data{{"id", std::atoll(id->second.c_str())}};
        auto status = e.properties.find("status");
        if (status != e.properties.end()) data["status"] = std::atoi(status->second.c_str());
        auto duration = e.properties.find("duration_ms");
        if (duration != e.properties.end()) data["ms"] = std::atof(duration->second.c_str());
        data["level"] = e.level;
        data["time"] = clock_text(e.time);
        auto error = e.properties.find("error");
        if (error != e.properties.end()) data["writeError"] = error->second;
        return publish("answered", json_text::write(data));
    }
    // The console's own reads (its page, script and figures, read every few
    // seconds) and scrapes of the figures would crowd out what matters.
    if (e.message == "request answered") {
        auto path = e.properties.find("path");
        auto status = e.properties.find("status");
        if (path != e.properties.end() && path->second.rfind("/~", 0) == 0 && status != e.properties.end() &&
            std::atoi(status->second.c_str()) < 400)
            return;
    }
    json::object props;
    for (const auto& p : e.properties) props[p.first] = p.second;
    publish("log", json_text::write(json::object{{"seq", e.sequence},
                                                {"level", e.level},
                                                {"time", clock_text(e.time)},
                                                {"message", e.message},
                                                {"properties", std::move(props)}}));
}

void Feed::on_request(const RequestEvent& e) {
    if (const RequestStartInfo* start = boost::get<RequestStartInfo>(&e)) {
        std::string remote = start->context ? start->context->remote_endpoint : std::string();
        if (open_.size() >= kOpenRequestLimit) open_.erase(open_.begin());
        open_[start->request_id] = start->function_path;
        json::object data{{"id", start->request_id},
                          {"time", clock_text(start->time)},
                          {"path", start->function_path},
                          {"resultCount", start->result_count},
                          {"args", arrays_json(start->arguments)}};
        if (!remote.empty()) data["remote"] = remote;
        return publish("start", json_text::write(data));
    }
    const RequestDoneInfo& done = boost::get<RequestDoneInfo>(e);
    json::object data{{"id", done.request_id}, {"time", clock_text(done.time)}};
    auto it = open_.find(done.request_id);
    if (it != open_.end()) {
        data["path"] = it->second;
        open_.erase(it);
    }
    if (done.error) data["error"] = error_json(*done.error);
    else data["results"] = arrays_json(done.results);
    publish("done", json_text::write(data));
}

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
