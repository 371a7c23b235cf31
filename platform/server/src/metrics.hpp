// Figures of the server's work, kept always: per function (calls, errors by
// identifier, calls running and waiting, a latency histogram, processes) and
// per server (connections, answers by status). Updating one is a relaxed
// atomic add on an object found once, when a function's pool is made; only
// registering a function and writing the exposition take a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace navo {
namespace in_vornak {
namespace metrics {

// False only in a benchmark build (CMake option CORVEX_FIGURES=OFF), which
// measures the server without them: every update below is then nothing,
// and GET /~metrics shows zeros.
#ifdef CORVEX_NO_FIGURES
constexpr bool kKept = false;
#else
constexpr bool kKept = true;
#endif

// Counters written on the request path are kept in shards, one cache line
// apart, each thread adding to its own (threads take shards in turn): the
// I/O threads answering at once would otherwise pass one line between their
// CPUs at every addition. A scrape sums them.
constexpr std::size_t kShards = 8;
inline std::size_t my_shard() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return mine;
}

// Upper bounds of the latency buckets: 4 per decade (1, 1.8, 3.2, 5.6) from
// 10 us to 1000 s, so that each spans a factor of about 1.8.
constexpr std::size_t kBuckets = 33;
extern const std::array<std::int64_t, kBuckets> kBucketBoundsNs;
extern const std::array<const char*, kBuckets> kBucketLabels;  // the bounds in seconds, as `le` shows them
// The first bucket whose bound is at least `ns`; kBuckets for past the last.
std::size_t bucket_of(std::int64_t ns);

// Counts by identifier, without a lock: a bounded table whose entries, once
// placed, never move or go. Identifiers past the table's room are counted
// together.
class IdentifierCounts {
public:
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::size_t kLongest = 256;  // bytes kept of an identifier

    IdentifierCounts() = default;
    ~IdentifierCounts();
    IdentifierCounts(const IdentifierCounts&) = delete;
    IdentifierCounts& operator=(const IdentifierCounts&) = delete;

    void add(const std::string& identifier);

    // Calls f(identifier, count) for each one counted, then f("(other)",
    // count) when the table overflowed.
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& slot : entries_) {
            const Entry* e = slot.load(std::memory_order_acquire);
            if (!e) break;
            f(e->identifier, e->count.load(std::memory_order_relaxed));
        }
        const std::uint64_t other = other_.load(std::memory_order_relaxed);
        if (other) f(std::string("(other)"), other);
    }

private:
    struct Entry {
        explicit Entry(std::string id) : identifier(std::move(id)) {}
        const std::string identifier;
        std::atomic<std::uint64_t> count{0};
    };
    std::array<std::atomic<Entry*>, kCapacity> entries_{};
    std::atomic<std::uint64_t> other_{0};
};

// How a function's process ended.
enum class ProcessEnd : std::size_t {
    exited,   // by itself, with status 0
    crashed,  // by itself, with another status or a signal
    idle,     // by the server, after its idle time
    ended,    // by the server, for any other reason
};
constexpr std::size_t kProcessEnds = 4;
const char* process_end_name(ProcessEnd end);

// One function's figures. Fields written on the request path sit apart from
// those written by its processes' threads.
struct FunctionFigures {
    FunctionFigures(std::string component_name, std::string function_name)
        : component(std::move(component_name)), function(std::move(function_name)) {}

    const std::string component;
    const std::string function;

