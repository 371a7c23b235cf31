#include "event_hub.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <boost/variant/get.hpp>

#include <algorithm>
#include <ctime>
#include <exception>

namespace navo {
namespace in_vornak {

namespace detail {

class SubscriberRegistry {
public:
    void add(const std::shared_ptr<SubscriptionState>& state) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& list = state->log_handler ? logs_ : requests_;
        list.push_back(state);
        (state->log_handler ? log_count_ : request_count_).store(list.size());
    }

    void remove(const SubscriptionState* state) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto* list : {&logs_, &requests_}) {
            auto it = std::find_if(list->begin(), list->end(), [&](const auto& s) { return s.get() == state; });
            if (it != list->end()) list->erase(it);
        }
        log_count_.store(logs_.size());
        request_count_.store(requests_.size());
    }

    std::vector<std::shared_ptr<SubscriptionState>> snapshot(bool logs) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs ? logs_ : requests_;
    }

    bool has(bool logs) const { return (logs ? log_count_ : request_count_).load() != 0; }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SubscriptionState>> logs_;
    std::vector<std::shared_ptr<SubscriptionState>> requests_;
    std::atomic<std::size_t> log_count_{0};
    std::atomic<std::size_t> request_count_{0};
};

}  // namespace detail

namespace {

std::size_t text_bytes(const std::string& text) {
    // Short texts live inside the string object itself.
    return sizeof(std::string) + (text.capacity() > 15 ? text.capacity() + 1 : 0);
}

std::size_t arrays_bytes(const std::vector<boost::shared_ptr<dzArray>>& arrays) {
    std::size_t bytes = arrays.capacity() * sizeof(boost::shared_ptr<dzArray>);
    for (const auto& a : arrays) {
        if (!a) continue;
        // The array, its control block, its dimensions and its data.
        bytes += sizeof(dzArray) + 32 + a->dims().capacity() * sizeof(std::size_t) + a->numberOfBytes();
    }
    return bytes;
}

struct RequestBytes : boost::static_visitor<std::size_t> {
    std::size_t operator()(const RequestStartInfo& s) const {
        std::size_t bytes = text_bytes(s.function_path) + arrays_bytes(s.arguments);
        if (s.context)
            bytes += sizeof(RequestContext) + 32 + text_bytes(s.context->component) + text_bytes(s.context->function) +
                     text_bytes(s.context->remote_endpoint);
        return bytes;
    }
    std::size_t operator()(const RequestDoneInfo& d) const {
        std::size_t bytes = arrays_bytes(d.results);
        if (d.error) {
            bytes += text_bytes(d.error->identifier) + text_bytes(d.error->message) +
                     d.error->stack.capacity() * sizeof(ErrorInfo::StackFrame);
            for (const auto& f : d.error->stack) bytes += text_bytes(f.file) + text_bytes(f.name);
        }
        return bytes;
    }
};

// Local wall-clock time without localtime_r on every event: it takes a
// process-wide lock, which the I/O threads would queue on. The offset is
// read again each new second, so a change of zone rules shows within one.
boost::posix_time::ptime local_now() {
    static std::atomic<std::int64_t> offset_second{-1};
    static std::atomic<long> offset{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const std::int64_t second = micros / 1000000;
    if (offset_second.load(std::memory_order_acquire) != second) {
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&t, &local);
        offset.store(local.tm_gmtoff, std::memory_order_relaxed);
        offset_second.store(second, std::memory_order_release);
    }
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch + boost::posix_time::microseconds(micros) + boost::posix_time::seconds(offset.load(std::memory_order_relaxed));
}

std::int64_t request_id(const RequestEvent& event) {
    if (const auto* s = boost::get<RequestStartInfo>(&event)) return s->request_id;
    return boost::get<RequestDoneInfo>(event).request_id;
}

}  // namespace

std::size_t EventHub::estimate_bytes(const LogEventInfo& event) {
    std::size_t bytes = sizeof(Item) + text_bytes(event.level) + text_bytes(event.message);
    for (const auto& p : event.properties) bytes += 48 + text_bytes(p.first) + text_bytes(p.second);  // map node
    return bytes;
}

std::size_t EventHub::estimate_bytes(const RequestEvent& event) {
    return sizeof(Item) + boost::apply_visitor(RequestBytes(), event);
}

EventHub::EventHub() : registry_(std::make_shared<detail::SubscriberRegistry>()) {}

EventHub::~EventHub() { close(); }

