// Subscriber lists and the one thread that delivers events to them.
#pragma once

#include "metrics.hpp"

#include <navo/in_vornak/server.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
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

// Runs `body` between the host's hooks for that thread.
template <typename Body>
void run_hooked(const ServerThreadHooks& hooks, ServerThread which, Body&& body) {
    struct Ending {
        const ServerThreadHooks& hooks;
        ServerThread which;
        ~Ending() {
            if (hooks.ending) hooks.ending(which);
        }
    };
    if (hooks.started) hooks.started(which);
    Ending ending{hooks, which};
    body();
}

}  // namespace detail

// Events are queued and delivered in order on a thread of the hub's own,
// so neither the I/O threads nor the callers wait for slow handlers, and no
// lock is held while a handler runs: a handler may subscribe, cancel or call
// the server. The queue is bounded in count and in bytes; what does not fit
// is dropped and counted, and a "events dropped" warning with the counts by
// kind is delivered ahead of the queue about once a second while drops go
// on. A request's done is queued exactly when its start was.
class EventHub {
public:
    static constexpr std::size_t kQueueLimit = 100000;
    static constexpr std::size_t kQueueBytes = 32u << 20;
    static constexpr std::chrono::milliseconds kNoticeInterval{1000};

    EventHub();
    ~EventHub();  // close()
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Starts the delivery thread, which runs between the hooks. Until then
    // events queue up.
    void start_delivery(ServerThreadHooks hooks);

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

    // Events dropped since the hub was made, by kind.
    metrics::EventDrops dropped_totals() const {
        return {total_dropped_[0].load(std::memory_order_relaxed), total_dropped_[1].load(std::memory_order_relaxed),
                total_dropped_[2].load(std::memory_order_relaxed)};
    }

    // Waits for a handler already running, drops what is still queued and
    // ends the delivery thread; later events are dropped. Must not be called
    // from the delivery thread.
    void close();

    // What a queued event is taken to cost, its arrays' data included.
    static std::size_t estimate_bytes(const LogEventInfo& event);
    static std::size_t estimate_bytes(const RequestEvent& event);

private:
    enum class Kind { log, start, done };
    struct Item {
        Kind kind = Kind::log;
        bool about_log_handler = false;  // a log handler's own failure: not reported again
        std::size_t bytes = 0;
        LogEventInfo log;
        RequestEvent request;
    };
    struct Drops {
        std::size_t log = 0;
        std::size_t start = 0;
        std::size_t done = 0;
        std::size_t total() const { return log + start + done; }
    };

    void push(Item item);
    bool has_room(const Item& item) const;
    void run();
    bool notice_due(std::chrono::steady_clock::time_point now) const;  // with mutex_
    void deliver_notice(std::unique_lock<std::mutex>& lock);          // takes and gives back mutex_
    void deliver(const Item& item);
    Item make_notice(const Drops& drops);
    void report_handler_failure(const char* which, const std::string& what, bool from_log_handler);

    std::shared_ptr<detail::SubscriberRegistry> registry_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    // Queued or in the batch being delivered; changed by the producers
    // under mutex_, by the delivery thread without it.
    std::atomic<std::size_t> queued_count_{0};
    std::atomic<std::size_t> queued_bytes_{0};
    std::atomic<bool> drops_pending_{false};
    // Request ids whose start is queued or delivered and whose done has not
    // come yet, and those whose start was dropped: their dones follow suit.
    std::unordered_set<std::int64_t> open_starts_;
    std::unordered_set<std::int64_t> dropped_starts_;
    std::atomic<std::size_t> tracked_{0};
    Drops dropped_;  // since the last notice
    std::array<std::atomic<std::uint64_t>, 3> total_dropped_{};  // log, start, done
    std::chrono::steady_clock::time_point last_notice_{};
    std::atomic<std::int64_t> next_sequence_{1};
    bool consumer_waiting_ = false;
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace in_vornak
}  // namespace navo
