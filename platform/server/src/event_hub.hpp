// Subscriber lists and the one thread that delivers events to them.
#pragma once

#include <navo/in_vornak/server.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace navo {
namespace in_vornak {

namespace detail {

class SubscriberRegistry;

struct SubscriptionState {
    std::atomic<bool> active{true};
    std::weak_ptr<SubscriberRegistry> registry;
    // Exactly one is set; neither changes after subscription, so a delivery
    // in progress may keep calling it while another thread cancels.
    LogHandler log_handler;
    RequestHandler request_handler;
};

}  // namespace detail

// Events are queued and delivered in order on a thread of the hub's own,
// so neither the I/O threads nor the callers wait for slow handlers, and no
// lock is held while a handler runs: a handler may subscribe, cancel or call
// the server. The queue is bounded; what does not fit is dropped and counted
// in a later "events dropped" warning.
class EventHub {
public:
    EventHub();
    ~EventHub();  // close()
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    std::shared_ptr<detail::SubscriptionState> subscribe(const LogHandler& handler);
    std::shared_ptr<detail::SubscriptionState> subscribe(const RequestHandler& handler);

    void log(const std::string& level, const std::string& message,
             std::map<std::string, std::string> properties = {});
    void request(RequestEvent event);
    bool wants_request_events() const;
    bool wants_log_events() const;
    // A log event nobody listens to: only its sequence number is used up, so
    // a later subscriber still sees how many it missed.
    void skip_log();

    // Delivers what is queued, then ends the delivery thread. Later events
    // are dropped. Must not be called from the delivery thread.
    void close();

private:
    struct Item {
        bool is_log = true;
        bool about_log_handler = false;  // a log handler's own failure: not reported again
        LogEventInfo log;
        RequestEvent request;
    };

    void push(Item item);
    void run();
    void deliver(const Item& item);
    void report_handler_failure(const char* which, const std::string& what, bool from_log_handler);

    std::shared_ptr<detail::SubscriberRegistry> registry_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    static constexpr std::size_t kQueueLimit = 100000;
    std::atomic<std::int64_t> next_sequence_{1};
    std::size_t dropped_ = 0;  // since the last notice
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace in_vornak
}  // namespace navo