void EventHub::start_delivery(ServerThreadHooks hooks) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable() || closing_.load()) return;
    thread_ = std::thread([this, hooks = std::move(hooks)] { detail::run_hooked(hooks, ServerThread::events, [this] { run(); }); });
}

std::shared_ptr<detail::SubscriptionState> EventHub::subscribe(const LogHandler& handler) {
    auto state = std::make_shared<detail::SubscriptionState>();
    state->registry = registry_;
    state->log_handler = handler;
    if (!state->log_handler) state->log_handler = [](const LogEventInfo&) {};
    registry_->add(state);
    return state;
}

std::shared_ptr<detail::SubscriptionState> EventHub::subscribe(const RequestHandler& handler) {
    auto state = std::make_shared<detail::SubscriptionState>();
    state->registry = registry_;
    state->request_handler = handler;
    if (!state->request_handler) state->request_handler = [](const RequestEvent&) {};
    registry_->add(state);
    return state;
}

bool EventHub::wants_request_events() const { return registry_->has(false); }

bool EventHub::wants_log_events() const { return registry_->has(true); }

void EventHub::skip_log() { next_sequence_.fetch_add(1, std::memory_order_relaxed); }

void EventHub::log(const std::string& level, const std::string& message,
                   std::map<std::string, std::string> properties) {
    if (!registry_->has(true)) return skip_log();
    Item item;
    item.kind = Kind::log;
    item.log.level = level;
    item.log.time = local_now();
    item.log.message = message;
    item.log.properties = std::move(properties);
    item.bytes = estimate_bytes(item.log);
    push(std::move(item));
}

void EventHub::request(RequestEvent event) {
    // A done whose start was seen is still wanted, to close its pair.
    if (!registry_->has(false) && tracked_.load(std::memory_order_relaxed) == 0) return;
    // Stamped here, where the I/O thread reports it, not when it is delivered.
    if (auto* start = boost::get<RequestStartInfo>(&event)) start->time = local_now();
    else boost::get<RequestDoneInfo>(event).time = local_now();
    Item item;
    item.kind = event.which() == 0 ? Kind::start : Kind::done;
    item.bytes = estimate_bytes(event);
    item.request = std::move(event);
    push(std::move(item));
}

bool EventHub::has_room(const Item& item) const {
    return queued_count_.load(std::memory_order_relaxed) < kQueueLimit &&
           queued_bytes_.load(std::memory_order_relaxed) + item.bytes <= kQueueBytes;
}

void EventHub::push(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (item.kind) {
        case Kind::log:
            item.log.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
            if (closing_.load()) return;
            // Nobody to tell: keep the sequence moving but queue nothing.
            if (!registry_->has(true)) return;
            if (!has_room(item)) {
                ++dropped_.log;
                total_dropped_[0].fetch_add(1, std::memory_order_relaxed);
                drops_pending_.store(true, std::memory_order_release);
                return;
            }
            break;
        case Kind::start: {
            if (closing_.load() || !registry_->has(false)) return;
            const std::int64_t id = request_id(item.request);
            if (!has_room(item)) {
                dropped_starts_.insert(id);
                ++dropped_.start;
                total_dropped_[1].fetch_add(1, std::memory_order_relaxed);
                drops_pending_.store(true, std::memory_order_release);
            } else {
                open_starts_.insert(id);
            }
            tracked_.store(open_starts_.size() + dropped_starts_.size(), std::memory_order_relaxed);
            if (dropped_starts_.count(id)) return;
            break;
        }
        case Kind::done: {
            const std::int64_t id = request_id(item.request);
            const bool opened = open_starts_.erase(id) != 0;
            const bool start_dropped = !opened && dropped_starts_.erase(id) != 0;
            tracked_.store(open_starts_.size() + dropped_starts_.size(), std::memory_order_relaxed);
            if (closing_.load()) return;
            if (start_dropped) {
                ++dropped_.done;
                total_dropped_[2].fetch_add(1, std::memory_order_relaxed);
                drops_pending_.store(true, std::memory_order_release);
            }
            // A done goes wherever its start went, past the bounds if need
            // be: at most one per request in flight. One whose start was
            // never queued (nobody listened then) is not a pair either.
            if (!opened || !registry_->has(false)) return;
            break;
        }
    }
    queued_bytes_.fetch_add(item.bytes, std::memory_order_relaxed);
    queued_count_.fetch_add(1, std::memory_order_relaxed);
    queue_.push_back(std::move(item));
    if (consumer_waiting_) cv_.notify_one();
}

