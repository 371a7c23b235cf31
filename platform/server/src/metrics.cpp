/*
 * Counts calls, errors, latencies and processes and writes them out as Prometheus text. Threads
 * that do the work update atomics in figures objects they hold, while the registry's mutex guards
 * just the map that finds those objects. A scrape copies the pointers under that lock, takes a
 * snapshot of each function's call figures, and then writes family by family from the snapshots
 * and the remaining live counters. Since updates go on meanwhile, the order of reads and some
 * clamping keep related numbers consistent.
 */
#include "metrics.hpp"

#include "http_handling.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace navo {
namespace in_vornak {
namespace metrics {

namespace {

constexpr std::array<std::int64_t, kBuckets> make_bounds() {
    constexpr std::int64_t mantissas[4] = {10, 18, 32, 56};  // tenths
    std::array<std::int64_t, kBuckets> bounds{};
    std::int64_t scale = 1000;  // 10 us = 10 * 1000 ns
    std::size_t i = 0;
    for (int decade = 0; decade < 8; ++decade, scale *= 10)
        for (std::int64_t m : mantissas) bounds[i++] = m * scale;
    // The loop leaves scale at 10^11, so this is 10^12 ns.
    bounds[i] = 10 * scale;  // 1000 s
    return bounds;
}

}  // namespace

const std::array<std::int64_t, kBuckets> kBucketBoundsNs = make_bounds();

// Entry i must name bound i of the array above in seconds, because the exposition pairs them by
// index alone. A change to the bounds has to be made here too.
const std::array<const char*, kBuckets> kBucketLabels = {
    "1e-05", "1.8e-05", "3.2e-05", "5.6e-05", "0.0001", "0.00018", "0.00032", "0.00056", "0.001",
    "0.0018", "0.0032", "0.0056", "0.01", "0.018", "0.032", "0.056", "0.1", "0.18", "0.32", "0.56",
    "1", "1.8", "3.2", "5.6", "10", "18", "32", "56", "100", "180", "320", "560", "1000"};

// Bounds are inclusive, as `le` demands: 10000 ns falls in bucket 0 and 10001 ns in bucket 1.
// Anything above 10^12 ns gives kBuckets, the extra slot behind the last bound. The binary search
// relies on the bounds ascending.
std::size_t bucket_of(std::int64_t ns) {
    return static_cast<std::size_t>(std::lower_bound(kBucketBoundsNs.begin(), kBucketBoundsNs.end(), ns) -
                                    kBucketBoundsNs.begin());
}

// ---- IdentifierCounts ----------------------------------------------------

IdentifierCounts::~IdentifierCounts() {
    // Relaxed loads are enough, since no other thread may still use the object while it is
    // destroyed. Deleting the null of a free slot does nothing.
    for (auto& slot : entries_) delete slot.load(std::memory_order_relaxed);
}

// Searches the slots from the front, so entries fill the table without gaps and for_each may stop
// at the first null. A slot is claimed after all earlier ones were compared, which keeps an
// identifier from being entered twice.
void IdentifierCounts::add(const std::string& identifier) {
    const std::string* id = &identifier;
    std::string cut;
    // Cut before the search, so that identifiers sharing their first kLongest bytes find the same
    // entry and are counted together.
    if (identifier.size() > kLongest) {
        cut = identifier.substr(0, kLongest);
        id = &cut;
    }
    Entry* made = nullptr;
    for (auto& slot : entries_) {
        Entry* e = slot.load(std::memory_order_acquire);
        if (!e) {
            // First of its kind: placed in the first free slot, unless another
            // thread takes it first, when that one is looked at again.
            if (!made) made = new Entry(*id);
            // Success publishes the finished entry to threads that load the slot with acquire. On
            // failure e is set to the entry that won, so the comparison below looks at that one;
            // made is kept for the next free slot.
            if (slot.compare_exchange_strong(e, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
                // The entry is visible before this addition, so a scrape in between may show it
                // with a count of 0.
                made->count.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        if (e->identifier == *id) {
            // An entry made for a slot that was lost to the same identifier is dropped here;
            // otherwise made is null.
            delete made;
            e->count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // Every slot holds some other identifier, so this one is counted without its name.
    delete made;
    other_.fetch_add(1, std::memory_order_relaxed);
}

const char* process_end_name(ProcessEnd end) {
    switch (end) {
        case ProcessEnd::exited: return "exited";
        case ProcessEnd::crashed: return "crashed";
        case ProcessEnd::idle: return "idle";
        case ProcessEnd::ended: return "ended";
    }
    return "ended";
}

// Escapes the three characters the text format gives a meaning inside quotes: a"b becomes a\"b.
// The UTF-8 step comes first, so the escapes apply to its result.
std::string escape_label_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : http_handling::valid_utf8(value)) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// ---- Registry --------------------------------------------------------------

std::shared_ptr<FunctionFigures> Registry::function(const std::string& component, const std::string& function) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup inserts a null pointer for a new name, which is filled under the same lock.
    // Threads that ask for a new function at once therefore get one shared object.
    auto& entry = functions_[{component, function}];
    if (!entry) entry = std::make_shared<FunctionFigures>(component, function);
    return entry;
}

void Registry::forget(const std::string& component) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keys sort by component and then by function, so the empty function name leads to the
    // component's first entry and the rest follow directly. A function asked for again afterwards
    // starts with new figures at zero.
    for (auto it = functions_.lower_bound({component, std::string()});
         it != functions_.end() && it->first.first == component;)
        it = functions_.erase(it);
}

namespace {

// Writes one family at a time: its HELP and TYPE lines once, then samples.
class Writer {
public:
    // Keeps a reference, so the string must outlive the writer.
    explicit Writer(std::string& out) : out_(out) {}

    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // `labels` is the text between the braces, already escaped; may be empty.
    void sample(const char* name, const char* suffix, const std::string& labels, const std::string& value) {
        out_ += name;
        out_ += suffix;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

private:
    std::string& out_;
};

std::string number(std::uint64_t n) { return std::to_string(n); }

// Signed values are gauges changed by separate relaxed additions and subtractions; a reading below
// zero is shown as 0.
std::string number(std::int64_t n) { return std::to_string(n < 0 ? 0 : n); }

// Nine decimals keep the nanosecond place: 1500000000 becomes 1.500000000. Even the largest uint64
// needs just 21 characters.
std::string seconds(std::uint64_t ns) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9f", static_cast<double>(ns / 1000000000u) + static_cast<double>(ns % 1000000000u) / 1e9);
    return text;
}

// Escapes the value but not the name, which must already be a valid label name.
std::string label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

// What one function's figures read at one moment; read in an order that
// keeps the derived gauges from going below zero.
struct Snapshot {
    // Not owned: the list of shared pointers in exposition keeps the figures alive while snapshots
    // are in use.
    const FunctionFigures* figures;
    std::string labels;
    std::array<std::uint64_t, kBuckets + 1> buckets{};
    std::uint64_t answered = 0;
    std::uint64_t duration_ns = 0;
    std::uint64_t calls = 0;
    std::int64_t waiting = 0;
    std::int64_t running = 0;

    explicit Snapshot(const FunctionFigures& f)
        : figures(&f), labels(label("component", f.component) + "," + label("function", f.function)) {
        // Buckets are read before calls, so calls that start during the scrape can raise the total
        // but not the answers. Summing them here, rather than keeping a separate count, makes the
        // histogram's total match its buckets.
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            buckets[i] = f.bucket(i);
            answered += buckets[i];
        }
        duration_ns = f.duration_ns();
        // A call is counted in before it can be answered, and queued after.
        waiting = std::max<std::int64_t>(0, f.waiting.load(std::memory_order_relaxed));
        // The reads are relaxed, so their order alone is no guarantee. Taking the larger value
        // keeps the unsigned subtraction below from wrapping.
        calls = std::max(f.calls(), answered);
        // Not counted anywhere but derived: 10 calls, 6 answered and 1 waiting leave 3 running. A
        // queue length that is out of step with the other two could make this negative, hence the
        // clamp.
        running = std::max<std::int64_t>(0, static_cast<std::int64_t>(calls - answered) - waiting);
    }
};

}  // namespace

std::string Registry::exposition(const EventDrops& drops) const {
    std::vector<std::shared_ptr<FunctionFigures>> functions;
    {
        // The lock covers copying the pointers and nothing more, so a slow scrape does not hold up
        // registration. A component forgotten meanwhile still appears in this scrape, its figures
        // kept alive by the copies.
        std::lock_guard<std::mutex> lock(mutex_);
        functions.reserve(functions_.size());
        for (const auto& entry : functions_) functions.push_back(entry.second);
    }
    std::vector<Snapshot> snaps;
    snaps.reserve(functions.size());
    // One snapshot serves several families, so calls, running, waiting and the histogram agree
    // with each other. Errors and process figures are read later, when they are written.
    for (const auto& f : functions) snaps.emplace_back(*f);

    std::string out;
    out.reserve(1024 + snaps.size() * 6144);
    Writer w(out);

    // The format wants the samples of a family together under its header, hence a loop over all
    // functions for each family instead of one loop over functions.
    w.family("tarn_function_calls_total", "counter", "Calls handed to the function.");
    for (const auto& s : snaps) w.sample("tarn_function_calls_total", "", s.labels, number(s.calls));

    w.family("tarn_function_errors_total", "counter", "Calls answered with an error, by the error's identifier.");
    for (const auto& s : snaps)
        s.figures->errors.for_each([&](const std::string& id, std::uint64_t n) {
            w.sample("tarn_function_errors_total", "", s.labels + "," + label("identifier", id), number(n));
        });

    w.family("tarn_function_calls_running", "gauge", "Calls taken by a process and not yet answered.");
    for (const auto& s : snaps) w.sample("tarn_function_calls_running", "", s.labels, number(s.running));

    w.family("tarn_function_calls_waiting", "gauge", "Calls waiting in the function's queue.");
    for (const auto& s : snaps) w.sample("tarn_function_calls_waiting", "", s.labels, number(s.waiting));

    static const char* const kDuration = "tarn_function_call_duration_seconds";
    w.family(kDuration, "histogram", "Time from the request read to the function's answer, waiting included.");
    for (const auto& s : snaps) {
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            // Snapshots hold separate counts per bucket, while `le` means all calls up to that
            // bound: counts of 2, 0 and 3 are written as 2, 2 and 5.
            cumulative += s.buckets[i];
            w.sample(kDuration, "_bucket", s.labels + ",le=\"" + kBucketLabels[i] + "\"", number(cumulative));
        }
        // Includes the slot behind the last bound, which the loop leaves out, and so equals
        // _count.
        w.sample(kDuration, "_bucket", s.labels + ",le=\"+Inf\"", number(s.answered));
        w.sample(kDuration, "_sum", s.labels, seconds(s.duration_ns));
        w.sample(kDuration, "_count", s.labels, number(s.answered));
    }

    w.family("tarn_function_processes_running", "gauge", "The function's processes alive now.");
    for (const auto& s : snaps)
        w.sample("tarn_function_processes_running", "", s.labels,
                 number(s.figures->processes_running.load(std::memory_order_relaxed)));

    w.family("tarn_function_processes_started_total", "counter", "Processes started for the function.");
    for (const auto& s : snaps)
        w.sample("tarn_function_processes_started_total", "", s.labels,
                 number(s.figures->processes_started.load(std::memory_order_relaxed)));

    w.family("tarn_function_processes_ended_total", "counter",
             "Processes ended: exited (status 0), crashed, idle or ended by the server.");
    // Every reason is written, even at zero. The index doubles as the enum value, so ProcessEnd
    // must stay numbered from 0 and kProcessEnds must match it.
    for (const auto& s : snaps)
        for (std::size_t i = 0; i < kProcessEnds; ++i)
            w.sample("tarn_function_processes_ended_total", "",
                     s.labels + "," + label("reason", process_end_name(static_cast<ProcessEnd>(i))),
                     number(s.figures->processes_ended[i].load(std::memory_order_relaxed)));

    const ServerFigures& server = server_;
    w.family("tarn_connections_open", "gauge", "Connections open now.");
    w.sample("tarn_connections_open", "", "", number(server.connections_open.load(std::memory_order_relaxed)));
    w.family("tarn_connections_accepted_total", "counter", "Connections accepted under the cap.");
    w.sample("tarn_connections_accepted_total", "", "",
             number(server.connections_accepted.load(std::memory_order_relaxed)));
    w.family("tarn_connections_refused_total", "counter", "Connections refused with 503 at the cap.");
    w.sample("tarn_connections_refused_total", "", "",
             number(server.connections_refused.load(std::memory_order_relaxed)));

    w.family("tarn_http_responses_total", "counter", "Answers written, by HTTP status.");
    for (unsigned code = 100; code < ServerFigures::kStatuses; ++code) {
        // Statuses not yet answered are left out, which spares the output hundreds of zero lines;
        // a series first appears with its first answer.
        const std::uint64_t n = server.responses(code);
        if (n) w.sample("tarn_http_responses_total", "", "code=\"" + std::to_string(code) + "\"", number(n));
    }

    // These counts are handed in by the caller, as the registry does not keep them. All three
    // kinds are written even when nothing was dropped.
    w.family("tarn_events_dropped_total", "counter", "Events dropped from the full event queue, by kind.");
    w.sample("tarn_events_dropped_total", "", "kind=\"log\"", number(drops.log));
    w.sample("tarn_events_dropped_total", "", "kind=\"request_start\"", number(drops.request_start));
    w.sample("tarn_events_dropped_total", "", "kind=\"request_done\"", number(drops.request_done));
    return out;
}

}  // namespace metrics
}  // namespace in_vornak
}  // namespace navo