    void call_started() {
        if (kKept) shards_[my_shard()].calls.fetch_add(1, std::memory_order_relaxed);
    }
    // `error` is the identifier of a failed call, null for a success.
    void call_done(std::chrono::nanoseconds took, const std::string* error) {
        if (!kKept) return;
        const std::int64_t ns = took.count() < 0 ? 0 : static_cast<std::int64_t>(took.count());
        CallShard& shard = shards_[my_shard()];
        shard.buckets[bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
        shard.duration_ns.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
        if (error) errors.add(*error);
    }
    // Sums over the shards, as a scrape reads them.
    std::uint64_t calls() const {
        std::uint64_t n = 0;
        for (const CallShard& s : shards_) n += s.calls.load(std::memory_order_relaxed);
        return n;
    }
    std::uint64_t bucket(std::size_t i) const {  // i <= kBuckets, the last past every bound
        std::uint64_t n = 0;
        for (const CallShard& s : shards_) n += s.buckets[i].load(std::memory_order_relaxed);
        return n;
    }
    std::uint64_t duration_ns() const {
        std::uint64_t n = 0;
        for (const CallShard& s : shards_) n += s.duration_ns.load(std::memory_order_relaxed);
        return n;
    }
    void set_waiting(std::size_t n) {
        if (kKept) waiting.store(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    }
    void process_started() {
        if (!kKept) return;
        processes_started.fetch_add(1, std::memory_order_relaxed);
        processes_running.fetch_add(1, std::memory_order_relaxed);
    }
    void process_ended(ProcessEnd how) {
        if (!kKept) return;
        processes_ended[static_cast<std::size_t>(how)].fetch_add(1, std::memory_order_relaxed);
        processes_running.fetch_sub(1, std::memory_order_relaxed);
    }

    struct alignas(64) CallShard {
        std::atomic<std::uint64_t> calls{0};
        std::atomic<std::uint64_t> duration_ns{0};
        std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets{};  // the last: past every bound
    };
    std::array<CallShard, kShards> shards_{};
    alignas(64) std::atomic<std::int64_t> waiting{0};
    IdentifierCounts errors;
    alignas(64) std::atomic<std::int64_t> processes_running{0};
    std::atomic<std::uint64_t> processes_started{0};
    std::array<std::atomic<std::uint64_t>, kProcessEnds> processes_ended{};
};

// The server's own figures.
struct ServerFigures {
    static constexpr unsigned kStatuses = 600;

    void answered(unsigned status) {
        if (kKept && status < kStatuses) responses_[my_shard()][status].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t responses(unsigned status) const {
        std::uint64_t n = 0;
        for (const auto& shard : responses_) n += shard[status].load(std::memory_order_relaxed);
        return n;
    }

    void connection_opened() {
        if (kKept) connections_open.fetch_add(1, std::memory_order_relaxed);
    }
    void connection_closed() {
        if (kKept) connections_open.fetch_sub(1, std::memory_order_relaxed);
    }
    void connection_accepted() {
        if (kKept) connections_accepted.fetch_add(1, std::memory_order_relaxed);
    }
    void connection_refused() {
        if (kKept) connections_refused.fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<std::int64_t> connections_open{0};
    std::atomic<std::uint64_t> connections_accepted{0};
    std::atomic<std::uint64_t> connections_refused{0};
    // Shards a few kilobytes apart, each beginning on a line of its own.
    struct alignas(64) Responses : std::array<std::atomic<std::uint64_t>, kStatuses> {};
    std::array<Responses, kShards> responses_{};
};

// Events dropped from the full event queue, by kind, since the server began.
struct EventDrops {
    std::uint64_t log = 0;
    std::uint64_t request_start = 0;
    std::uint64_t request_done = 0;
};

// Every function's figures, by component and function name.
class Registry {
public:
    // The figures of a function, made at its first use; the same object for
    // the same names until its component is forgotten.
    std::shared_ptr<FunctionFigures> function(const std::string& component, const std::string& function);
    // A withdrawn component's functions leave the exposition; their objects
    // live on with whoever still holds them.
    void forget(const std::string& component);

    ServerFigures& server() { return server_; }

    // Everything, in the Prometheus text exposition format 0.0.4.
    std::string exposition(const EventDrops& drops) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<FunctionFigures>> functions_;
    ServerFigures server_;
};

// A label value as the text format writes it inside quotes.
std::string escape_label_value(const std::string& value);

}  // namespace metrics
}  // namespace in_vornak
}  // namespace navo
