// What keeping the figures costs a call: the updates the server makes for
// each call that reaches a function (counted in, answered into the latency
// histogram, the answer's status counted), alone and from several threads on
// one function at once, and what writing the exposition costs a scrape.
#include "metrics.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

namespace metrics = navo::in_vornak::metrics;

metrics::Registry& registry() {
    static metrics::Registry r;
    return r;
}

// One call's updates, as the session makes them; `took` walks over the
// buckets so that the lookup is not always the same branch.
void BM_CallUpdates(benchmark::State& state) {
    const auto figures = registry().function("bench", "add");
    metrics::ServerFigures& server = registry().server();
    std::int64_t took = 20'000 + state.thread_index() * 7919;
    for (auto _ : state) {
        figures->call_started();
        figures->call_done(std::chrono::nanoseconds(took), nullptr);
        server.answered(200);
        took = took < 2'000'000'000 ? took * 3 / 2 : 20'000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallUpdates)->Threads(1)->Threads(4)->UseRealTime();

// A failed call also counts its identifier, found among several.
void BM_CallUpdatesWithError(benchmark::State& state) {
    const auto figures = registry().function("bench", "fail");
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back("bench:error" + std::to_string(i));
    metrics::ServerFigures& server = registry().server();
    std::size_t i = 0;
    for (auto _ : state) {
        figures->call_started();
        figures->call_done(std::chrono::microseconds(150), &ids[i++ % ids.size()]);
        server.answered(500);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallUpdatesWithError)->Threads(1)->Threads(4)->UseRealTime();

// A scrape of a server with 20 functions that have all been called.
void BM_Exposition(benchmark::State& state) {
    metrics::Registry r;
    for (int c = 0; c < 4; ++c)
        for (int f = 0; f < 5; ++f) {
            auto figures = r.function("component" + std::to_string(c), "function" + std::to_string(f));
            figures->call_started();
            figures->call_done(std::chrono::milliseconds(3), nullptr);
        }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = r.exposition({});
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