void EventHub::close() {
    std::deque<Item> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_.store(true);
        dropped.swap(queue_);
        cv_.notify_all();
    }
    // Nobody can hear these any more; the delivery in progress, if any, is
    // all that is waited for.
    dropped.clear();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

EventHub::Item EventHub::make_notice(const Drops& drops) {
    Item notice;
    notice.kind = Kind::log;
    notice.log.level = "WARN";
    notice.log.time = local_now();
    notice.log.message = "events dropped";
    notice.log.properties = {{"count", std::to_string(drops.total())},
                             {"log", std::to_string(drops.log)},
                             {"request_start", std::to_string(drops.start)},
                             {"request_done", std::to_string(drops.done)}};
    notice.log.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    return notice;
}

void EventHub::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::deque<Item> batch;
    while (!closing_.load()) {
        if (notice_due(std::chrono::steady_clock::now())) {
            deliver_notice(lock);
            continue;
        }
        if (queue_.empty()) {
            consumer_waiting_ = true;
            cv_.wait(lock);
            consumer_waiting_ = false;
            continue;
        }
        // The whole queue at once: the producers meet the lock once per
        // batch, not once per event.
        batch.swap(queue_);
        lock.unlock();
        while (!batch.empty() && !closing_.load()) {
            {
                Item item = std::move(batch.front());
                batch.pop_front();
                deliver(item);
                queued_bytes_.fetch_sub(item.bytes, std::memory_order_relaxed);
                queued_count_.fetch_sub(1, std::memory_order_relaxed);
            }
            // last_notice_ is this thread's alone: the lock only once one is due.
            if (drops_pending_.load(std::memory_order_acquire) &&
                std::chrono::steady_clock::now() - last_notice_ >= kNoticeInterval) {
                lock.lock();
                if (notice_due(std::chrono::steady_clock::now())) deliver_notice(lock);
                lock.unlock();
            }
        }
        batch.clear();  // what closing left undelivered
        lock.lock();
    }
}

bool EventHub::notice_due(std::chrono::steady_clock::time_point now) const {
    return dropped_.total() != 0 && (queued_count_.load(std::memory_order_relaxed) == 0 || now - last_notice_ >= kNoticeInterval);
}

void EventHub::deliver_notice(std::unique_lock<std::mutex>& lock) {
    // Told ahead of the queue, so that it comes while the load goes on.
    const Drops drops = std::exchange(dropped_, Drops{});
    drops_pending_.store(false, std::memory_order_release);
    last_notice_ = std::chrono::steady_clock::now();
    Item notice = make_notice(drops);
    lock.unlock();
    deliver(notice);
    lock.lock();
}

void EventHub::deliver(const Item& item) {
    const bool is_log = item.kind == Kind::log;
    for (const auto& sub : registry_->snapshot(is_log)) {
        if (closing_.load()) return;
        if (!sub->active.load()) continue;
        try {
            if (is_log) sub->log_handler(item.log);
            else sub->request_handler(item.request);
        } catch (const std::exception& e) {
            if (!item.about_log_handler) report_handler_failure(is_log ? "log" : "request", e.what(), is_log);
        } catch (...) {
            if (!item.about_log_handler) report_handler_failure(is_log ? "log" : "request", "unknown exception", is_log);
        }
    }
}

void EventHub::report_handler_failure(const char* which, const std::string& what, bool from_log_handler) {
    Item item;
    item.kind = Kind::log;
    item.about_log_handler = from_log_handler;
    item.log.level = "ERROR";
    item.log.time = local_now();
    item.log.message = std::string("a ") + which + " event handler threw";
    item.log.properties = {{"error", what}};
    item.bytes = estimate_bytes(item.log);
    push(std::move(item));
}

}  // namespace in_vornak
}  // namespace navo

// ---- Subscription ------------------------------------------------------

namespace navo {
namespace in_vornak {

Subscription::Subscription() = default;
Subscription::Subscription(std::shared_ptr<detail::SubscriptionState> state) : state_(std::move(state)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
Subscription::~Subscription() = default;

bool Subscription::is_active() const { return state_ && state_->active.load(); }

void Subscription::cancel() {
    if (!state_) return;
    state_->active.store(false);
    // A delivery in progress holds its own reference to the state, so the
    // handler stays alive until it returns.
    if (auto registry = state_->registry.lock()) registry->remove(state_.get());
}

}  // namespace in_vornak
}  // namespace navo
