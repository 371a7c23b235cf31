#include "event_hub.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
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

EventHub::EventHub() : registry_(std::make_shared<detail::SubscriberRegistry>()) {
    thread_ = std::thread([this] { run(); });
}

EventHub::~EventHub() { close(); }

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
    item.is_log = true;
    item.log.level = level;
    item.log.time = boost::posix_time::microsec_clock::local_time();
    item.log.message = message;
    item.log.properties = std::move(properties);
    push(std::move(item));
}

void EventHub::request(RequestEvent event) {
    if (!registry_->has(false)) return;
    Item item;
    item.is_log = false;
    item.request = std::move(event);
    push(std::move(item));
}

void EventHub::push(Item item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (item.is_log) item.log.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    if (closing_) return;
    // Nobody to tell: keep the sequence moving but queue nothing.
    if (item.is_log && !registry_->has(true)) return;
    // Handlers slower than the traffic must not cost unbounded memory.
    if (queue_.size() >= kQueueLimit) {
        ++dropped_;
        return;
    }
    queue_.push_back(std::move(item));
    cv_.notify_one();
}

void EventHub::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ && !thread_.joinable()) return;
        closing_ = true;
        cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void EventHub::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing and drained
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (dropped_ != 0 && queue_.size() < kQueueLimit / 2 && registry_->has(true)) {
            Item notice;
            notice.log.level = "WARN";
            notice.log.time = boost::posix_time::microsec_clock::local_time();
            notice.log.message = "events dropped";
            notice.log.properties = {{"count", std::to_string(dropped_)}};
            notice.log.sequence = next_sequence_++;
            dropped_ = 0;
            queue_.push_back(std::move(notice));
        }
        lock.unlock();
        deliver(item);
        lock.lock();
    }
}

void EventHub::deliver(const Item& item) {
    for (const auto& sub : registry_->snapshot(item.is_log)) {
        if (!sub->active.load()) continue;
        try {
            if (item.is_log) sub->log_handler(item.log);
            else sub->request_handler(item.request);
        } catch (const std::exception& e) {
            if (!item.about_log_handler) report_handler_failure(item.is_log ? "log" : "request", e.what(), item.is_log);
        } catch (...) {
            if (!item.about_log_handler) report_handler_failure(item.is_log ? "log" : "request", "unknown exception", item.is_log);
        }
    }
}

void EventHub::report_handler_failure(const char* which, const std::string& what, bool from_log_handler) {
    Item item;
    item.is_log = true;
    item.about_log_handler = from_log_handler;
    item.log.level = "ERROR";
    item.log.time = boost::posix_time::microsec_clock::local_time();
    item.log.message = std::string("a ") + which + " event handler threw";
    item.log.properties = {{"error", what}};
    // Queued behind the events already waiting, while closing too, so that
    // the failure is still told before the hub ends.
    std::lock_guard<std::mutex> lock(mutex_);
    item.log.sequence = next_sequence_++;
    if (!registry_->has(true)) return;
    queue_.push_back(std::move(item));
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
