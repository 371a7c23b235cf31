#include "event_hub.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <boost/variant/get.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// ---- Items and where they are freed -------------------------------------

namespace detail {

// Delivered events go back to the thread that made them and are freed there,
// at its next event: freeing another thread's memory takes that thread's
// malloc arena lock, which it wants for its own allocations. A thread that
// does not come back soon, or has ended, leaves the freeing to the giver.
class ReturnBin {
public:
    static constexpr std::size_t kHeldLimit = 1024;

    // From any thread: items linked through next_returned, `first` to
    // `last`. False when the bin takes no more: free them yourself.
    bool give(EventHub::Item* first, EventHub::Item* last, std::size_t count);
    // The owner's thread, or anyone once the owner has ended.
    void reclaim();
    void close() {
        closed_.store(true);
        reclaim();
    }

private:
    std::atomic<EventHub::Item*> head_{nullptr};
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace detail

struct EventHub::Item {
    // A call is no event: the lane's thread runs `then` when it comes to it.
    enum class Kind { log, start, done, call };
    Kind kind = Kind::log;
    bool about_log_handler = false;  // a log handler's own failure: not reported again
    std::size_t bytes = 0;
    std::int64_t request_id = 0;
    LogEventInfo log;
    RequestEvent request;
    std::function<void()> then;
    std::uint64_t order = 0;  // among what the server lane kept
    // One for the maker while it pushes, one for each lane that queued it.
    // Only a holder adds one, before it lets go of its own: so a holder that
    // reads 1 is the last (Returns::add counts on it).
    std::atomic<int> refs{1};
    // Addresses in the record's parts, one per cache line, for the delivery
    // thread to fetch ahead; noted by the maker before the item is shared.
    static constexpr std::size_t kHints = 20;  // a request answered, its path long, takes about 16
    std::uint8_t hint_count = 0;
    Item* next_returned = nullptr;
    std::shared_ptr<detail::ReturnBin> home;
    std::array<const void*, kHints> hints;
};

namespace {

using Item = EventHub::Item;

struct BinHolder {
    std::shared_ptr<detail::ReturnBin> bin = std::make_shared<detail::ReturnBin>();
    ~BinHolder() { bin->close(); }
};

thread_local BinHolder t_bin;

const detail::ReturnBin* this_threads_bin() { return t_bin.bin.get(); }

detail::ReturnBin* reclaim_here(std::shared_ptr<detail::ReturnBin>* home) {
    BinHolder& holder = t_bin;
    holder.bin->reclaim();
    if (home) *home = holder.bin;
    return holder.bin.get();
}

// A new item, made on this thread and to be freed on it; what came back to
// this thread since its last event is freed first.
Item* make_item(Item::Kind kind) {
    auto item = std::make_unique<Item>();
    reclaim_here(&item->home);
    item->kind = kind;
    return item.release();
}

constexpr std::uintptr_t kLine = 64;

// Calls `f` with the start of every cache line of [from, from + size), each once.
template <typename F>
void each_line(std::uintptr_t from, std::size_t size, F&& f) {
    for (std::uintptr_t line = from & ~(kLine - 1); line < from + size; line += kLine)
        f(reinterpret_cast<const void*>(line));
}

// For a line this thread is about to write, which another CPU wrote last:
// a write (above all a locked one) would otherwise wait for the line.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
const bool g_have_prefetchw = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("prfchw") != 0;
}();
inline void prefetch_for_write(const void* p) {
    if (g_have_prefetchw)
        asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
    else
        __builtin_prefetch(p);
}
#else
inline void prefetch_for_write(const void* p) { __builtin_prefetch(p, 1); }
#endif

// Where a record's parts lie, noted by its maker while they are in its
// cache. The delivery thread, on another CPU, then fetches them all at
// once a few events ahead, instead of one miss after another as it follows
// the record's pointers (a log event's property nodes above all).
class Hints {
public:
    explicit Hints(Item& item) : item_(item) {}
    void add(const void* p) {
        if (p && item_.hint_count < Item::kHints) item_.hints[item_.hint_count++] = p;
    }
    void span(std::uintptr_t from, std::size_t size) {
        each_line(from, size, [this](const void* line) { add(line); });
    }
    // A text's characters where they are not inside the string itself.
    void text(const std::string& s) {
        const auto own = reinterpret_cast<std::uintptr_t>(&s);
        const auto data = reinterpret_cast<std::uintptr_t>(s.data());
        if (data < own || data >= own + sizeof s) add(s.data());
    }
    void arrays(const std::vector<boost::shared_ptr<dzArray>>& list) {
        add(list.data());
        for (const auto& a : list) {
            if (!a) continue;
            add(a.get());
            add(a->data());
            add(a->dims().data());
        }
    }

private:
    Item& item_;
};

void note_parts(Item& item) {
    Hints hints(item);
    if (item.kind == Item::Kind::log) {
        hints.text(item.log.message);
        for (const auto& p : item.log.properties) {
            // A tree node holds its colour and three links ahead of the value.
            constexpr std::size_t kLinks = 4 * sizeof(void*);
            hints.span(reinterpret_cast<std::uintptr_t>(&p) - kLinks, kLinks + sizeof p);
            hints.text(p.first);
            hints.text(p.second);
        }
    } else if (const auto* start = boost::get<RequestStartInfo>(&item.request)) {
        hints.add(start->context.get());
        hints.text(start->function_path);
        hints.arrays(start->arguments);
    } else if (const auto* done = boost::get<RequestDoneInfo>(&item.request)) {
        hints.arrays(done->results);
        if (done->error) {
            hints.text(done->error->message);
            hints.add(done->error->stack.data());
        }
    }
}

// The item itself, taken for writing where its last holder writes.
void prefetch_item(const Item& item) {
    each_line(reinterpret_cast<std::uintptr_t>(&item), sizeof(Item), [](const void* line) { __builtin_prefetch(line); });
    prefetch_for_write(&item.refs);
    prefetch_for_write(&item.next_returned);
}

// Where the delivery loop fetches, in the batch that remains once the
// event being delivered is taken: its item three events ahead, its parts
// two ahead.
constexpr std::size_t kItemAhead = 2, kPartsAhead = kItemAhead - 1;

void prefetch_parts(const Item& item) {
    for (std::size_t i = 0; i < item.hint_count; ++i) __builtin_prefetch(item.hints[i]);
}

void free_chain(Item* item) {
    while (item) {
        Item* next = item->next_returned;
        delete item;
        item = next;
    }
}

// Items whose last reference went, gathered by the thread that made them, so
// that each goes back with one exchange per batch rather than one per item.
class Returns {
public:
    ~Returns() { flush(); }
    void add(Item* item) {
        // The last holder need not write the count (no one else can see it
        // again), and its maker wrote that line last: a locked write would
        // wait for it.
        if (item->refs.load(std::memory_order_acquire) != 1 &&
            item->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        Chain* chain = nullptr;
        for (std::size_t i = 0; i < size_; ++i)
            if (chains_[i].home == item->home.get()) chain = &chains_[i];
        if (!chain) {
            if (size_ == kChains) flush();
            chain = &chains_[size_++];
            *chain = Chain{item->home.get(), nullptr, nullptr, 0};
        }
        item->next_returned = chain->first;
        if (!chain->first) chain->last = item;
        chain->first = item;
        ++chain->count;
    }
    void flush() {
        if (size_ == 0) return;
        const detail::ReturnBin* here = this_threads_bin();
        for (std::size_t i = 0; i < size_; ++i) {
            const Chain& c = chains_[i];
            // Made on this thread, or on none known: freed here and now.
            if (!c.home || c.home == here) {
                free_chain(c.first);
                continue;
            }
            // Kept alive past the exchange: once given, the owner may free
            // the items and with them the last other reference to the bin.
            std::shared_ptr<detail::ReturnBin> bin = c.last->home;
            if (!bin->give(c.first, c.last, c.count)) free_chain(c.first);
        }
        size_ = 0;
    }

private:
    static constexpr std::size_t kChains = 16;
    struct Chain {
        const detail::ReturnBin* home;
        Item* first;
        Item* last;
        std::size_t count;
    };
    std::array<Chain, kChains> chains_;
    std::size_t size_ = 0;
};

void release(Item* item) {
    Returns returns;
    returns.add(item);
}

}  // namespace

namespace detail {

bool ReturnBin::give(EventHub::Item* first, EventHub::Item* last, std::size_t count) {
    if (closed_.load() || held_.load(std::memory_order_relaxed) >= kHeldLimit) return false;
    held_.fetch_add(count, std::memory_order_relaxed);
    Item* head = head_.load(std::memory_order_relaxed);
    do {
        last->next_returned = head;
    } while (!head_.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
    // The owner ended meanwhile and may have looked before the push.
    if (closed_.load()) reclaim();
    return true;
}

void ReturnBin::reclaim() {
    if (head_.load(std::memory_order_relaxed) == nullptr) return;
    Item* item = head_.exchange(nullptr, std::memory_order_acquire);
    std::size_t n = 0;
    while (item) {
        Item* next = item->next_returned;
        // Not the bin's last reference: whoever called holds one.
        delete item;
        item = next;
        ++n;
    }
    held_.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace detail

// ---- One channel ---------------------------------------------------------

// What the channels of one side (the host's two, or the server's one) share:
// the bound on what they hold, and the drops not told yet, which the
// notifier's thread tells its log handlers.
struct EventHub::Budget {
    // Written by the producers, at each event and at each drop: apart from
    // what the delivery threads read at each event.
    alignas(kApart) std::atomic<std::size_t> count{0};  // queued or in a batch being delivered
    std::atomic<std::size_t> bytes{0};
    std::array<std::atomic<std::size_t>, 3> untold{};  // log, start, done
    alignas(kApart) std::atomic<bool> pending{false};
    Channel* notifier = nullptr;

    std::size_t untold_total() const {
        return untold[0].load(std::memory_order_relaxed) + untold[1].load(std::memory_order_relaxed) +
               untold[2].load(std::memory_order_relaxed);
    }
};

class EventHub::Channel {
public:
    static constexpr int kDeliveryNice = -5;
    static constexpr std::size_t kBusyBatch = 8;
    static constexpr std::size_t kSettleEvery = 64;
    static constexpr std::chrono::microseconds kGatherTime{1000};
    // While events keep coming, an empty queue is looked at again this
    // often, and the producers wake nobody: a wake for every event costs
    // them a system call and, since this thread has the larger share, the
    // CPU of whoever it preempts. Once none came for kNapping, the thread
    // sleeps until woken.
    static constexpr std::chrono::microseconds kNap{2000};
    static constexpr std::chrono::milliseconds kNapping{100};

    Channel(EventHub& hub, bool host, Budget& budget)
        : hub_(hub), host_(host), budget_(budget), registry_(std::make_shared<detail::SubscriberRegistry>()) {}

    const std::shared_ptr<detail::SubscriberRegistry>& registry() const { return registry_; }
    std::mutex& mutex() { return mutex_; }
    bool wants(bool logs) const { return registry_->has(logs); }
    // Still to close a start it queued or dropped.
    bool tracking() const { return tracked_.load(std::memory_order_relaxed) != 0; }

    // With mutex() held. Queues the item or counts it dropped; true when the
    // drop is the first untold one and the notifier is another channel, which
    // must then be woken (poke(), once the lock is given back).
    bool offer(Item* item);
    // Wakes this channel's thread if it waits: drops are to be told.
    void poke();

    // Keeping the newest events instead of queueing them (see
    // EventHub::keep_recent). keep() is called with no lock held; false
    // when the channel does not keep now: queue the item.
    bool keeping() const { return keeping_.load(std::memory_order_acquire); }
    bool keep(Item* item);
    void start_keeping(std::size_t depth, std::size_t max_item_bytes);
    // Queues what is kept, oldest first, then `last` if any; keeps on
    // afterwards only when `keep_on`.
    void queue_kept(bool keep_on, Item* last);
    void forget_kept();
    ~Channel() { forget_kept(); }
    void start(ServerThreadHooks hooks);
    void close();

private:
    bool notifies() const { return budget_.notifier == this; }
    bool has_room(const Item& item) const {
        return budget_.count.load(std::memory_order_relaxed) < kQueueLimit &&
               budget_.bytes.load(std::memory_order_relaxed) + item.bytes <= kQueueBytes;
    }
    bool count_drop(int kind) {
        budget_.untold[kind].fetch_add(1, std::memory_order_relaxed);
        hub_.total_dropped_[kind].fetch_add(1, std::memory_order_relaxed);
        // Read first: while drops go on, the flag stays set and its line shared.
        if (budget_.pending.load(std::memory_order_relaxed) || budget_.pending.exchange(true, std::memory_order_acq_rel))
            return false;
        if (notifies()) {
            if (consumer_waiting_) cv_.notify_one();
            return false;
        }
        return true;
    }
    void run();
    bool notice_due(std::chrono::steady_clock::time_point now) const;
    void deliver_notice(std::unique_lock<std::mutex>& lock);  // takes and gives back mutex_
    void deliver(const Item& item, const std::vector<std::shared_ptr<detail::SubscriptionState>>& subs);
    void report_handler_failure(const char* which, const std::string& what, bool from_log_handler);

    EventHub& hub_;
    const bool host_;
    Budget& budget_;
    std::shared_ptr<detail::SubscriberRegistry> registry_;
    std::chrono::steady_clock::time_point last_notice_{};  // this channel's thread only
    // What the producers take and write at each event lies apart from what
    // is read, and rarely written, above.
    alignas(kApart) std::mutex mutex_;
    std::chrono::steady_clock::time_point last_batch_{};  // this channel's thread only, under mutex_
    std::condition_variable cv_;
    std::deque<Item*> queue_;
    // Request ids whose start is queued or delivered and whose done has not
    // come yet, and those whose start was dropped: their dones follow suit.
    std::unordered_set<std::int64_t> open_starts_;
    std::unordered_set<std::int64_t> dropped_starts_;
    std::atomic<std::size_t> tracked_{0};
    bool consumer_waiting_ = false;
    bool closing_ = false;  // guarded
    std::thread thread_;

    void retrack() { tracked_.store(open_starts_.size() + dropped_starts_.size(), std::memory_order_relaxed); }

    // What is kept, by the thread that made it (each thread mostly meets
    // only its own stripe's lock), oldest first in each stripe.
    struct alignas(64) Stripe {
        std::mutex mutex;
        std::deque<Item*> items;
    };
    static constexpr std::size_t kStripes = 8;
    static std::size_t stripe_index() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return index;
    }
    template <typename Locks>
    void lock_stripes(Locks& locks) {
        for (std::size_t i = 0; i < kStripes; ++i) locks[i] = std::unique_lock<std::mutex>(stripes_[i].mutex);
    }
    // With the stripe's lock: lets go of what can no longer be among the
    // `keep_depth_` newest.
    void evict(Stripe& stripe, std::uint64_t newest, Returns& returns) {
        auto& items = stripe.items;
        while (!items.empty() && (items.size() > keep_depth_ || items.front()->order + keep_depth_ <= newest)) {
            returns.add(items.front());
            items.pop_front();
        }
    }
    std::array<Stripe, kStripes> stripes_;
    std::atomic<bool> keeping_{false};  // written with every stripe locked
    std::size_t keep_depth_ = 0;        // written with every stripe locked
    std::size_t keep_max_bytes_ = 0;    // written with every stripe locked
    std::atomic<std::uint64_t> kept_order_{0};
};

bool EventHub::Channel::keep(Item* item) {
    if (!keeping_.load(std::memory_order_acquire)) return false;
    Returns returns;  // after the lock: what is let go is freed outside it
    Stripe& stripe = stripes_[stripe_index()];
    std::uint64_t order = 0;
    {
        std::unique_lock<std::mutex> lock(stripe.mutex);
        if (!keeping_.load(std::memory_order_relaxed) || hub_.closing_.load()) return false;
        if (item->bytes > keep_max_bytes_) {
            lock.unlock();
            queue_kept(true, item);
            return true;
        }
        order = item->order = kept_order_.fetch_add(1, std::memory_order_relaxed) + 1;
        item->refs.fetch_add(1, std::memory_order_relaxed);
        stripe.items.push_back(item);
        evict(stripe, order, returns);
    }
    // Now and then the other stripes too: a thread that reports no more
    // would otherwise hold its last ones for good.
    if (order % keep_depth_ == 0)
        for (Stripe& other : stripes_) {
            std::unique_lock<std::mutex> lock(other.mutex, std::try_to_lock);
            if (lock.owns_lock()) evict(other, order, returns);
        }
    return true;
}

void EventHub::Channel::start_keeping(std::size_t depth, std::size_t max_item_bytes) {
    std::array<std::unique_lock<std::mutex>, kStripes> locks;
    lock_stripes(locks);
    if (depth == 0 || hub_.closing_.load()) return;
    keep_depth_ = depth;
    keep_max_bytes_ = max_item_bytes;
    keeping_.store(true, std::memory_order_release);
}

void EventHub::Channel::queue_kept(bool keep_on, Item* last) {
    Returns returns;  // destroyed last, once every lock is given back
    std::array<std::unique_lock<std::mutex>, kStripes> locks;
    lock_stripes(locks);
    if (!keep_on) keeping_.store(false, std::memory_order_release);
    std::vector<Item*> kept;
    for (Stripe& stripe : stripes_) {
        kept.insert(kept.end(), stripe.items.begin(), stripe.items.end());
        stripe.items.clear();
    }
    std::sort(kept.begin(), kept.end(), [](const Item* a, const Item* b) { return a->order < b->order; });
    {
        // With every stripe locked, nothing is kept meanwhile: what comes
        // next is queued (or kept) after these.
        std::lock_guard<std::mutex> lock(mutex_);
        for (Item* item : kept) offer(item);
        if (last) {
            last->order = kept_order_.fetch_add(1, std::memory_order_relaxed) + 1;
            offer(last);
        }
    }
    for (Item* item : kept) returns.add(item);  // the references keeping held
}

void EventHub::Channel::forget_kept() {
    Returns returns;
    std::array<std::unique_lock<std::mutex>, kStripes> locks;
    lock_stripes(locks);
    keeping_.store(false, std::memory_order_release);
    for (Stripe& stripe : stripes_) {
        for (Item* item : stripe.items) returns.add(item);
        stripe.items.clear();
    }
    // The dones of starts kept or queued before are nobody's to close now.
    std::lock_guard<std::mutex> lock(mutex_);
    open_starts_.clear();
    dropped_starts_.clear();
    retrack();
}

bool EventHub::Channel::offer(Item* item) {
    // While closing, a done still closes its pair, so that nothing is
    // tracked for good; nothing is counted or queued.
    if (closing_ && item->kind != Item::Kind::done) return false;
    switch (item->kind) {
        case Item::Kind::call:
            break;
        case Item::Kind::log:
            if (!registry_->has(true)) return false;
            if (!has_room(*item)) return count_drop(0);
            break;
        case Item::Kind::start: {
            if (!registry_->has(false)) return false;
            const bool room = has_room(*item);
            if (room) open_starts_.insert(item->request_id);
            else dropped_starts_.insert(item->request_id);
            retrack();
            if (!room) return count_drop(1);
            break;
        }
        case Item::Kind::done: {
            const bool opened = open_starts_.erase(item->request_id) != 0;
            const bool start_dropped = !opened && dropped_starts_.erase(item->request_id) != 0;
            retrack();
            if (closing_) return false;
            if (start_dropped) return count_drop(2);
            // A done goes wherever its start went, past the bounds if need
            // be: at most one per request in flight. One whose start was
            // never queued (nobody listened then) is not a pair either.
            if (!opened || !registry_->has(false)) return false;
            break;
        }
    }
    item->refs.fetch_add(1, std::memory_order_relaxed);
    budget_.bytes.fetch_add(item->bytes, std::memory_order_relaxed);
    budget_.count.fetch_add(1, std::memory_order_relaxed);
    queue_.push_back(item);
    if (consumer_waiting_) cv_.notify_one();
    return false;
}

void EventHub::Channel::poke() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (consumer_waiting_) cv_.notify_one();
}

void EventHub::Channel::start(ServerThreadHooks hooks) {
    thread_ = std::thread([this, hooks = std::move(hooks)] {
        // Named for profilers and ps; the host may name it again for itself.
        pthread_setname_np(pthread_self(), host_ ? "corvex-events" : "corvex-console");
        // One thread takes what every I/O thread reports; at an equal share
        // of a busy machine it falls behind them. A larger share where the
        // process may raise it (CAP_SYS_NICE or RLIMIT_NICE); as it is where
        // it may not.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kDeliveryNice);
        if (host_)
            detail::run_hooked(hooks, ServerThread::events, [this] { run(); });
        else
            run();
    });
}

void EventHub::Channel::close() {
    forget_kept();
    std::deque<Item*> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        dropped.swap(queue_);
        cv_.notify_all();
    }
    // Nobody can hear these any more; the delivery in progress, if any, is
    // all that is waited for.
    for (Item* item : dropped) release(item);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void EventHub::Channel::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::deque<Item*> batch;
    while (!closing_) {
        if (notice_due(std::chrono::steady_clock::now())) {
            deliver_notice(lock);
            continue;
        }
        if (queue_.empty()) {
            if (std::chrono::steady_clock::now() - last_batch_ < kNapping) {
                cv_.wait_for(lock, kNap);  // closing still wakes it
                continue;
            }
            consumer_waiting_ = true;
            // Drops another channel counted are told within the interval
            // even while this one hears nothing.
            if (notifies() && budget_.pending.load(std::memory_order_acquire))
                cv_.wait_until(lock, last_notice_ + kNoticeInterval);
            else
                cv_.wait(lock);
            consumer_waiting_ = false;
            continue;
        }
        last_batch_ = std::chrono::steady_clock::now();
        // The whole queue at once: the producers meet the lock once per
        // batch, not once per event.
        batch.swap(queue_);
        lock.unlock();
        const std::size_t batch_size = batch.size();
        // The batch's first items are fetched while the lists are read, and
        // their parts after.
        for (std::size_t i = 0; i <= kItemAhead && i < batch.size(); ++i) prefetch_item(*batch[i]);
        // Whoever subscribed before the swap reported no event of the batch
        // after its subscription, so one look at the lists serves the batch;
        // a cancelled one is skipped as soon as it is cancelled.
        const auto logs = registry_->snapshot(true);
        const auto requests = registry_->snapshot(false);
        for (std::size_t i = 0; i <= kPartsAhead && i < batch.size(); ++i) prefetch_parts(*batch[i]);
        reclaim_here(nullptr);
        Returns returns;
        // The counts the producers read shrink every few events, not at
        // each: their cache line is theirs as much as this thread's.
        std::size_t done_count = 0, done_bytes = 0;
        auto settle = [&] {
            budget_.bytes.fetch_sub(done_bytes, std::memory_order_relaxed);
            budget_.count.fetch_sub(done_count, std::memory_order_relaxed);
            done_count = done_bytes = 0;
            returns.flush();
        };
        while (!batch.empty() && !hub_.closing_.load(std::memory_order_relaxed)) {
            Item* item = batch.front();
            batch.pop_front();
            // While this one is delivered, an item further on is fetched,
            // and the parts of the one before it, whose item came a step earlier.
            if (batch.size() > kItemAhead) prefetch_item(*batch[kItemAhead]);
            if (batch.size() > kPartsAhead) prefetch_parts(*batch[kPartsAhead]);
            deliver(*item, item->kind == Item::Kind::log ? logs : requests);
            ++done_count;
            done_bytes += item->bytes;
            returns.add(item);
            if (done_count == kSettleEvery) settle();
            // last_notice_ is this thread's alone: the lock only once one is due.
            if (notifies() && budget_.pending.load(std::memory_order_acquire) &&
                std::chrono::steady_clock::now() - last_notice_ >= kNoticeInterval) {
                lock.lock();
                if (notice_due(std::chrono::steady_clock::now())) deliver_notice(lock);
                lock.unlock();
            }
        }
        // What closing left undelivered.
        for (Item* item : batch) {
            ++done_count;
            done_bytes += item->bytes;
            returns.add(item);
        }
        settle();
        const bool busy = batch_size >= kBusyBatch;
        batch.clear();
        // Under load, a moment's wait gathers the next batch: every sleep
        // and wake costs this thread and the producer that wakes it more
        // than a few events' delivery, and events wait at most this long.
        if (busy && !hub_.closing_.load(std::memory_order_relaxed)) std::this_thread::sleep_for(kGatherTime);
        lock.lock();
    }
}

bool EventHub::Channel::notice_due(std::chrono::steady_clock::time_point now) const {
    return notifies() && budget_.untold_total() != 0 &&
           (budget_.count.load(std::memory_order_relaxed) == 0 || now - last_notice_ >= kNoticeInterval);
}

void EventHub::Channel::deliver_notice(std::unique_lock<std::mutex>& lock) {
    // Told ahead of the queue, so that it comes while the load goes on.
    // Cleared before the counts are taken: a drop counted meanwhile is told
    // next time, not lost.
    budget_.pending.store(false, std::memory_order_release);
    std::array<std::size_t, 3> drops{};
    for (std::size_t k = 0; k < drops.size(); ++k) drops[k] = budget_.untold[k].exchange(0, std::memory_order_acq_rel);
    last_notice_ = std::chrono::steady_clock::now();
    lock.unlock();
    Item notice;
    notice.kind = Item::Kind::log;
    notice.log.level = "WARN";
    notice.log.time = local_now();
    notice.log.message = "events dropped";
    notice.log.properties = {{"count", std::to_string(drops[0] + drops[1] + drops[2])},
                             {"log", std::to_string(drops[0])},
                             {"request_start", std::to_string(drops[1])},
                             {"request_done", std::to_string(drops[2])}};
    notice.log.sequence = hub_.next_sequence_.fetch_add(1, std::memory_order_relaxed);
    deliver(notice, registry_->snapshot(true));
    lock.lock();
}

void EventHub::Channel::deliver(const Item& item, const std::vector<std::shared_ptr<detail::SubscriptionState>>& subs) {
    if (item.kind == Item::Kind::call) {
        if (!item.then || hub_.closing_.load(std::memory_order_relaxed)) return;
        try {
            item.then();
        } catch (...) {
            // Its maker's to report; the lane goes on.
        }
        return;
    }
    const bool is_log = item.kind == Item::Kind::log;
    for (const auto& sub : subs) {
        if (hub_.closing_.load(std::memory_order_relaxed)) return;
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

void EventHub::Channel::report_handler_failure(const char* which, const std::string& what, bool from_log_handler) {
    Item* item = make_item(Item::Kind::log);
    item->about_log_handler = from_log_handler;
    item->log.level = "ERROR";
    item->log.time = local_now();
    item->log.message = std::string("a ") + which + " event handler threw";
    item->log.properties = {{"error", what}};
    item->bytes = estimate_bytes(item->log);
    hub_.push(item, hub_.wanting(true));
}

// ---- The hub -------------------------------------------------------------

std::size_t EventHub::estimate_bytes(const LogEventInfo& event) {
    std::size_t bytes = sizeof(Item) + text_bytes(event.level) + text_bytes(event.message);
    for (const auto& p : event.properties) bytes += 48 + text_bytes(p.first) + text_bytes(p.second);  // map node
    return bytes;
}

std::size_t EventHub::estimate_bytes(const RequestEvent& event) {
    return sizeof(Item) + boost::apply_visitor(RequestBytes(), event);
}

EventHub::EventHub() {
    for (auto& budget : budgets_) budget = std::make_unique<Budget>();
    lanes_[kHostLogs] = std::make_unique<Channel>(*this, true, *budgets_[0]);
    lanes_[kHostRequests] = std::make_unique<Channel>(*this, true, *budgets_[0]);
    lanes_[kServer] = std::make_unique<Channel>(*this, false, *budgets_[1]);
    // Drops are told to log handlers: each side's log channel tells them.
    budgets_[0]->notifier = lanes_[kHostLogs].get();
    budgets_[1]->notifier = lanes_[kServer].get();
}

EventHub::~EventHub() { close(); }

void EventHub::start_delivery(ServerThreadHooks hooks) {
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (started_ || closing_.load()) return;
    started_ = true;
    lanes_[kServer]->start({});
    lanes_[kHostRequests]->start(hooks);
    lanes_[kHostLogs]->start(std::move(hooks));
}

namespace {

template <typename Handler>
std::shared_ptr<detail::SubscriptionState> subscribe_to(const std::shared_ptr<detail::SubscriberRegistry>& registry,
                                                        const Handler& handler, Handler detail::SubscriptionState::*slot) {
    auto state = std::make_shared<detail::SubscriptionState>();
    state->registry = registry;
    (*state).*slot = handler;
    if (!((*state).*slot)) (*state).*slot = [](const auto&) {};
    registry->add(state);
    return state;
}

}  // namespace

std::shared_ptr<detail::SubscriptionState> EventHub::subscribe(const LogHandler& handler, Lane lane) {
    return subscribe_to(lanes_[channel_of(lane, true)]->registry(), handler, &detail::SubscriptionState::log_handler);
}

std::shared_ptr<detail::SubscriptionState> EventHub::subscribe(const RequestHandler& handler, Lane lane) {
    return subscribe_to(lanes_[channel_of(lane, false)]->registry(), handler,
                        &detail::SubscriptionState::request_handler);
}

std::uint32_t EventHub::wanting(bool logs) const {
    std::uint32_t lanes = 0;
    for (std::size_t i = 0; i < lanes_.size(); ++i)
        if (lanes_[i]->wants(logs) || (!logs && lanes_[i]->tracking())) lanes |= 1u << i;
    return lanes;
}

bool EventHub::wants_request_events() const {
    for (const auto& lane : lanes_)
        if (lane->wants(false)) return true;
    return false;
}

bool EventHub::wants_request_events(Lane lane) const { return lanes_[channel_of(lane, false)]->wants(false); }

bool EventHub::wants_log_events() const {
    for (const auto& lane : lanes_)
        if (lane->wants(true)) return true;
    return false;
}

void EventHub::skip_log() { next_sequence_.fetch_add(1, std::memory_order_relaxed); }

void EventHub::log(const std::string& level, const std::string& message,
                   std::map<std::string, std::string> properties) {
    const std::uint32_t lanes = wanting(true);
    if (lanes == 0) return skip_log();
    Item* item = make_item(Item::Kind::log);
    item->log.level = level;
    item->log.time = local_now();
    item->log.message = message;
    item->log.properties = std::move(properties);
    item->bytes = estimate_bytes(item->log);
    push(item, lanes);
}

void EventHub::request(RequestEvent event) {
    // A done whose start was seen is still wanted, to close its pair.
    const std::uint32_t lanes = wanting(false);
    if (lanes == 0) return;
    // Stamped here, where the I/O thread reports it, not when it is delivered.
    if (auto* start = boost::get<RequestStartInfo>(&event)) start->time = local_now();
    else boost::get<RequestDoneInfo>(event).time = local_now();
    Item* item = make_item(event.which() == 0 ? Item::Kind::start : Item::Kind::done);
    item->request_id = request_id(event);
    item->bytes = estimate_bytes(event);
    item->request = std::move(event);
    push(item, lanes);
}

void EventHub::push(Item* item, std::uint32_t lanes) {
    // Channels whose drops another channel's thread tells, to be woken once
    // the locks are given back.
    std::uint32_t pokes = 0;
    // The server's handlers may be keeping only their newest events: those
    // are queued nowhere, and take none of the queue's locks.
    const std::uint32_t server = 1u << kServer;
    const bool keeping = (lanes & server) && lanes_[kServer]->keeping();
    const std::uint32_t queued = keeping ? lanes & ~server : lanes;
    // Before any lane can see the item.
    if (queued) note_parts(*item);
    if (item->kind == Item::Kind::log) {
        // Every channel's locks at once, in channel order: each then sees
        // the sequence numbers rise.
        std::array<std::unique_lock<std::mutex>, kChannels> locks;
        for (std::size_t i = 0; i < lanes_.size(); ++i)
            if (queued & (1u << i)) locks[i] = std::unique_lock<std::mutex>(lanes_[i]->mutex());
        item->log.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
        if (!closing_.load())
            for (std::size_t i = 0; i < lanes_.size(); ++i)
                if ((queued & (1u << i)) && lanes_[i]->offer(item)) pokes |= 1u << i;
    } else {
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            if (!(queued & (1u << i))) continue;
            std::lock_guard<std::mutex> lock(lanes_[i]->mutex());
            if (lanes_[i]->offer(item)) pokes |= 1u << i;
        }
    }
    // Kept, unless the keeping ended meanwhile: then queued after all.
    if (keeping && !lanes_[kServer]->keep(item) && !closing_.load()) {
        std::lock_guard<std::mutex> lock(lanes_[kServer]->mutex());
        lanes_[kServer]->offer(item);
    }
    release(item);
    // Only the host's request channel has another channel tell its drops.
    if (pokes & (1u << kHostRequests)) lanes_[kHostLogs]->poke();
}

void EventHub::keep_recent(std::size_t depth, std::size_t max_item_bytes) {
    lanes_[kServer]->start_keeping(depth, max_item_bytes);
}

void EventHub::deliver_recent(std::function<void()> then) {
    Item* call = make_item(Item::Kind::call);
    call->then = std::move(then);
    lanes_[kServer]->queue_kept(false, call);
    release(call);
}

void EventHub::forget_recent() { lanes_[kServer]->forget_kept(); }

void EventHub::close() {
    closing_.store(true);
    for (auto& lane : lanes_) lane->close();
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
