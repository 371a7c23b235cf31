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
#include <functional>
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

// Events are queued and delivered in order on threads of the hub's own, so
// neither the I/O threads nor the callers wait for slow handlers, and no
// lock is held while a handler runs: a handler may subscribe, cancel or call
// the server. The host's subscribers (everything subscribed through the
// server's interface) are served by two threads, run between the host's
// hooks: one calls its log handlers, the other its request handlers, so that
// each kind has a CPU of its own; the server's own subscribers (the
// console's feed) have a third, so that neither side waits for the other.
// A handler is thus only ever called by one thread, in the order the server
// reported its events: a request's start before its done. The host's two
// queues share one bound in count and in bytes, the server's has its own;
// what does not fit is dropped and counted, and an "events dropped" warning
// with the counts by kind is delivered to the log handlers of that side
// ahead of their queue about once a second while drops go on. A request's
// done is queued exactly when its start was.
class EventHub {
public:
    // Between fields that one CPU writes and another reads: two cache lines,
    // since x86 fetches adjacent lines in pairs.
    static constexpr std::size_t kApart = 128;
    static constexpr std::size_t kQueueLimit = 100000;
    static constexpr std::size_t kQueueBytes = 32u << 20;
    static constexpr std::chrono::milliseconds kNoticeInterval{1000};

    enum class Lane { host, server };

    EventHub();
    ~EventHub();  // close()
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Starts the delivery threads; the host lane's runs between the hooks.
    // Until then events queue up.
    void start_delivery(ServerThreadHooks hooks);

    std::shared_ptr<detail::SubscriptionState> subscribe(const LogHandler& handler, Lane lane = Lane::host);
    std::shared_ptr<detail::SubscriptionState> subscribe(const RequestHandler& handler, Lane lane = Lane::host);

    void log(const std::string& level, const std::string& message,
             std::map<std::string, std::string> properties = {});
    void request(RequestEvent event);
    bool wants_request_events() const;
    bool wants_request_events(Lane lane) const;
    bool wants_log_events() const;
    // A log event nobody listens to: only its sequence number is used up, so
    // a later subscriber still sees how many it missed.
    void skip_log();

    // While no page watches the server's own handlers (the console's feed),
    // most of what they are given is never read: only the newest `depth`
    // events would be. keep_recent() has the server lane keep just those,
    // per producing thread, unqueued and undelivered, at little more than
    // their making costs; an event over `max_item_bytes` (which would hold
    // large arrays) has what is kept queued ahead of it, in order, and is
    // queued itself. deliver_recent() stops the keeping and queues what is
    // kept, oldest first, then runs `then` on the lane's thread once they
    // have been delivered; forget_recent() stops it and drops what is kept.
    void keep_recent(std::size_t depth, std::size_t max_item_bytes);
    void deliver_recent(std::function<void()> then);
    void forget_recent();

    // Events dropped since the hub was made, by kind, on any lane.
    metrics::EventDrops dropped_totals() const {
        return {total_dropped_[0].load(std::memory_order_relaxed), total_dropped_[1].load(std::memory_order_relaxed),
                total_dropped_[2].load(std::memory_order_relaxed)};
    }

    // Waits for the handlers already running, drops what is still queued and
    // ends the delivery threads; later events are dropped. Must not be
    // called from a delivery thread.
    void close();

    // What a queued event is taken to cost, its arrays' data included.
    static std::size_t estimate_bytes(const LogEventInfo& event);
    static std::size_t estimate_bytes(const RequestEvent& event);

    struct Item;  // one event, shared by the channels that queue it

private:
    class Channel;
    struct Budget;

    // The channels: the host's log handlers, the host's request handlers,
    // the server's own handlers.
    static constexpr std::size_t kHostLogs = 0, kHostRequests = 1, kServer = 2, kChannels = 3;
    std::size_t channel_of(Lane lane, bool logs) const {
        return lane == Lane::server ? kServer : logs ? kHostLogs : kHostRequests;
    }

    void push(Item* item, std::uint32_t channels);
    std::uint32_t wanting(bool logs) const;

    std::array<std::unique_ptr<Budget>, 2> budgets_;  // the host's, the server's
    std::array<std::unique_ptr<Channel>, kChannels> lanes_;
    // Written by the producers (every log event takes a number): apart from
    // the lanes above, which they read, and closing_, which the delivery
    // threads read at each event.
    alignas(kApart) std::atomic<std::int64_t> next_sequence_{1};
    std::array<std::atomic<std::uint64_t>, 3> total_dropped_{};  // log, start, done
    std::mutex start_mutex_;
    bool started_ = false;  // guarded by start_mutex_
    alignas(kApart) std::atomic<bool> closing_{false};
};

}  // namespace in_vornak
}  // namespace navo
